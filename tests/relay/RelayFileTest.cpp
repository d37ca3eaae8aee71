#include "relay/RelayFile.h"

#include "server/relay/RelayConfigBuilder.h"
#include "server/storage/SecureHash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/sha.h>

namespace tolly::relay {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const UUID kCam = *UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");

std::array<std::uint8_t, 32> sha256(const std::string& text) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

std::string hubFile() {
  return RelayConfigBuilder::yaml(
      {}, "inner", {{kCam, "rtsp://10.0.0.5/live", "admin", "s3cret", "rtsp://10.0.0.5/sub"}},
      {{"PHONE", SecureHash::sha256Hex("tok")}});
}

TEST(RelayFileTest, ReadsWhatTheHubWrites) {
  const auto parsed = RelayFile::parse(hubFile());
  ASSERT_TRUE(std::holds_alternative<RelayFile>(parsed)) << std::get<std::string>(parsed);
  const auto& file = std::get<RelayFile>(parsed);
  EXPECT_EQ(file.apiHost, "127.0.0.1");
  EXPECT_EQ(file.apiPort, 8097);
  EXPECT_EQ(file.rtspHost, "");
  EXPECT_EQ(file.readTimeoutSeconds, 10);
  EXPECT_EQ(file.rtspPort, 8096);
  EXPECT_EQ(file.users, (std::vector<RelayFile::User>{{"tollymac", sha256("inner"), true, true},
                                                      {"PHONE", sha256("tok"), false, false}}));
  EXPECT_EQ(file.paths, (std::vector<RelayFile::Path>{
                            {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "rtsp://admin:s3cret@10.0.0.5/live", false, 10},
                            {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d-sub", "rtsp://admin:s3cret@10.0.0.5/sub", true, 15},
                        }));
}

TEST(RelayFileTest, EmptyHubHasNoPaths) {
  const auto parsed = RelayFile::parse(RelayConfigBuilder::yaml({}, "inner", {}, {}));
  ASSERT_TRUE(std::holds_alternative<RelayFile>(parsed)) << std::get<std::string>(parsed);
  EXPECT_TRUE(std::get<RelayFile>(parsed).paths.empty());
}

// A file damaged or edited by hand, where what is wrong concerns every path,
// is refused with a line naming the fault, never quoting a login.
TEST(RelayFileTest, RefusesDamagedFilesWithAClearLine) {
  const std::string good = hubFile();
  auto replaced = [&](const std::string& what, const std::string& with) {
    std::string text = good;
    text.replace(text.find(what), what.size(), with);
    return text;
  };
  const struct { const char* name; std::string text; std::string want; } kCases[] = {
      {"cut in the middle", good.substr(0, good.find("    source:") + 14), "refused configuration: "},
      {"not YAML", "paths: [\n", "refused configuration: not valid YAML at line "},
      {"not a map", "- a\n", "refused configuration: the file is not a map of settings"},
      {"no API address", replaced("apiAddress:", "apiAdress:"), "refused configuration: 'apiAddress' is missing"},
      {"API off loopback", replaced("127.0.0.1:8097", "0.0.0.0:8097"),
       "refused configuration: 'apiAddress' must be a loopback address"},
      {"bad port", replaced("\":8096\"", "\":80960\""), "refused configuration: 'rtspAddress' has no valid port"},
      {"bad read timeout", replaced("readTimeout: 10s", "readTimeout: 0s"),
       "refused configuration: 'readTimeout' must be a number of seconds such as 15s"},
      {"paths not a map", replaced("paths:\n", "paths: []\nx:\n"), "refused configuration: 'paths' must be a map"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto parsed = RelayFile::parse(c.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
    EXPECT_THAT(std::get<std::string>(parsed), StartsWith(c.want));
    EXPECT_THAT(std::get<std::string>(parsed), Not(HasSubstr("s3cret")));
  }
}

// A path or user the file gets wrong is left out with the reason and the
// rest is taken: one camera (or phone) never stops the others.
TEST(RelayFileTest, LeavesOutOnlyTheEntryItCannotTake) {
  const std::string good = hubFile();
  auto replaced = [&](const std::string& what, const std::string& with) {
    std::string text = good;
    text.replace(text.find(what), what.size(), with);
    return text;
  };
  const std::string main = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const struct { const char* name; std::string text; RelayFile::LeftOut want; std::size_t users, paths; } kCases[] = {
      {"plain password", replaced("pass: \"sha256:", "pass: \"s3cret"),
       {"", "refused user: 'authInternalUsers[0].pass' must be a sha256: hash"}, 1, 2},
      {"short hash", replaced("=\"\n    ips: []", "\"\n    ips: []"),
       {"", "refused user: 'authInternalUsers[1].pass' must be a sha256: hash"}, 1, 2},
      {"internal user opened to all", replaced("[\"127.0.0.1/32\", \"::1/128\"]", "[\"0.0.0.0/0\"]"),
       {"", "refused user: 'authInternalUsers[0].ips' may only name the loopback networks"}, 1, 2},
      {"unknown action", replaced("action: api", "action: publish"),
       {"", "refused user: 'authInternalUsers[0].permissions' holds an unknown action"}, 1, 2},
      {"path without source", replaced("    source: \"rtsp://admin:s3cret@10.0.0.5/live\"\n", ""),
       {main, "refused path: 'paths." + main + ".source' is missing"}, 2, 1},
      {"source not RTSP", replaced("rtsp://admin:s3cret@10.0.0.5/live", "http://admin:s3cret@h/"),
       {main, "refused path: 'paths." + main + ".source' must be an rtsp:// URL"}, 2, 1},
      {"bad close delay", replaced("15s", "soon"),
       {main + "-sub",
        "refused path: 'paths." + main + "-sub.sourceOnDemandCloseAfter' must be a number of seconds such as 15s"},
       2, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto parsed = RelayFile::parse(c.text);
    ASSERT_TRUE(std::holds_alternative<RelayFile>(parsed)) << std::get<std::string>(parsed);
    const auto& file = std::get<RelayFile>(parsed);
    EXPECT_EQ(file.leftOut, std::vector<RelayFile::LeftOut>{c.want});
    EXPECT_EQ(file.users.size(), c.users);
    EXPECT_EQ(file.paths.size(), c.paths);
    EXPECT_THAT(c.want.reason, Not(HasSubstr("s3cret")));
  }
}

// "RTSP://" is a camera URL like "rtsp://": taken, and handed on in the
// form the camera connection reads.
TEST(RelayFileTest, TakesASchemeInAnyCase) {
  std::string text = hubFile();
  text.replace(text.find("rtsp://admin:s3cret@10.0.0.5/live"), 7, "RTSP://");
  text.replace(text.find("rtsp://admin:s3cret@10.0.0.5/sub"), 7, "rTsPs://");
  const auto parsed = RelayFile::parse(text);
  ASSERT_TRUE(std::holds_alternative<RelayFile>(parsed)) << std::get<std::string>(parsed);
  const auto& paths = std::get<RelayFile>(parsed).paths;
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0].source, "rtsp://admin:s3cret@10.0.0.5/live");
  EXPECT_EQ(paths[1].source, "rtsps://admin:s3cret@10.0.0.5/sub");
}

}  // namespace
}  // namespace tolly::relay
