#include "core/model/IsoDate.h"
#include "core/model/JsonText.h"

#include <gtest/gtest.h>

namespace tolly {
namespace {

using namespace std::chrono;

TEST(IsoDateTest, WritesUtcWholeSecondsAndReadsItBack) {
  const WallTime t = sys_days(2026y / 12 / 12) + 17h + 36min + 44s + 900ms;
  EXPECT_EQ(isoDate(t), "2026-12-12T17:36:44Z");
  EXPECT_EQ(parseIsoDate("2026-12-12T17:36:44Z"), floor<seconds>(t));
}

TEST(IsoDateTest, ReadsFractionsAndOffsetsRefusesTheRest) {
  const WallTime base = sys_days(2026y / 1 / 2) + 3h + 4min + 5s;
  EXPECT_EQ(parseIsoDate("2026-01-02T03:04:05.5Z"), base + 500ms);
  EXPECT_EQ(parseIsoDate("2026-01-02T05:04:05+02:00"), base);
  for (const char* bad : {"", "2026-01-02", "2026-01-02T03:04:05", "2026-13-02T03:04:05Z",
                          "2026-02-30T03:04:05Z", "2026-01-02T03:04:05Zjunk", "x026-01-02T03:04:05Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseIsoDate(bad));
  }
}

TEST(JsonTextTest, SortedKeysAndBadBytesReplaced) {
  nlohmann::json j = {{"name", std::string("Nurs\xffry")}, {"id", 1}};
  EXPECT_EQ(jsonText(j), "{\"id\":1,\"name\":\"Nurs\xEF\xBF\xBDry\"}");
}

}  // namespace
}  // namespace tolly
