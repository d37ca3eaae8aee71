// libFuzzer target for the phone API's request parser: any bytes, fed in one
// block and again in pieces cut where the input itself says, must give the
// same answer, stay within the parser's limits and never crash. Built and
// run by scripts/fuzz-http.

#include "server/http/HTTPParser.h"
#include "server/http/HostPolicy.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace {

using tolly::HTTPParser;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

HTTPParser::Step run(std::string_view input, const std::vector<std::size_t>& cuts,
                     const tolly::HostPolicy& policy) {
  HTTPParser parser;
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(input.size());
  for (std::size_t end : ends) {
    auto step = parser.feed(input.substr(from, end - from));
    from = end;
    if (auto* head = std::get_if<HTTPParser::Head>(&step)) {
      const auto& h = head->head;
      check(!h.method.empty() && h.method.size() <= 10);
      check(h.contentLength >= 0 && h.contentLength <= 65536);
      check(h.headers.size() <= HTTPParser::maxHeaders);
      (void)policy.allows(h.header("host"));
      (void)h.bearerToken();
      (void)h.segments();
      step = parser.feed({});
    }
    if (auto* complete = std::get_if<HTTPParser::Complete>(&step)) {
      check(complete->body.size() == static_cast<std::size_t>(complete->head.contentLength));
      return step;
    }
    if (std::holds_alternative<HTTPParser::Failure>(step)) return step;
  }
  if (auto end = parser.endOfInput()) return *end;
  return HTTPParser::NeedMore{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const tolly::HostPolicy policy(std::set<std::string>{"localhost", "hub.local"});
  const auto whole = run(input, {}, policy);
  // Cut points from the input's own bytes, so the fuzzer explores splits.
  std::vector<std::size_t> cuts;
  std::uint32_t state = 2166136261u;
  for (std::size_t i = 0; i < size; ++i) {
    state = (state ^ data[i]) * 16777619u;
    if (state % 5 == 0) cuts.push_back(i + 1 < size ? i + 1 : size);
  }
  check(run(input, cuts, policy) == whole);
  return 0;
}
