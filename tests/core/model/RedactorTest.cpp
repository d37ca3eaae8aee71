#include "core/model/Redactor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolly {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(RedactorTest, ScrubsTheUserinfoOfEveryUrl) {
  const struct { const char* name; std::string in; std::string out; } kCases[] = {
      {"login", "open rtsp://admin:hunter2@10.0.0.5:554/live?x=1 failed",
       "open rtsp://***@10.0.0.5:554/live?x=1 failed"},
      {"two @ signs", "rtsp://a@b:c@d@cam/x", "rtsp://***@cam/x"},
      {"several urls", "from rtsp://u:p@a/1 to http://v@b:8/2 and rtsp://c/3",
       "from rtsp://***@a/1 to http://***@b:8/2 and rtsp://c/3"},
      {"quoted and bracketed", "url='rtsp://u:p@h' (rtsp://u:p@h) <rtsp://u:p@h>",
       "url='rtsp://***@h' (rtsp://***@h) <rtsp://***@h>"},
      {"ends at whitespace", "rtsp://host then mail me@home", "rtsp://host then mail me@home"},
      {"ends at non-ASCII space", "rtsp://host\u00A0x@y", "rtsp://host\u00A0x@y"},
      {"non-ASCII login", "rtsp://J\u00FCrgen:p\u00E4ss@cam/", "rtsp://***@cam/"},
      {"encoded login", "rtsp://user:p%40ss@cam", "rtsp://***@cam"},
      {"no scheme", "mail admin@example.com", "mail admin@example.com"},
      {"no at", "rtsp://cam:554/live", "rtsp://cam:554/live"},
      {"no url", "camera did not answer", "camera did not answer"},
      {"empty", "", ""},
      {"scheme at end", "user@host rtsp://", "user@host rtsp://"},
      {"at only in path", "rtsp://cam/a@b", "rtsp://cam/a@b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Redactor::scrubUserinfo(c.in), c.out);
    EXPECT_EQ(Redactor().scrub(c.in), c.out);
  }
}

TEST(RedactorTest, ScrubReplacesThePasswordInEveryForm) {
  const CameraEndpoint endpoint{"rtsp://cam/live", "admin", "s3cr:t@x"};
  const Redactor redactor(endpoint);
  EXPECT_THAT(redactor.secrets(), ElementsAre("s3cr%3At%40x", "s3cr:t@x"));
  const std::string text = "password s3cr:t@x in " +
                           Redactor::injectCredentials(endpoint.url, "admin", "s3cr:t@x") +
                           " and again s3cr%3At%40x; admin stays";
  EXPECT_EQ(redactor.scrub(text), "password *** in rtsp://***@cam/live and again ***; admin stays");
}

TEST(RedactorTest, PasswordThatPrefixesItsEncodedFormLeavesNoFragment) {
  // "pass%" encodes to "pass%25": replacing the short form first would leave "25".
  const Redactor redactor(CameraEndpoint{"rtsp://cam", "u", "pass%"});
  EXPECT_THAT(redactor.secrets(), ElementsAre("pass%25", "pass%"));
  EXPECT_EQ(redactor.scrub("a pass%25 b pass% c pass%25pass%"), "a *** b *** c ******");
}

TEST(RedactorTest, NoSecretsWithoutAPassword) {
  for (const auto& password : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const Redactor redactor(CameraEndpoint{"rtsp://cam", "admin", password});
    EXPECT_TRUE(redactor.secrets().empty());
    EXPECT_EQ(redactor.scrub("admin logged in"), "admin logged in");
  }
  // The user name is never a secret, and a password needing no escape is listed once.
  EXPECT_THAT(Redactor(CameraEndpoint{"u", "name", "plain"}).secrets(), ElementsAre("plain"));
}

TEST(RedactorTest, SecretsAreOrderedByCharactersNotBytes) {
  // "ü" is 2 bytes and encodes to 6: the encoded form is longer in every measure.
  const Redactor redactor(CameraEndpoint{"u", std::nullopt, "\u00FC\u00FC"});
  EXPECT_THAT(redactor.secrets(), ElementsAre("%C3%BC%C3%BC", "\u00FC\u00FC"));
}

TEST(RedactorTest, InjectsCredentials) {
  using O = std::optional<std::string>;
  const struct { const char* name; std::string url; O user; O password; std::string out; } kCases[] = {
      {"user and password", "rtsp://cam:554/live", "admin", "pw", "rtsp://admin:pw@cam:554/live"},
      {"reserved characters", "rtsp://cam/live", "ad:min", "p@ss:w/rd?#%",
       "rtsp://ad%3Amin:p%40ss%3Aw%2Frd%3F%23%25@cam/live"},
      {"allowed punctuation kept", "rtsp://cam", "a-._~!$&'()*+,;=z", "x",
       "rtsp://a-._~!$&'()*+,;=z:x@cam"},
      {"space and non-ASCII", "rtsp://cam/", "J\u00FCrgen M", "\u00E9",
       "rtsp://J%C3%BCrgen%20M:%C3%A9@cam/"},
      {"absent password", "rtsp://cam/a", "admin", std::nullopt, "rtsp://admin@cam/a"},
      {"empty password", "rtsp://cam/a", "admin", "", "rtsp://admin:@cam/a"},
      {"replaces a login", "rtsp://old:pw@x@cam:554/p?q#f", "new", "pw2",
       "rtsp://new:pw2@cam:554/p?q#f"},
      {"query right after host", "rtsp://cam?a=b@c", "u", "p", "rtsp://u:p@cam?a=b@c"},
      {"no user name", "rtsp://cam/a", std::nullopt, "pw", "rtsp://cam/a"},
      {"empty user name", "rtsp://old@cam/a", "", "pw", "rtsp://old@cam/a"},
      {"no scheme", "cam/a", "u", "p", "cam/a"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Redactor::injectCredentials(c.url, c.user, c.password), c.out);
  }
}

TEST(RedactorTest, InjectedUrlScrubsBackToNoSecret) {
  const std::string password = "p@ss:\u00E4%/";
  const CameraEndpoint endpoint{"rtsp://10.0.0.2:554/h264", "J\u00FCrgen", password};
  const std::string url = Redactor::injectCredentials(endpoint.url, endpoint.username, password);
  const std::string shown = Redactor(endpoint).scrub("error opening " + url + ": " + password);
  EXPECT_EQ(shown, "error opening rtsp://***@10.0.0.2:554/h264: ***");
  EXPECT_THAT(shown, Not(HasSubstr("ss")));
}

TEST(RedactorTest, ScrubsBasicCredentials) {
  // "YWRtaW46czNjcjp0QHg=" is base64 of "admin:s3cr:t@x"; "YXV0aGVudGljYXRpb24=" of
  // "authentication", which holds no ":" and so is no credential.
  const struct { const char* name; std::string in; std::string out; } kCases[] = {
      {"header", "Authorization: Basic YWRtaW46czNjcjp0QHg=", "Authorization: Basic ***"},
      {"any case, several spaces", "authorization: BASIC   YWRtaW46czNjcjp0QHg= ok",
       "authorization: BASIC   *** ok"},
      {"token in the middle of a line", "got [Basic YWRtaW46czNjcjp0QHg=] from 1.2.3.4",
       "got [Basic ***] from 1.2.3.4"},
      {"words after basic are kept", "basic authentication failed", "basic authentication failed"},
      {"base64 without a colon kept", "Basic YXV0aGVudGljYXRpb24=", "Basic YXV0aGVudGljYXRpb24="},
      {"not at a word start", "xBasic YWRtaW46czNjcjp0QHg=", "xBasic YWRtaW46czNjcjp0QHg="},
      {"nothing after", "methods: [basic]", "methods: [basic]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Redactor::scrubBasicCredentials(c.in), c.out);
    EXPECT_EQ(Redactor().scrub(c.in), c.out);
  }
}

TEST(RedactorTest, ScrubsTheCameraLoginInItsBasicFormAlsoWithoutTheScheme) {
  const Redactor redactor(CameraEndpoint{"rtsp://cam", "admin", "s3cr:t@x"});
  EXPECT_EQ(redactor.basicSecret(), "YWRtaW46czNjcjp0QHg=");
  EXPECT_EQ(redactor.scrub("header dump: YWRtaW46czNjcjp0QHg=;"), "header dump: ***;");
  EXPECT_EQ(Redactor(CameraEndpoint{"rtsp://cam", std::nullopt, "pw"}).basicSecret(), std::nullopt);
}

}  // namespace
}  // namespace tolly
