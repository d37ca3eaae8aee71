#include "server/relay/RelayConfigBuilder.h"

#include "core/model/Redactor.h"
#include "relay/RelayFile.h"
#include "server/api/CameraURL.h"
#include "server/relay/RelayPaths.h"
#include "server/storage/SecureHash.h"
#include "support/FileText.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tolly {
namespace {

const UUID kCamA = *UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
const UUID kCamB = *UUID::parse("1B2C3D4E-5F6A-4B7C-8D9E-0F1A2B3C4D5E");
const UUID kCamC = *UUID::parse("2C3D4E5F-6A7B-4C8D-9E0F-1A2B3C4D5E6F");
const std::string kTokenDigest = SecureHash::sha256Hex("phone-token");

const std::string kHead =
    "# Written by Tolly Mac. Do not edit: it is rewritten whenever cameras or devices change.\n"
    "# Holds camera logins, so it is mode 0600.\n"
    "logLevel: info\n"
    "logDestinations: [stdout]\n"
    "readTimeout: 10s\n"
    "writeTimeout: 10s\n"
    "api: yes\n"
    "apiAddress: \"127.0.0.1:8097\"\n"
    "metrics: no\n"
    "pprof: no\n"
    "playback: no\n"
    "rtmp: no\n"
    "hls: no\n"
    "webrtc: no\n"
    "webrtcLocalUDPAddress: \":8189\"\n"
    "srt: no\n"
    "moq: no\n"
    "rtsp: yes\n"
    "rtspAddress: \":8096\"\n"
    "rtspTransports: [tcp]\n"
    "rtspEncryption: \"no\"\n"
    "rtspAuthMethods: [basic]\n"
    "authMethod: internal\n"
    "authInternalUsers:\n"
    "  - user: \"tollymac\"\n"
    "    pass: \"sha256:HvvGA77WlY0NiImBFDQ2Rf8WxVtqoEzj9AcOPIPPcP4=\"\n"
    "    ips: [\"127.0.0.1/32\", \"::1/128\"]\n"
    "    permissions:\n"
    "      - action: read\n"
    "      - action: api\n";

const std::string kPathDefaults =
    "pathDefaults:\n"
    "  overridePublisher: no\n"
    "  sourceOnDemand: no\n";

TEST(RelayConfigBuilderTest, EmptyHubHasOnlyTheInternalUserAndNoPaths) {
  EXPECT_EQ(RelayConfigBuilder::yaml({}, "inner-secret", {}, {}), kHead + kPathDefaults + "paths: {}\n");
}

TEST(RelayConfigBuilderTest, AHubBoundToOneAddressKeepsItsRelayThere) {
  RelayOptions options;
  options.bindAddress = "127.0.0.1";
  const std::string text = RelayConfigBuilder::yaml(options, "inner-secret", {}, {});
  EXPECT_NE(text.find("rtspAddress: \"127.0.0.1:8096\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("webrtcLocalUDPAddress: \"127.0.0.1:8189\"\n"), std::string::npos) << text;
}

// Sources and readers arrive unsorted; malformed readers are left out; a
// substream on the camera's own host and port gets the login, one on another
// device does not; an empty substream gets no path.
TEST(RelayConfigBuilderTest, WritesSortedReadersAndPathsWithLoginsOnlyWhereTheyBelong) {
  const std::vector<RelaySource> sources = {
      {kCamC, "rtsp://10.0.0.7/c", std::nullopt, std::nullopt, std::string()},
      {kCamB, "rtsp://cam.local/live", "u", "pw", "rtsp://other.local/live2"},
      {kCamA, "rtsp://10.0.0.5:554/main", "admin", "p\"w", "rtsp://10.0.0.5/sub"},
  };
  const std::vector<RelayReader> readers = {
      {"BBBB", kTokenDigest},
      {"", kTokenDigest},
      {"CCCC", kTokenDigest.substr(1)},
      {"ABBB", kTokenDigest},
  };
  const std::string phone = "    pass: \"sha256:I+dYNpWMOWRu2dkULlcnD1vGAEY2tAPUf55Ip9F4oYw=\"\n"
                            "    ips: []\n"
                            "    permissions:\n"
                            "      - action: read\n";
  const std::string want =
      kHead + "  - user: \"ABBB\"\n" + phone + "  - user: \"BBBB\"\n" + phone + kPathDefaults +
      "paths:\n"
      "  \"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\":\n"
      "    source: \"rtsp://admin:p%22w@10.0.0.5:554/main\"\n"
      "    rtspTransport: tcp\n"
      "    sourceOnDemand: no\n"
      "  \"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d-sub\":\n"
      "    source: \"rtsp://admin:p%22w@10.0.0.5/sub\"\n"
      "    rtspTransport: tcp\n"
      "    sourceOnDemand: yes\n"
      "    sourceOnDemandCloseAfter: 15s\n"
      "  \"1b2c3d4e-5f6a-4b7c-8d9e-0f1a2b3c4d5e\":\n"
      "    source: \"rtsp://u:pw@cam.local/live\"\n"
      "    rtspTransport: tcp\n"
      "    sourceOnDemand: no\n"
      "  \"1b2c3d4e-5f6a-4b7c-8d9e-0f1a2b3c4d5e-sub\":\n"
      "    source: \"rtsp://other.local/live2\"\n"
      "    rtspTransport: tcp\n"
      "    sourceOnDemand: yes\n"
      "    sourceOnDemandCloseAfter: 15s\n"
      "  \"2c3d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f\":\n"
      "    source: \"rtsp://10.0.0.7/c\"\n"
      "    rtspTransport: tcp\n"
      "    sourceOnDemand: no\n";
  EXPECT_EQ(RelayConfigBuilder::yaml({}, "inner-secret", sources, readers), want);
}

TEST(RelayConfigBuilderTest, PortsComeFromTheOptions) {
  RelayOptions options;
  options.rtspPort = 9554;
  options.apiPort = 9555;
  const std::string text = RelayConfigBuilder::yaml(options, "s", {}, {});
  EXPECT_NE(text.find("\napiAddress: \"127.0.0.1:9555\"\n"), std::string::npos);
  EXPECT_NE(text.find("\nrtspAddress: \":9554\"\n"), std::string::npos);
}

// What a camera's owner may type, in a login or a URL, reaches the relay as
// typed: YAML's quotes, separators, comments and line breaks inside a value
// never end it or start another key.
TEST(RelayConfigBuilderTest, HostileLoginsAndURLsReachTheRelayAsTyped) {
  const struct {
    const char* name;
    std::string url, user, password;
  } kCases[] = {
      {"quotes and backslashes", "rtsp://10.0.0.5/live", "ad\"min", "p\"w'\\\\x"},
      {"colon, hash and spaces", "rtsp://10.0.0.5/live", "a: b", "x #y: z"},
      {"line breaks", "rtsp://10.0.0.5/live", "admin", "one\ntwo\r\nthree"},
      {"controls and separators", "rtsp://10.0.0.5/live", "admin", "a\tb\x7f" "c\xC2\x85" "d\xE2\x80\xA8" "e"},
      {"non-ASCII", "rtsp://10.0.0.5/caf\xC3\xA9", "\xE7\x94\xA8", "p\xC3\xA4ss\xF0\x9F\x94\x92"},
      {"a URL that looks like YAML", "rtsp://10.0.0.5/live?x=\"1\"&y=a: b #c\n  source: evil", "admin", "pw"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string text =
        RelayConfigBuilder::yaml({}, "inner-secret", {{kCamA, c.url, c.user, c.password, c.url + "/sub"}}, {});
    const auto parsed = relay::RelayFile::parse(text);
    ASSERT_TRUE(std::holds_alternative<relay::RelayFile>(parsed)) << std::get<std::string>(parsed);
    const auto& file = std::get<relay::RelayFile>(parsed);
    ASSERT_EQ(file.paths.size(), 2u) << text;
    EXPECT_EQ(file.paths[0].name, RelayPaths::main(kCamA));
    EXPECT_EQ(file.paths[0].source, Redactor::injectCredentials(c.url, c.user, c.password));
    EXPECT_EQ(file.paths[1].source, CameraURL::substreamSource(c.url, c.url + "/sub", c.user, c.password));
    EXPECT_EQ(text.find_first_of("\t\r\x7f\x80\xff"), std::string::npos) << "every character beyond ASCII is escaped";
  }
}

TEST(RelayConfigBuilderTest, HashesHexadecimalDigestsUpToTheFirstBadPair) {
  const struct { const char* name; std::string hex; std::string want; } kCases[] = {
      {"64 zeros", std::string(64, '0'), "sha256:" + std::string(43, 'A') + "="},
      {"upper and lower case", "fFfF", "sha256://8="},
      {"stops at a bad pair", "ff0g00", "sha256:/w=="},
      {"odd last character dropped", "fff", "sha256:/w=="},
      {"nothing valid", "zz", "sha256:"},
      {"empty", "", "sha256:"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RelayConfigBuilder::hashed(c.hex), c.want);
  }
}

TEST(RelayConfigBuilderTest, WritesAPrivateFileReplacingTheOldOneWhole) {
  test::TempFolder folder;
  const auto path = folder.path() / "relay.yml";
  ASSERT_EQ(RelayConfigBuilder::write(path, std::string(4096, 'x')), std::nullopt);
  ASSERT_EQ(RelayConfigBuilder::write(path, "short\n"), std::nullopt);
  EXPECT_EQ(test::fileText(path), "short\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(RelayPathsTest, NamesAndURLs) {
  EXPECT_EQ(RelayPaths::main(kCamA), "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  EXPECT_EQ(RelayPaths::sub(kCamA), "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d-sub");
  const struct { std::string host; std::string want; } kCases[] = {
      {"192.168.1.2", "rtsp://192.168.1.2:8096/p"},
      {"hub.local", "rtsp://hub.local:8096/p"},
      {"fe80::1", "rtsp://[fe80::1]:8096/p"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(RelayPaths::url(c.host, 8096, "p"), c.want);
  }
}

}  // namespace
}  // namespace tolly
