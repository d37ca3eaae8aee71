#include "server/api/CameraURL.h"

#include <gtest/gtest.h>

namespace tolly {
namespace {

TEST(CameraURLTest, TakesTheLoginOutAndKeepsTheRestAsTyped) {
  const struct {
    const char* in;
    CameraURL want;
  } cases[] = {
      {"rtsp://cam.lan/live", {"rtsp://cam.lan/live", std::nullopt, std::nullopt, "cam.lan:554"}},
      // The scheme is stored in lower case, the rest as typed.
      {"  RTSP://Cam.LAN:8554/Stream1?ch=1\n", {"rtsp://Cam.LAN:8554/Stream1?ch=1", std::nullopt, std::nullopt, "cam.lan:8554"}},
      {"RtSpS://u:p@Cam.LAN/x", {"rtsps://Cam.LAN/x", "u", "p", "cam.lan:554"}},
      {"rtsp://admin:p%40ss%3Aw0rd@10.0.0.7:554/h264",
       {"rtsp://10.0.0.7:554/h264", "admin", "p@ss:w0rd", "10.0.0.7:554"}},
      {"rtsps://viewer@cam.lan", {"rtsps://cam.lan", "viewer", std::nullopt, "cam.lan:554"}},
      {"rtsp://:secret@cam.lan/x", {"rtsp://cam.lan/x", std::nullopt, "secret", "cam.lan:554"}},
      {"rtsp://@cam.lan/x", {"rtsp://cam.lan/x", std::nullopt, std::nullopt, "cam.lan:554"}},
      {"rtsp://u:p@[fe80::1]:9000/a%20b", {"rtsp://[fe80::1]:9000/a%20b", "u", "p", "[fe80::1]:9000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CameraURL::parse(c.in), c.want);
  }
}

TEST(CameraURLTest, RefusesWhatIsNotACameraStream) {
  const std::string tooLong = "rtsp://cam.lan/" + std::string(1010, 'a');
  const char* cases[] = {"", "cam.lan/live", "http://cam.lan/live", "rtsp://", "rtsp:///live",
                         "rtsp://cam.lan:0/x", "rtsp://cam.lan:65536/x", "rtsp://cam.lan:port/x",
                         "rtsp://cam lan/x", tooLong.c_str(),
                         // A line break or other control character in the login.
                         "rtsp://admin%0a:pw@cam.lan/x", "rtsp://admin:pw%0d%0aX@cam.lan/x", "rtsp://a:%00@cam.lan/x",
                         "rtsp://a:b%7f@cam.lan/x"};
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(CameraURL::parse(c), std::nullopt);
  }
  EXPECT_TRUE(CameraURL::parse("rtsp://cam.lan/" + std::string(1009, 'a'))) << "1024 characters pass";
}

// A substream on another host or port must not receive the main stream's login.
TEST(CameraURLTest, SubstreamGetsTheLoginOnlyOnTheSameHostAndPort) {
  const struct {
    const char* sub;
    const char* want;
  } cases[] = {
      {"rtsp://CAM.lan/sub", "rtsp://ad%20min:p%40ss@CAM.lan/sub"},
      {"rtsp://cam.lan:554/sub", "rtsp://ad%20min:p%40ss@cam.lan:554/sub"},
      {"rtsp://cam.lan:8554/sub", "rtsp://cam.lan:8554/sub"},
      {"rtsp://other.lan/sub", "rtsp://other.lan/sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sub);
    EXPECT_EQ(CameraURL::substreamSource("rtsp://cam.lan/main", c.sub, "ad min", "p@ss"), c.want);
  }
  EXPECT_EQ(CameraURL::substreamSource("rtsp://cam.lan/main", "rtsp://cam.lan/sub", std::nullopt, std::nullopt),
            "rtsp://cam.lan/sub");
}

}  // namespace
}  // namespace tolly
