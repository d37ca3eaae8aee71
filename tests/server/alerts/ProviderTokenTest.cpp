/*
 * Checks the signed provider token. Its three dot-separated base64url parts decode to an exact
 * header and claims, and its signature verifies with the test key. It is reused until its issue
 * time is 40 minutes old or the wall clock goes back, and discard drops only a token that matches
 * the current one. The fixture gives the token a lambda that reads its own `wall` field, so tests
 * move time by editing that field.
 */
#include "core/model/Base64.h"
#include "server/alerts/ProviderToken.h"
#include "support/TestKeys.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tolly {
namespace {

using namespace std::chrono_literals;

// Bad input yields a marker string instead of an empty optional, so a failed comparison shows
// readable text.
std::string unbase64url(const std::string& text) { return base64UrlDecode(text).value_or("(not base64url)"); }

// Splits on every '.'. For example, "a.b.c" gives three parts, and empty pieces between dots are
// kept.
std::vector<std::string> partsOf(const std::string& token) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1) {
    parts.push_back(token.substr(start, dot - start));
  }
  parts.push_back(token.substr(start));
  return parts;
}

class ProviderTokenTest : public ::testing::Test {
protected:
  ProviderTokenTest()
      : key(test::makeTestKey()),
        token(*ES256Key::fromPEM(key.privatePEM), "KEY1", "TEAM1", [this] { return wall; }) {}

  std::string claims(const std::string& t) { return unbase64url(partsOf(t).at(1)); }

  test::TestKeyPair key;
  WallTime wall = WallTime(1'800'000'000s);
  ProviderToken token;
};

TEST_F(ProviderTokenTest, IsTheExactHeaderAndClaimsWithAVerifiedSignature) {
  // The 700 ms are dropped: the claims carry 1800000000, not a fraction.
  wall += 700ms;  // Whole seconds only.
  const std::string t = token.current();
  EXPECT_EQ(t.find('='), std::string::npos);
  const auto parts = partsOf(t);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(unbase64url(parts[0]), R"({"alg":"ES256","kid":"KEY1"})");
  EXPECT_EQ(unbase64url(parts[1]), R"({"iss":"TEAM1","iat":1800000000})");
  const std::string signature = unbase64url(parts[2]);
  // A raw ES256 signature is two 32-byte integers placed side by side, so 64 bytes.
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_TRUE(ES256Key::fromPEM(key.privatePEM)->verify(parts[0] + "." + parts[1], signature));
}

TEST_F(ProviderTokenTest, IsReusedFor40MinutesThenSignedAgain) {
  const std::string first = token.current();
  // At 39:59 the cached token is still returned. One more second makes it 2400 s old, and it is
  // signed again with iat 1800000000 + 2400 = 1800002400.
  wall += 39min + 59s;
  EXPECT_EQ(token.current(), first);
  wall += 1s;
  const std::string second = token.current();
  EXPECT_NE(second, first);
  EXPECT_EQ(claims(second), R"({"iss":"TEAM1","iat":1800002400})");
  wall += 1min;
  EXPECT_EQ(token.current(), second);
}

TEST_F(ProviderTokenTest, AWallClockSetBackBeforeTheIssueTimeSignsAgain) {
  const std::string first = token.current();
  // The clock moves back 60 s, before the issue time, which forces a new token with iat 1800000000
  // − 60 = 1799999940.
  wall -= 1min;
  const std::string second = token.current();
  EXPECT_NE(second, first);
  EXPECT_EQ(claims(second), R"({"iss":"TEAM1","iat":1799999940})");
  EXPECT_EQ(token.current(), second);
}

TEST_F(ProviderTokenTest, DiscardDropsOnlyTheRefusedToken) {
  const std::string first = token.current();
  // A token that does not match the current one is ignored.
  token.discard("an older token");
  EXPECT_EQ(token.current(), first);
  token.discard(first);
  const std::string second = token.current();
  EXPECT_NE(second, first);  // Signatures are randomised: same second, new token.
  token.discard(first);      // A late refusal of the old one keeps the new one.
  EXPECT_EQ(token.current(), second);
}

}  // namespace
}  // namespace tolly
