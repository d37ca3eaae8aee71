/*
 * Tests HTTPParser, which takes a request in chunks through feed and answers each chunk with a
 * Step. A Step is NeedMore, Head once the head is parsed, Complete with head and body, or Failure
 * with a status and message. After a Head the caller feeds again, even an empty piece, to reach
 * the body, and endOfInput reports what a closed connection means at that point. parseInPieces
 * replays a request cut at given offsets, so the tables can require the same outcome however the
 * bytes arrive. HTTPRequestHead's query, header and token accessors and HTTPResponse serialization
 * are checked as well.
 */
#include "server/http/HTTPParser.h"

#include "server/http/HTTPResponse.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tolly {
namespace {

using Step = HTTPParser::Step;
using Failure = HTTPParser::Failure;

// Adds a Host header and the blank line that ends the head; any extra headers must each end in
// CRLF.
std::string withHost(const std::string& requestLine, const std::string& headers = "") {
  return requestLine + "\r\nHost: hub\r\n" + headers + "\r\n";
}

// Feeds `raw` in `pieces` and returns the first step that is not NeedMore
// (moving on past Head with an empty feed), or NeedMore at the end.
Step parseInPieces(const std::string& raw, const std::vector<std::size_t>& cuts) {
  HTTPParser parser;
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(raw.size());
  for (std::size_t end : ends) {
    Step step = parser.feed(std::string_view(raw).substr(from, end - from));
    from = end;
    // A Head is followed at once by an empty feed, so the parser moves on to the body using bytes
    // it already holds.
    if (std::holds_alternative<HTTPParser::Head>(step)) step = parser.feed({});
    if (!std::holds_alternative<HTTPParser::NeedMore>(step)) return step;
  }
  return HTTPParser::NeedMore{};
}

Step parse(const std::string& raw) { return parseInPieces(raw, {}); }

// A step that is not a Failure maps to status 0, which matches no expected failure, so the
// comparison fails and shows the message.
Failure failureOf(const Step& step) {
  if (auto* f = std::get_if<Failure>(&step)) return *f;
  return {0, "no failure"};
}

// Refusals, in the order the head's checks run.
const struct Refusal {
  // The order matters only for reading; AnySplitGivesTheSameResult reuses every row, split at
  // every byte and at random.
  const char* name;
  std::string raw;
  Failure want;
} kRefusals[] = {
    {"control byte", withHost("GET /\x01 HTTP/1.1"), {400, "Bad characters in request head"}},
    {"DEL byte", withHost("GET /\x7f HTTP/1.1"), {400, "Bad characters in request head"}},
    {"high byte", withHost("GET /\xc3\xa9 HTTP/1.1"), {400, "Bad characters in request head"}},
    {"leading empty line", "\r\n" + withHost("GET / HTTP/1.1"), {400, "Empty request"}},
    {"nothing but the end", "\r\n\r\n", {400, "Empty request"}},
    {"bare LF", "GET / HTTP/1.1\nX: y\r\nHost: h\r\n\r\n", {400, "Bare CR or LF"}},
    {"bare CR", "GET / HTTP/1.1\rX: y\r\nHost: h\r\n\r\n", {400, "Bare CR or LF"}},
    {"two spaces", withHost("GET  / HTTP/1.1"), {400, "Bad request line"}},
    {"two pieces", withHost("GET /"), {400, "Bad request line"}},
    {"lower-case method", withHost("get / HTTP/1.1"), {400, "Bad method"}},
    {"hyphen in method", withHost("GE-T / HTTP/1.1"), {400, "Bad method"}},
    {"11-letter method", withHost("ABCDEFGHIJK / HTTP/1.1"), {400, "Bad method"}},
    {"HTTP/1.2", withHost("GET / HTTP/1.2"), {400, "Unsupported HTTP version"}},
    {"lower-case version", withHost("GET / http/1.1"), {400, "Unsupported HTTP version"}},
    {"asterisk target", withHost("OPTIONS * HTTP/1.1"), {400, "Bad request target"}},
    {"absolute target", withHost("GET http://hub/ HTTP/1.1"), {400, "Bad request target"}},
    {"2049-character target", withHost("GET /" + std::string(2048, 'a') + " HTTP/1.1"),
     {400, "Bad request target"}},
    {"folded header", withHost("GET / HTTP/1.1", "A: b\r\n c\r\n"), {400, "Folded headers not allowed"}},
    {"tab-folded header", withHost("GET / HTTP/1.1", "A: b\r\n\tc\r\n"),
     {400, "Folded headers not allowed"}},
    {"no colon", withHost("GET / HTTP/1.1", "A\r\n"), {400, "Header without colon"}},
    {"space before colon", withHost("GET / HTTP/1.1", "A : b\r\n"), {400, "Bad header name"}},
    {"empty name", withHost("GET / HTTP/1.1", ": b\r\n"), {400, "Bad header name"}},
    {"65 headers", withHost("GET / HTTP/1.1", [] {
       // Sixty-four X- headers plus Host make 65, one more than the 64 that
       // AcceptsTheLimitsThemselves passes.
       std::string h;
       for (int i = 0; i < 64; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
       return h;
     }()),
     {431, "Too many headers"}},
    {"transfer-encoding identity", withHost("GET / HTTP/1.1", "Transfer-Encoding: identity\r\n"),
     {400, "Transfer-Encoding not supported, send Content-Length"}},
    {"two equal lengths", withHost("POST / HTTP/1.1", "Content-Length: 1\r\nContent-Length: 1\r\n"),
     {400, "Duplicate Content-Length"}},
    {"negative length", withHost("POST / HTTP/1.1", "Content-Length: -1\r\n"), {400, "Bad Content-Length"}},
    {"signed length", withHost("POST / HTTP/1.1", "Content-Length: +5\r\n"), {400, "Bad Content-Length"}},
    {"empty length", withHost("POST / HTTP/1.1", "Content-Length:\r\n"), {400, "Bad Content-Length"}},
    {"65537 bytes", withHost("POST / HTTP/1.1", "Content-Length: 65537\r\n"), {413, "Body too large"}},
    {"ten digits", withHost("POST / HTTP/1.1", "Content-Length: 0000000001\r\n"), {413, "Body too large"}},
    {"huge length", withHost("POST / HTTP/1.1", "Content-Length: 99999999999999999999999\r\n"),
     {413, "Body too large"}},
    {"two hosts", withHost("GET / HTTP/1.1", "Host: other\r\n"), {400, "Duplicate Host"}},
    {"HTTP/1.1 without host", "GET / HTTP/1.1\r\n\r\n", {400, "Missing Host"}},
    {"bad escape", withHost("GET /v1/%ZZ HTTP/1.1"), {400, "Bad path"}},
    {"short escape", withHost("GET /v1/%2 HTTP/1.1"), {400, "Bad path"}},
    {"escaped NUL", withHost("GET /a%00b HTTP/1.1"), {400, "Bad path"}},
    {"escaped invalid UTF-8", withHost("GET /a%ff HTTP/1.1"), {400, "Bad path"}},
};

// The 2049-character target is "/" plus 2048 letters. "0000000001" is refused as too large though
// its value is 1, so the digit count decides. A second Content-Length equal to the first is still
// a duplicate.
TEST(HTTPParserTest, RefusesOddRequestsWithTheirStatusAndMessage) {
  for (const auto& c : kRefusals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureOf(parse(c.raw)), c.want);
  }
}

// A repeated query key keeps its last value (a=2), and a key without = gets an empty value. Only
// the first = splits (x=b=c), and + and %21 decode to a space and !. An empty pair is skipped, a
// bad escape empties a value (bad) or drops a key (%ZZ=gone). The path is percent-decoded too.
// Header names match in any case, and values lose surrounding spaces.
TEST(HTTPParserTest, ParsesAHeadIntoItsParts) {
  const auto step = parse(
      "POST /v1/a%20b?a=1&a=2&flag&x=b=c&q=x+y%21&&bad=%ZZ&%ZZ=gone HTTP/1.1\r\n"
      "Host: hub:8095\r\nX-Thing:   v  \r\nAuthorization: Bearer abc\r\nContent-Length: 2\r\n\r\nhi");
  const auto* complete = std::get_if<HTTPParser::Complete>(&step);
  ASSERT_NE(complete, nullptr) << failureOf(step).message;
  const HTTPRequestHead& head = complete->head;
  EXPECT_EQ(head.method, "POST");
  EXPECT_EQ(head.path, "/v1/a b");
  EXPECT_EQ(head.query, (std::map<std::string, std::string>{
                            {"a", "2"}, {"flag", ""}, {"x", "b=c"}, {"q", "x y!"}, {"bad", ""}}));
  EXPECT_EQ(head.header("X-THING"), "v");
  EXPECT_EQ(head.bearerToken(), "abc");
  EXPECT_EQ(head.contentLength, 2);
  EXPECT_EQ(complete->body, "hi");
  EXPECT_EQ(head.segments(), (std::vector<std::string>{"v1", "a b"}));
}

TEST(HTTPParserTest, AcceptsTheLimitsThemselves) {
  std::string headers;
  // 63 X- headers plus Host make exactly 64.
  for (int i = 0; i < 63; ++i) headers += "X-" + std::to_string(i) + ": v\r\n";
  const struct {
    const char* name;
    std::string raw;
  } kAccepted[] = {
      {"64 headers", withHost("GET / HTTP/1.1", headers)},
      {"2048-character target", withHost("GET /" + std::string(2047, 'a') + " HTTP/1.1")},
      {"HTTP/1.0 without host", "GET / HTTP/1.0\r\n\r\n"},
      {"10-letter method", withHost("ABCDEFGHIJ / HTTP/1.1")},
      {"65536 bytes", withHost("POST / HTTP/1.1", "Content-Length: 65536\r\n") + std::string(65536, 'b')},
  };
  for (const auto& c : kAccepted) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(std::holds_alternative<HTTPParser::Complete>(parse(c.raw))) << failureOf(parse(c.raw)).message;
  }
}

TEST(HTTPParserTest, HeadSizeLimitFallsBetween16384And16385) {
  // Builds a head with exactly offset bytes before the final CRLFCRLF, then those four bytes;
  // offset must be at least the fixed prefix's 28 bytes.
  auto headEndingAt = [](std::size_t offset) {
    std::string head = "GET / HTTP/1.1\r\nHost: h\r\nX: ";
    head += std::string(offset - head.size(), 'a');
    return head + "\r\n\r\n";
  };
  // The limit counts bytes before the terminating CRLFCRLF: 16384 passes and 16385 fails with 431,
  // even though the terminator follows.
  EXPECT_TRUE(std::holds_alternative<HTTPParser::Complete>(parse(headEndingAt(16384))));
  EXPECT_EQ(failureOf(parse(headEndingAt(16385))), (Failure{431, "Headers too large"}));

  HTTPParser full;
  // Without a terminator, 16384 buffered bytes still wait for more, and one more byte fails.
  EXPECT_EQ(full.feed(std::string(16384, 'a')), Step(HTTPParser::NeedMore{}));
  EXPECT_EQ(full.feed("a"), Step(Failure{431, "Headers too large"}));
  // Lines ending in a lone LF never end the head.
  HTTPParser lf;
  std::string lfHead = "GET / HTTP/1.1\nHost: h\n\n";
  EXPECT_EQ(lf.feed(lfHead), Step(HTTPParser::NeedMore{}));
  // 24 LF-ended bytes plus 16384 exceed the limit, so the parser fails instead of waiting for a
  // CRLFCRLF that lines ending in LF never supply.
  EXPECT_EQ(lf.feed(std::string(16384, 'x')), Step(Failure{431, "Headers too large"}));

  // The limit does not depend on how the bytes arrive: a head whose blank
  // line is cut by the chunking passes as it does in one piece.
  for (std::size_t end : {16381u, 16382u, 16383u, 16384u}) {
    const std::string raw = headEndingAt(end);
    // raw is end + 4 bytes long, so cuts from end + 1 to end + 3 split the terminator itself. The
    // parser must not count its first bytes against the limit while it waits for the rest.
    for (std::size_t cut = end + 1; cut < raw.size(); ++cut) {
      SCOPED_TRACE(std::to_string(end) + " cut at " + std::to_string(cut));
      EXPECT_TRUE(std::holds_alternative<HTTPParser::Complete>(parseInPieces(raw, {cut})));
    }
  }
}

TEST(HTTPParserTest, ReportsTheHeadOnceBeforeTheBody) {
  HTTPParser parser;
  const std::string raw = withHost("POST /x HTTP/1.1", "Content-Length: 3\r\n");
  // Feeding the head with two of the three body bytes yields the Head first; those body bytes stay
  // buffered.
  const auto head = parser.feed(raw + "ab");
  ASSERT_TRUE(std::holds_alternative<HTTPParser::Head>(head));
  EXPECT_EQ(std::get<HTTPParser::Head>(head).head.contentLength, 3);
  EXPECT_EQ(parser.feed({}), Step(HTTPParser::NeedMore{}));
  // endOfInput reports the missing byte here, yet the parser still takes more input afterwards,
  // and bytes past Content-Length are dropped.
  EXPECT_EQ(parser.endOfInput(), Step(Failure{400, "Incomplete request"}));
  const auto complete = parser.feed("cEXTRA");
  ASSERT_TRUE(std::holds_alternative<HTTPParser::Complete>(complete));
  EXPECT_EQ(std::get<HTTPParser::Complete>(complete).body, "abc");  // No pipelining.

  HTTPParser empty;
  // With no Content-Length, a GET completes with an empty body on the next, empty feed.
  ASSERT_TRUE(std::holds_alternative<HTTPParser::Head>(empty.feed(withHost("GET / HTTP/1.1"))));
  const auto done = empty.feed({});
  ASSERT_TRUE(std::holds_alternative<HTTPParser::Complete>(done));
  EXPECT_EQ(std::get<HTTPParser::Complete>(done).body, "");
}

TEST(HTTPParserTest, EndOfInputIsSilentOnlyWhenNothingArrived) {
  // Only a parser that received nothing gives nullopt, so a connection closed before any byte
  // arrives is not an error.
  EXPECT_EQ(HTTPParser().endOfInput(), std::nullopt);
  HTTPParser partial;
  partial.feed("GET / HT");
  EXPECT_EQ(partial.endOfInput(), Step(Failure{400, "Incomplete request"}));
}

// Every split of a request gives the answer one block gives.
TEST(HTTPParserTest, AnySplitGivesTheSameResult) {
  // Besides the refusals, the list holds a full request with a body, a plain GET, a bad request
  // line, a duplicate Host, and a body over the limit that fails on its head alone.
  std::vector<std::string> requests = {
      withHost("POST /v1/cameras?x=1 HTTP/1.1", "Content-Length: 5\r\n") + "hello",
      withHost("GET / HTTP/1.1"),
      withHost("GET  / HTTP/1.1"),
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      withHost("POST / HTTP/1.1", "Content-Length: 70000\r\n"),
  };
  for (const auto& c : kRefusals) requests.push_back(c.raw);
  // A fixed seed makes the 20 random splits per request repeat on every run, each byte boundary
  // being cut with chance 1 in 7; a split at every byte is tried too.
  std::mt19937 random(7);
  for (const auto& raw : requests) {
    SCOPED_TRACE(raw.substr(0, 40));
    const Step whole = parse(raw);
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < raw.size(); ++i) everyByte.push_back(i);
    EXPECT_EQ(parseInPieces(raw, everyByte), whole);
    for (int round = 0; round < 20; ++round) {
      std::vector<std::size_t> cuts;
      for (std::size_t i = 1; i < raw.size(); ++i) {
        if (random() % 7 == 0) cuts.push_back(i);
      }
      EXPECT_EQ(parseInPieces(raw, cuts), whole);
    }
  }
}

TEST(HTTPParserTest, ReadsBearerTokens) {
  const struct {
    const char* value;
    std::optional<std::string> token;
  } kCases[] = {
      {"Bearer abc", "abc"}, {"bearer abc", "abc"}, {"Basic abc", std::nullopt},
      {"Bearer", std::nullopt}, {"Bearer  abc", "abc"}, {"Bearer abc def", "abc def"},
  };
  // The scheme matches in any case, spaces after it are skipped, and the rest of the value, spaces
  // included, is the token. A bare scheme, another scheme or no Authorization header gives none.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    HTTPRequestHead head;
    head.headers = {{"authorization", c.value}};
    EXPECT_EQ(head.bearerToken(), c.token);
  }
  EXPECT_EQ(HTTPRequestHead().bearerToken(), std::nullopt);
}

TEST(HTTPResponseTest, SerializesWithFixedHeaders) {
  // Error bodies are JSON, here {"error":"Bad JSON"} with Content-Length 20. A 204 goes out with
  // no body, Content-Length or Content-Type, and an unknown status gets the reason "Status". A
  // response's own cache-control header replaces the default no-store and keeps the case it was
  // given.
  EXPECT_EQ(HTTPResponse::error(400, "Bad JSON").serialized(),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 20\r\n"
            "Connection: close\r\nCache-Control: no-store\r\n\r\n{\"error\":\"Bad JSON\"}");
  EXPECT_EQ((HTTPResponse{204, {}, "ignored"}).serialized(),
            "HTTP/1.1 204 No Content\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n");
  EXPECT_EQ((HTTPResponse{418, {}, ""}).serialized().substr(0, 22), "HTTP/1.1 418 Status\r\nC");
  // A response that says how it may be kept is sent with that rule alone.
  EXPECT_EQ((HTTPResponse{200, {{"cache-control", "no-cache"}}, "x"}).serialized(),
            "HTTP/1.1 200 OK\r\ncache-control: no-cache\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx");
  // Bad UTF-8 in a message is replaced, never an exception or "{}".
  EXPECT_EQ(HTTPResponse::error(500, "bad \xff byte").body, "{\"error\":\"bad \xef\xbf\xbd byte\"}");
}

}  // namespace
}  // namespace tolly
