/*
 * Checks the compiled YAMNet class table against the class map file from the test data.
 * readClassMap skips the header and takes everything after the second comma of each line,
 * stripping a trailing carriage return and surrounding quotes. The test then requires the same
 * count, the same names in the same order, and each named index constant pointing at its expected
 * display name.
 */
#include "core/detection/yamnet/YamnetClasses.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/TestData.h"

namespace tolly {
namespace {

// Parses "index,mid,display_name" lines; the name may be quoted with commas.
std::vector<std::string> readClassMap(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // Header.
  std::vector<std::string> names;
  while (std::getline(in, line)) {
    // The second search starts one past the first comma. So for a line like 3,abc,"Crying,
    // sobbing" the name is everything after the second comma, inner commas included, before the
    // quotes are removed.
    const std::size_t second = line.find(',', line.find(',') + 1);
    std::string name = line.substr(second + 1);
    if (!name.empty() && name.back() == '\r') name.pop_back();
    if (name.size() >= 2 && name.front() == '"') name = name.substr(1, name.size() - 2);
    names.push_back(name);
  }
  return names;
}

TEST(YamnetClassesTest, MatchTheClassMap) {
  const std::vector<std::string> names = readClassMap(test::yamnetClassMapPath());
  ASSERT_EQ(names.size(), static_cast<std::size_t>(YamnetClasses::count));
  for (int i = 0; i < YamnetClasses::count; ++i) EXPECT_EQ(YamnetClasses::names[i], names[i]) << i;

  const struct {
    int index;
    const char* name;
  } named[] = {
      {YamnetClasses::speech, "Speech"},
      {YamnetClasses::shout, "Shout"},
      {YamnetClasses::yell, "Yell"},
      {YamnetClasses::screaming, "Screaming"},
      {YamnetClasses::childrenShouting, "Children shouting"},
      {YamnetClasses::cryingSobbing, "Crying, sobbing"},
      {YamnetClasses::babyCry, "Baby cry, infant cry"},
  };
  for (const auto& n : named) EXPECT_EQ(names[n.index], n.name);
}

}  // namespace
}  // namespace tolly
