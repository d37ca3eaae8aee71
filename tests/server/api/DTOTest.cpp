#include "core/model/IsoDate.h"
#include "server/api/CameraDTO.h"
#include "server/api/CameraRequestDTO.h"
#include "server/api/DeviceDTO.h"
#include "server/api/EventsDTO.h"
#include "server/api/HealthDTO.h"
#include "server/api/PairDTO.h"
#include "server/api/SinceParameter.h"
#include "server/api/StateDTO.h"
#include "server/api/TollyAPI.h"

#include <gtest/gtest.h>

namespace tolly {
namespace {

const UUID kID = *UUID::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
const WallTime kDate = *parseIsoDate("2025-01-31T07:05:09.750Z");

TEST(DTOTest, EncodesSortedCompactWithAbsentOptionalsLeftOut) {
  CameraDTO camera;
  camera.id = kID;
  camera.name = "Nursery";
  camera.url = "rtsp://cam/1";
  EXPECT_EQ(TollyAPI::encode(camera),
            R"({"hasPassword":false,"id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",)"
            R"("name":"Nursery","needsLogin":false,"url":"rtsp:\/\/cam\/1"})") << "slashes written \\/";

  EventDTO open{kID, kID, "Nursery", "cry", kDate, std::nullopt};
  EXPECT_EQ(TollyAPI::encode(open),
            R"({"cameraId":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","cameraName":"Nursery",)"
            R"("id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","kind":"cry",)"
            R"("startedAt":"2025-01-31T07:05:09Z"})");

  StateDTO state{kDate, {{kID, "", true, "cry", kDate}}};
  EXPECT_EQ(TollyAPI::encode(state),
            R"({"cameras":[{"detectorOK":true,"episode":"cry",)"
            R"("id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","since":"2025-01-31T07:05:09Z",)"
            R"("url":""}],"now":"2025-01-31T07:05:09Z"})");

  HealthDTO health{"ok", true, "APNs", "3.0.0", kDate, {}, std::nullopt, {}, std::nullopt};
  EXPECT_EQ(TollyAPI::encode(health),
            R"({"cameras":[],"checkedAt":"2025-01-31T07:05:09Z","push":"APNs",)"
            R"("pushConfigured":true,"serverVersion":"3.0.0","status":"ok"})");
}

// A camera's error text with broken bytes is still answered, with
// replacement characters: never an exception or an empty "{}".
TEST(DTOTest, InvalidUTF8IsReplacedNotFatal) {
  CameraHealthDTO camera;
  camera.id = kID;
  camera.lastError = std::string("RTSP \xff\xfe failed");
  const std::string json = TollyAPI::encode(camera);
  EXPECT_NE(json.find("\"lastError\":\"RTSP \xef\xbf\xbd\xef\xbf\xbd failed\""), std::string::npos)
      << json;
}

TEST(DTOTest, DecodesRequestsStrictlyButIgnoresUnknownKeys) {
  const auto create = TollyAPI::decode<CameraCreateDTO>(
      R"({"id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","name":"N","url":"rtsp://x","extra":1,"password":null})");
  ASSERT_TRUE(create);
  EXPECT_EQ(create->id, kID);  // Lower case accepted, written upper case.
  EXPECT_EQ(create->password, std::nullopt);

  const char* kBad[] = {
      R"({"name":5,"url":"rtsp://x"})",   // Wrong type.
      R"({"url":"rtsp://x"})",            // Missing.
      R"({"name":null,"url":"rtsp://x"})",
      R"({"id":"nope","name":"N","url":"rtsp://x"})",
      R"(["name"])",
      "{not json",
      "",
  };
  for (const char* body : kBad) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(TollyAPI::decode<CameraCreateDTO>(body));
  }
  EXPECT_TRUE(TollyAPI::decode<CameraPatchDTO>("{}"));
  EXPECT_FALSE(TollyAPI::decode<CameraPatchDTO>("[]"));
  EXPECT_FALSE(TollyAPI::decode<PairConfirmDTO>(R"({"code":"123456","deviceName":"P","apnsSandbox":"yes"})"));
  const auto token = TollyAPI::decode<APNsTokenDTO>(R"({"apnsToken":null})");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->apnsToken, std::nullopt);
}

TEST(SinceParameterTest, AcceptsDatesAndUnixSecondsAndRefusesTheRest) {
  EXPECT_EQ(parseSince("2025-01-31T07:05:09Z"), parseIsoDate("2025-01-31T07:05:09Z"));
  EXPECT_EQ(parseSince("1738307109"), parseIsoDate("2025-01-31T07:05:09Z"));
  EXPECT_EQ(parseSince("1738307109.5"), parseIsoDate("2025-01-31T07:05:09.5Z"));
  const char* kRefused[] = {"yesterday", "inf", "nan", "1e300", "-5", "+5", "", "1.2.3",
                            "99999999999999999999", "0x10", "10000-01-01T00:00:00Z"};
  for (const char* text : kRefused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseSince(text), std::nullopt);
  }
}

}  // namespace
}  // namespace tolly
