#include "server/api/CameraEditor.h"

#include "APITestBench.h"
#include "server/pairing/PairingManager.h"
#include "support/FileText.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>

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

// The store's change reconciles the watchers and the relay at once, so the
// password must be in place before the record changes: a corrected password
// was otherwise ignored until a restart, and a camera moved to another host
// (with its user name, as the web app's form sends) was opened there, and
// written to the relay, with the old one.
TEST_F(CameraEditorTest, ThePasswordIsInPlaceWhenTheRecordChanges) {
  const struct {
    const char* name;
    json patch;
    std::optional<std::string> password;
  } cases[] = {
      {"corrected", {{"password", "corrected"}}, "corrected"},
      {"in the URL", {{"url", "rtsp://admin:corrected@cam.lan/live"}}, "corrected"},
      {"moved with its user name", {{"url", "rtsp://cam2.lan/live"}, {"username", "admin"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store->upsertCamera({kCam, "Nursery", "rtsp://cam.lan/live", "admin"}).saved());
    ASSERT_TRUE(setPassword("hunter2", kCam));
    std::vector<std::optional<std::string>> seen;
    store->setOnCamerasChanged([&] { seen.push_back(base->password(kCam)); });
    ASSERT_EQ(patch(c.patch).status, 200);
    store->setOnCamerasChanged({});
    EXPECT_THAT(seen, ::testing::ElementsAre(c.password));
  }
}

// A record that cannot be saved puts the old password back.
TEST_F(CameraEditorTest, AnUnsavedRecordPutsThePasswordBack) {
  ASSERT_EQ(create({{"id", kCam.string()}, {"name", "Nursery"}, {"url", "rtsp://admin:hunter2@cam.lan/live"}}).status, 201);
  breakFile("cameras.json");
  EXPECT_EQ(patch({{"password", "changed"}}).status, 503);
  EXPECT_EQ(password(), "hunter2");
}

// A locked keyring answers nothing: the edit is refused with the reason
// after 10 s instead of hanging, and the camera stays as it was.
TEST_F(CameraEditorTest, ASecretStoreThatDoesNotAnswerIsRefusedInTime) {
  ASSERT_EQ(create({{"id", kCam.string()}, {"name", "Nursery"}, {"url", "rtsp://admin:hunter2@cam.lan/live"}}).status, 201);
  const CameraConfig before = *store->camera(kCam);
  base->holdWrites();
  CameraPatchDTO change;
  change.name = "Den";
  change.password = "new";
  auto answer = asio::co_spawn(t.context, editor.patch(kCam, change), asio::use_future);
  t.settle();
  ASSERT_TRUE(base->waitForWrites(2));
  t.advance(9.9);
  EXPECT_NE(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  t.advance(0.1);
  ASSERT_TRUE(test::runUntil(t.context, [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  const CameraEdit edit = answer.get();
  base->releaseWrites();
  const auto* refused = std::get_if<CameraEditRefusal>(&edit);
  ASSERT_TRUE(refused) << "the edit went through";
  EXPECT_EQ(*refused,
            (CameraEditRefusal{503, "Could not save: the keyring has not answered (check for a keyring unlock dialog)"}));
  EXPECT_EQ(store->camera(kCam), before);
}

// Creations at once must not all pass the count: the 17th camera is refused
// however the requests interleave.
TEST_F(CameraEditorTest, ParallelCreationsStopAtSixteen) {
  std::vector<std::future<CameraEdit>> answers;
  for (int i = 0; i < 24; ++i) {
    CameraCreateDTO camera;
    camera.name = "Cam " + std::to_string(i);
    camera.url = "rtsp://cam.lan/" + std::to_string(i);
    answers.push_back(asio::co_spawn(t.context, editor.create(camera), asio::use_future));
  }
  ASSERT_TRUE(test::runUntil(t.context, [&] {
    return std::all_of(answers.begin(), answers.end(),
                       [](auto& a) { return a.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  }));
  std::map<int, int> statuses;
  for (auto& a : answers) {
    const CameraEdit edit = a.get();
    const auto* refused = std::get_if<CameraEditRefusal>(&edit);
    ++statuses[refused ? refused->status : 201];
    if (refused) {
      EXPECT_EQ(refused->message, "Too many cameras");
    }
  }
  EXPECT_EQ(statuses, (std::map<int, int>{{201, 16}, {409, 8}}));
  EXPECT_EQ(store->cameras().size(), 16u);
}

// Camera and phone names follow one rule: bounded in bytes as well as in
// characters, refused when nothing visible is left, emoji sequences whole.
TEST(CameraNameTest, NamesAreBoundedVisibleAndKeepTheirJoiners) {
  const std::string zalgo = "a" + [] { std::string s; for (int i = 0; i < 400; ++i) s += "\u0301"; return s; }();
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  const struct {
    const char* name;
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"Hangul filler", "\u3164", std::nullopt},
      {"blank Braille cells", " \u2800\u2800 ", std::nullopt},
      {"lone variation selector", "\uFE0F", std::nullopt},
      {"zero-width space only", "\u200B", std::nullopt},
      {"family emoji", family + " room", family + " room"},
      {"marks piled on one letter", zalgo,
       "a" + [] { std::string s; for (int i = 0; i < 8; ++i) s += "\u0301"; return s; }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CameraEditor::cleanName(c.in), c.want);
    EXPECT_EQ(PairingManager::sanitizeDeviceName(c.in), c.want.value_or("An iPhone"));
  }
  // Sixty such letters fit in 480 bytes, cut between letters.
  std::string many;
  for (int i = 0; i < 60; ++i) many += zalgo;
  const auto clean = CameraEditor::cleanName(many);
  ASSERT_TRUE(clean);
  EXPECT_LE(clean->size(), 480u);
  EXPECT_EQ(clean->size() % 17, 0u) << "cut inside a letter";
}

}  // namespace
}  // namespace tolly
