#include "server/api/CameraEditor.h"

#include "APITestBench.h"
#include "support/FileText.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolly {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

const UUID kCam = *UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");

class CameraEditorTest : public ::testing::Test, protected test::APITestBench {
protected:
  void SetUp() override { token = pair(); }
  test::Reply create(const json& body) { return call("POST", "/v1/cameras", body.dump(), token); }
  test::Reply patch(const json& body) { return call("PATCH", "/v1/cameras/" + kCam.string(), body.dump(), token); }
  std::optional<std::string> password() { return base->password(kCam); }

  std::string token;
};

TEST_F(CameraEditorTest, CreateRefusesBadInput) {
  ASSERT_EQ(create({{"id", kCam.string()}, {"name", "Den"}, {"url", "rtsp://cam.lan/x"}}).status, 201);
  const struct {
    const char* name;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"not JSON", "{", 400, "Bad JSON"},
      {"no url", R"({"name":"A"})", 400, "Bad JSON"},
      {"bad id", R"({"id":"x","name":"A","url":"rtsp://a"})", 400, "Bad JSON"},
      {"blank name", "{\"name\":\" \\u0007\\n\",\"url\":\"rtsp://a\"}", 400, "Name is required"},
      {"http url", R"({"name":"A","url":"http://a/x"})", 400, "URL must look like rtsp://host:port/path"},
      {"bad substream", R"({"name":"A","url":"rtsp://a","substreamURL":"ftp://a"})", 400, "Bad substream URL"},
      {"same id", R"({"id":")" + kCam.string() + R"(","name":"A","url":"rtsp://a"})", 409, "Camera already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::Reply reply = call("POST", "/v1/cameras", c.body, token);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.error(), c.error);
  }
  EXPECT_EQ(store->cameras().size(), 1u);
}

TEST_F(CameraEditorTest, AtMostSixteenCameras) {
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(create({{"name", "Cam " + std::to_string(i)}, {"url", "rtsp://cam.lan/" + std::to_string(i)}}).status, 201);
  }
  const test::Reply reply = create({{"name", ""}, {"url", "x"}});
  EXPECT_EQ(reply.status, 409) << "the count is checked first";
  EXPECT_EQ(reply.error(), "Too many cameras");
}

TEST_F(CameraEditorTest, LoginInTheURLGoesToTheSecretStoreOnly) {
  const test::Reply reply = create({{"id", kCam.string()},
                                    {"name", std::string("  Nursery\u200b ") + std::string(70, 'x')},
                                    {"url", "rtsp://admin:hunter2@10.0.0.7:554/live"},
                                    {"substreamURL", "rtsp://sub:subpass@10.0.0.7:554/sub"}});
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(reply.json(), json::parse(R"({"id":")" + kCam.string() + R"(","name":"Nursery )" + std::string(52, 'x') +
                                      R"(","url":"rtsp://10.0.0.7:554/live","username":"admin",)"
                                      R"("substreamURL":"rtsp://10.0.0.7:554/sub","hasPassword":true,"needsLogin":false})"));
  EXPECT_EQ(password(), "hunter2");
  for (const char* file : {"cameras.json", "devices.json", "events.json"}) {
    EXPECT_THAT(test::fileText(tmp.path() / file), Not(HasSubstr("hunter2"))) << file;
    EXPECT_THAT(test::fileText(tmp.path() / file), Not(HasSubstr("subpass"))) << file;
  }
  const json listed = call("GET", "/v1/cameras", "", token).json();
  EXPECT_THAT(listed.dump(), Not(HasSubstr("hunter2")));

  // Given fields win over the URL's login.
  const test::Reply second = create({{"name", "Den"}, {"url", "rtsp://u:p@cam.lan/x"}, {"username", "v"}, {"password", "q"}});
  EXPECT_EQ(second.json()["username"], "v");
  EXPECT_EQ(base->password(*UUID::parse(second.json()["id"].get<std::string>())), "q");
}

// Moving to another host or port drops the login unless new credentials come
// along; a change of path, scheme or letter case keeps it.
TEST_F(CameraEditorTest, AddressChangesCarryOrDropTheLogin) {
  const struct {
    const char* name;
    json patch;
    std::optional<std::string> username, password;
    std::string url;
  } cases[] = {
      {"path only", {{"url", "rtsp://cam.lan/other"}}, "admin", "hunter2", "rtsp://cam.lan/other"},
      {"scheme and case", {{"url", "rtsps://CAM.LAN:554/live"}}, "admin", "hunter2", "rtsps://CAM.LAN:554/live"},
      {"other host", {{"url", "rtsp://cam2.lan/live"}}, std::nullopt, std::nullopt, "rtsp://cam2.lan/live"},
      {"other port", {{"url", "rtsp://cam.lan:8554/live"}}, std::nullopt, std::nullopt, "rtsp://cam.lan:8554/live"},
      {"other host with user", {{"url", "rtsp://bob@cam2.lan/live"}}, "bob", std::nullopt, "rtsp://cam2.lan/live"},
      {"other host with login", {{"url", "rtsp://bob:pw@cam2.lan/live"}}, "bob", "pw", "rtsp://cam2.lan/live"},
      {"other host, username field", {{"url", "rtsp://cam2.lan/live"}, {"username", "eve"}}, "eve", std::nullopt,
       "rtsp://cam2.lan/live"},
      {"other host, password field", {{"url", "rtsp://cam2.lan/live"}, {"password", "new"}}, std::nullopt, "new",
       "rtsp://cam2.lan/live"},
      {"clear both", {{"username", ""}, {"password", ""}}, std::nullopt, std::nullopt, "rtsp://cam.lan/live"},
      {"nothing", json::object(), "admin", "hunter2", "rtsp://cam.lan/live"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store->upsertCamera({kCam, "Nursery", "rtsp://cam.lan/live", "admin"}).saved());
    ASSERT_TRUE(setPassword("hunter2", kCam));
    const test::Reply reply = patch(c.patch);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto stored = store->camera(kCam);
    EXPECT_EQ(stored->url, c.url);
    EXPECT_EQ(stored->username, c.username);
    EXPECT_EQ(password(), c.password);
    EXPECT_EQ(reply.json()["hasPassword"], c.password.has_value());
  }
}

TEST_F(CameraEditorTest, PatchRefusesBadInputAndChangesNothing) {
  const CameraConfig camera{kCam, "Nursery", "rtsp://cam.lan/live", "admin", std::string("rtsp://cam.lan/sub")};
  ASSERT_TRUE(store->upsertCamera(camera).saved());
  const struct {
    json body;
    std::string error;
  } cases[] = {
      {{{"name", "\t"}}, "Name is required"},
      {{{"name", "B"}, {"url", "rtsp//x"}}, "URL must look like rtsp://host:port/path"},
      {{{"name", "B"}, {"substreamURL", "rtsp://"}}, "Bad substream URL"},
      {{{"name", 3}}, "Bad JSON"},
      {json::array(), "Bad JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    EXPECT_EQ(patch(c.body).error(), c.error);
  }
  EXPECT_EQ(store->camera(kCam), camera);
  EXPECT_TRUE(base->writes().empty());

  EXPECT_EQ(patch({{"substreamURL", ""}, {"name", "Den"}}).json()["name"], "Den");
  EXPECT_EQ(store->camera(kCam)->substreamURL, std::nullopt);
}

// Nothing is confirmed that is not saved: the file and the secret store both
// take the change, or the phone hears 503 and the camera is as it was.
TEST_F(CameraEditorTest, UnsavedChangesAreRefusedAndUndone) {
  ASSERT_EQ(create({{"id", kCam.string()}, {"name", "Nursery"}, {"url", "rtsp://admin:hunter2@cam.lan/live"}}).status, 201);
  const CameraConfig before = *store->camera(kCam);

  base->failWrites(true);
  const test::Reply noSecret = patch({{"url", "rtsp://admin:changed@cam2.lan/live"}});
  EXPECT_EQ(noSecret.status, 503);
  EXPECT_EQ(noSecret.error(), "Could not save");
  EXPECT_EQ(store->camera(kCam), before) << "the record is put back";
  const test::Reply newWithoutSecret = create({{"name", "Den"}, {"url", "rtsp://u:p@den.lan/x"}});
  EXPECT_EQ(newWithoutSecret.status, 503);
  EXPECT_EQ(store->cameras().size(), 1u);
  base->failWrites(false);

  breakFile("cameras.json");
  EXPECT_EQ(patch({{"name", "Den"}}).status, 503);
  EXPECT_EQ(store->camera(kCam), before);
  const test::Reply added = create({{"name", "Den"}, {"url", "rtsp://u:p@den.lan/x"}});
  EXPECT_EQ(added.status, 503);
  EXPECT_EQ(store->cameras().size(), 1u);
  EXPECT_EQ(base->writes().back(), std::nullopt) << "the new camera's password is taken back";
  EXPECT_EQ(call("DELETE", "/v1/cameras/" + kCam.string(), "", token).status, 503);
  EXPECT_EQ(password(), "hunter2");
}

TEST_F(CameraEditorTest, RemovalTakesThePasswordAlong) {
  ASSERT_EQ(create({{"id", kCam.string()}, {"name", "Nursery"}, {"url", "rtsp://admin:hunter2@cam.lan/live"}}).status, 201);
  const test::Reply reply = call("DELETE", "/v1/cameras/" + kCam.string().substr(0, 8) + kCam.lowerString().substr(8), "", token);
  EXPECT_EQ(reply.status, 204);
  EXPECT_EQ(reply.body, "");
  EXPECT_TRUE(store->cameras().empty());
  EXPECT_EQ(password(), std::nullopt);
}

}  // namespace
}  // namespace tolly
