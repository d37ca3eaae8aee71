/*
 * Tests WatchList::select, which chooses the cameras to watch from the stored list. It drops
 * repeated ids, keeping the first entry, and caps the list at WatchList::kMaxCameras. Each dropped
 * or refused camera is logged once, not again on each later reconciliation, and logged afresh if
 * its refusal goes away and later returns.
 */
#include "server/watch/WatchList.h"

#include "support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

namespace tolly {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds a distinct, parseable UUID by zero-padding n into the last 12-digit group, so n = 7 ends
// in 000000000007. The result of parse is dereferenced unchecked, so n must fit in 12 digits.
UUID id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "0A1B2C3D-4E5F-4A6B-8C7D-%012d", n);
  return *UUID::parse(text);
}

// The address's last octet is n % 250, so addresses repeat past 250 cameras while ids stay
// distinct.
CameraConfig camera(int n, std::string name = "Camera") {
  return {id(n), std::move(name), "rtsp://10.0.0." + std::to_string(n % 250) + "/live"};
}

std::vector<std::string> messages(const test::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.lines()) out.push_back(line.message);
  return out;
}

TEST(WatchListTest, ARepeatedIdIsWatchedOnceAsItsFirstEntryAndLoggedOnce) {
  test::LogCapture log;
  WatchList list;
  const std::vector<CameraConfig> stored{camera(1, "Nursery"), camera(2), camera(1, "Copy"),
                                         camera(3), camera(1, "Another copy")};
  // The second pass checks that a later reconciliation keeps the same choice and does not log the
  // duplicate again.
  for (int reconciliation = 0; reconciliation < 2; ++reconciliation) {
    const auto watched = list.select(stored);
    ASSERT_EQ(watched.size(), 3u);
    EXPECT_EQ(watched[0], stored[0]);
    EXPECT_EQ(watched[1], stored[1]);
    EXPECT_EQ(watched[2], stored[3]);
  }
  // Id 1 appears three times, yet exactly one message is expected, so the warning is per id, not
  // per extra copy.
  EXPECT_THAT(messages(log), ElementsAre("camera " + id(1).string() +
                                         " appears twice in cameras.json; keeping the first"));
}

TEST(WatchListTest, ThousandsOfCamerasStartSixteenAndTheRestAreRefusedOnce) {
  std::vector<CameraConfig> stored;
  for (int n = 0; n < 5000; ++n) stored.push_back(camera(n));
  test::LogCapture log;
  WatchList list;
  const auto watched = list.select(stored);
  ASSERT_EQ(watched.size(), WatchList::kMaxCameras);
  // The first 16 entries are kept in their stored order, so the last one watched is stored[15].
  EXPECT_EQ(watched.back(), stored[15]);
  const auto refused = messages(log);
  ASSERT_EQ(refused.size(), 5000u - 16u);
  EXPECT_EQ(refused.front(), "camera " + id(16).string() +
                                 " refused: cameras.json lists more than 16 cameras; only the "
                                 "first 16 are watched");
  // 43 is "camera " (7 characters) plus the 36-character UUID text.
  EXPECT_EQ(refused.back().substr(0, 43), "camera " + id(4999).string());

  EXPECT_EQ(list.select(stored).size(), 16u);
  EXPECT_EQ(log.lines().size(), refused.size()) << "a reconciliation logged them again";
  // Selecting only 16 cameras clears the refusals; selecting 17 brings back stored[16]'s refusal,
  // which must be logged once more.
  list.select({stored.begin(), stored.begin() + 16});
  list.select({stored.begin(), stored.begin() + 17});
  EXPECT_EQ(log.lines().size(), refused.size() + 1) << "a refusal that comes back is logged again";
}

}  // namespace
}  // namespace tolly
