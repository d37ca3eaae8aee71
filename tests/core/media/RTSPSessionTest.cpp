#include "core/media/RTSPSession.h"
#include "core/model/SystemClock.h"
#include "support/HangingPort.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <map>

namespace tolly {
namespace {

std::map<std::string, std::string> options(const std::string& url) {
  AVDictionary* d = RTSPSession::openOptions(url, RTSPTimeouts{});
  std::map<std::string, std::string> out;
  for (const AVDictionaryEntry* e = nullptr; (e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX));) {
    out[e->key] = e->value;
  }
  av_dict_free(&d);
  return out;
}

TEST(RTSPSessionTest, RtspAlwaysGoesOverTcpWithTimeLimits) {
  const std::map<std::string, std::string> rtsp{
      {"analyzeduration", "3000000"}, {"rtsp_transport", "tcp"}, {"timeout", "5000000"}};
  EXPECT_EQ(options("rtsp://cam/stream"), rtsp);
  EXPECT_EQ(options("RTSP://cam/stream"), rtsp);
  EXPECT_EQ(options("rtsps://cam/stream"), rtsp);
  EXPECT_EQ(options("http://cam/stream"),
            (std::map<std::string, std::string>{{"analyzeduration", "3000000"}}));
}

TEST(RTSPSessionTest, OpenFailuresBecomeSentences) {
  const struct {
    int code;
    std::string want;
  } cases[] = {
      {AVERROR_HTTP_UNAUTHORIZED, "Wrong username or password"},
      {AVERROR_HTTP_FORBIDDEN, "This account cannot view the stream"},
      {AVERROR_HTTP_NOT_FOUND, "No stream at that path"},
      {AVERROR_HTTP_BAD_REQUEST, "No stream at that path"},
      {AVERROR(ECONNREFUSED), "Camera refused the connection"},
      {AVERROR(EHOSTUNREACH), "Cannot reach the camera"},
      {AVERROR(EHOSTDOWN), "Cannot reach the camera"},
      {AVERROR(ENETUNREACH), "Cannot reach the camera"},
      {AVERROR(EIO), "Cannot reach the camera"},
      {AVERROR(ETIMEDOUT), "Camera did not answer"},
      {AVERROR_EXIT, "Camera did not answer"},
      {AVERROR_INVALIDDATA, "Could not connect (bad data, " + std::to_string(AVERROR_INVALIDDATA) + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(RTSPSession::mapOpenError(c.code, "bad data").description(), c.want);
  }
}

class RTSPSessionNetworkTest : public ::testing::Test {
protected:
  asio::io_context io;
  SystemClock clock{io.get_executor()};
};

std::string openError(RTSPSession& session) {
  try {
    session.open();
  } catch (const RTSPError& e) {
    return e.description();
  }
  return "";
}

TEST_F(RTSPSessionNetworkTest, ClosedPortIsRefusedAndLeaksNoContext) {
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  const int before = RTSPSession::liveContexts();
  RTSPSession session({"rtsp://127.0.0.1:" + std::to_string(port) + "/cam", "ann", "pw"},
                      RTSPTimeouts{}, clock);
  EXPECT_EQ(openError(session), "Camera refused the connection");
  EXPECT_EQ(RTSPSession::liveContexts(), before);
  AVPacket* p = av_packet_alloc();
  EXPECT_EQ(session.read(p), AVERROR_EOF);
  av_packet_free(&p);
}

TEST_F(RTSPSessionNetworkTest, CameraThatNeverAnswersTimesOut) {
  test::HangingPort hanging;
  RTSPTimeouts quick;
  quick.open = 0.5;
  RTSPSession session({hanging.url(), {}, {}}, quick, clock);
  EXPECT_EQ(openError(session), "Camera did not answer");
}

TEST_F(RTSPSessionNetworkTest, ACameraSilentPastTheSocketLimitDidNotAnswer) {
  // The default order, scaled down: FFmpeg's socket limit passes first and
  // reports the unanswered handshake as bad data.
  test::HangingPort hanging;
  RTSPTimeouts quick;
  quick.socketIO = 0.3;
  quick.open = 1;
  RTSPSession session({hanging.url(), "ann", "secret"}, quick, clock);
  EXPECT_EQ(openError(session), "Camera did not answer");
}

TEST_F(RTSPSessionNetworkTest, InterruptedSessionNeverOpensAgain) {
  RTSPSession session({"rtsp://127.0.0.1:9/cam", {}, {}}, RTSPTimeouts{}, clock);
  session.interrupt();
  EXPECT_TRUE(session.isInterrupted());
  EXPECT_EQ(openError(session), "Stopped");
}

}  // namespace
}  // namespace tolly
