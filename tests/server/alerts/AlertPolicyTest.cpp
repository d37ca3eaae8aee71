/*
 * Unit tests of AlertPolicy on its own, fed plain second counts with no clock, store or senders.
 * Each test adds cameras, feeds watch states and cry starts or changes, and calls tick at chosen
 * times to see which alerts come out. The tests cover camera-down once per unwatched stretch, the
 * voice-to-cry upgrade and reminders, silent expiry, stall re-arming, the order of one tick's
 * alerts, and unknown or removed cameras being ignored.
 */
#include "server/alerts/AlertPolicy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolly {
namespace {

const UUID kNursery = *UUID::parse("00000001-0000-4000-8000-000000000000");
const UUID kBedroom = *UUID::parse("00000002-0000-4000-8000-000000000000");
const UUID kUnknown = *UUID::parse("00000009-0000-4000-8000-000000000000");

// Flattens each alert into "camera: title / body" so a whole tick's output can be compared as one
// vector.
std::vector<std::string> bodies(const std::vector<Alert>& alerts) {
  std::vector<std::string> out;
  for (const auto& a : alerts) out.push_back(a.cameraName + ": " + a.title + " / " + a.body);
  return out;
}

TEST(AlertPolicyTest, ACameraThatIsNeverWatchedIsReportedDownOncePerStretch) {
  AlertPolicy p;
  p.cameraAdded(kNursery, "Nursery", 0);
  // A camera added at 0 counts as unwatched from 0, so it is quiet at 299 and reported at 300.
  EXPECT_TRUE(p.tick(299).empty());
  // An unwatched report at 200 does not restart the stretch; it supplies the last error that
  // appears in the body.
  EXPECT_TRUE(p.watchState(kNursery, false, "Camera did not answer", false, 200).empty());
  const auto down = p.tick(300);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].kind, Alert::Kind::cameraDown);
  EXPECT_EQ(down[0].title, "Nursery is not being watched");
  EXPECT_EQ(down[0].body,
            "No picture or sound for 5 minutes. Last error: Camera did not answer. Tolly Mac keeps "
            "trying.");
  EXPECT_EQ(down[0].at, 300);
  // Once reported, the same stretch stays quiet however long it lasts.
  EXPECT_TRUE(p.tick(301).empty());
  EXPECT_TRUE(p.tick(10'000).empty());

  // Live re-arms it; the next unwatched stretch is counted from its start.
  p.watchState(kNursery, true, std::nullopt, false, 400);
  p.watchState(kNursery, false, std::nullopt, false, 500);
  EXPECT_TRUE(p.tick(799).empty());
  EXPECT_EQ(p.tick(800).size(), 1u);

  // Re-adding a known camera renames it and keeps its stretch.
  p.cameraAdded(kBedroom, "Bedroom", 0);
  p.watchState(kBedroom, true, std::nullopt, false, 1);
  // Re-added at 900 under a new name, Bedroom keeps its watched state from 1, so the tick at 2000
  // reports nothing.
  p.cameraAdded(kBedroom, "Bedroom 2", 900);
  EXPECT_TRUE(p.tick(2000).empty());
}

TEST(AlertPolicyTest, TalkingThatTurnsIntoCryingIsUpgradedAndReminded) {
  AlertPolicy p;
  p.cameraAdded(kNursery, "Nursery", 0);
  const auto first = p.cryStarted(kNursery, EpisodeCause::voice, 10);
  ASSERT_EQ(first.size(), 1u);
  // A voice start still raises a cry-kind alert, but with the talking body and the voice cause.
  EXPECT_EQ(first[0], (Alert{Alert::Kind::cry, kNursery, "Nursery", "Nursery", "Baby is talking.",
                             10, EpisodeCause::voice}));
  EXPECT_EQ(p.episodeCause(kNursery), EpisodeCause::voice);
  EXPECT_TRUE(p.cryStarted(kNursery, EpisodeCause::cry, 20).empty());
  EXPECT_EQ(p.episodeCause(kNursery), EpisodeCause::cry);
  EXPECT_TRUE(p.cryStarted(kNursery, EpisodeCause::voice, 25).empty());  // Never downgraded.
  EXPECT_EQ(p.episodeCause(kNursery), EpisodeCause::cry);

  // The reminder is due 120 s after the start at 10, so it comes at 130 and not at 129.
  p.watchState(kNursery, true, std::nullopt, false, 5);
  EXPECT_TRUE(p.tick(129).empty());
  const auto still = p.tick(130);
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(still[0].kind, Alert::Kind::stillCrying);
  EXPECT_EQ(still[0].body, "Still crying.");
  EXPECT_EQ(still[0].cause, EpisodeCause::cry);

  // Ended: no more reminders, and the next cry is a new alert.
  p.cryChanged(kNursery, false, EpisodeCause::cry, 140);
  EXPECT_FALSE(p.episodeCause(kNursery));
  EXPECT_TRUE(p.tick(400).empty());
  EXPECT_EQ(p.cryStarted(kNursery, EpisodeCause::cry, 410).size(), 1u);
}

TEST(AlertPolicyTest, AnEpisodeNotHeardForLongerThanAReminderEndsSilently) {
  AlertPolicy p;
  p.cameraAdded(kNursery, "Nursery", 0);
  p.watchState(kNursery, true, std::nullopt, false, 0);
  p.cryStarted(kNursery, EpisodeCause::cry, 0);
  p.cryStarted(kNursery, EpisodeCause::cry, 100);  // Still going at 100.
  // The reminder at 120 counts from the start at 0.
  EXPECT_EQ(p.tick(120).size(), 1u);               // Heard 20 s ago: reminded.
  // Last heard at 100; at the next reminder time (240) that is 140 s ago.
  EXPECT_TRUE(p.tick(240).empty());
  EXPECT_FALSE(p.episodeCause(kNursery));
  const auto again = p.cryStarted(kNursery, EpisodeCause::cry, 250);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].kind, Alert::Kind::cry);
}

TEST(AlertPolicyTest, AStallIsReportedOnceUntilALiveUnstalledReportRearmsIt) {
  AlertPolicy p;
  p.cameraAdded(kNursery, "Nursery", 0);
  const auto stalled = p.watchState(kNursery, true, std::nullopt, true, 5);
  ASSERT_EQ(stalled.size(), 1u);
  EXPECT_EQ(stalled[0].title, "Cry detection stopped on Nursery");
  EXPECT_EQ(stalled[0].body, "Tolly Mac is restarting it. Check on the baby if you are unsure.");
  EXPECT_TRUE(p.watchState(kNursery, true, std::nullopt, true, 6).empty());
  EXPECT_TRUE(p.watchState(kNursery, false, std::nullopt, false, 7).empty());  // Does not re-arm.
  EXPECT_TRUE(p.watchState(kNursery, true, std::nullopt, true, 8).empty());
  p.watchState(kNursery, true, std::nullopt, false, 9);
  EXPECT_EQ(p.watchState(kNursery, true, std::nullopt, true, 10).size(), 1u);
}

// No camera is ever watched, so at 320 both have been unwatched for 300 s. Bedroom's reminder is
// due at 200 + 120 = 320 and Nursery's at 190 + 120 = 310. The alerts come out grouped by camera
// name, Bedroom first, and the down bodies have no "Last error" because none was reported.
TEST(AlertPolicyTest, OneTicksAlertsComeOutByCameraNameAndUnknownCamerasAreIgnored) {
  AlertPolicy p;
  p.cameraAdded(kNursery, "Nursery", 0);
  p.cameraAdded(kBedroom, "Bedroom", 0);
  p.cryStarted(kNursery, EpisodeCause::voice, 190);
  p.cryStarted(kNursery, EpisodeCause::voice, 300);
  p.cryStarted(kBedroom, EpisodeCause::cry, 200);
  p.cryStarted(kBedroom, EpisodeCause::cry, 300);
  // Bedroom: still crying, then down. Nursery: still talking, then down.
  EXPECT_EQ(bodies(p.tick(320)),
            (std::vector<std::string>{
                "Bedroom: Bedroom / Still crying.",
                "Bedroom: Bedroom is not being watched / No picture or sound for 5 minutes. Tolly "
                "Mac keeps trying.",
                "Nursery: Nursery / Still talking.",
                "Nursery: Nursery is not being watched / No picture or sound for 5 minutes. Tolly "
                "Mac keeps trying.",
            }));

  // Neither a cry nor a stall from an unknown camera raises anything.
  EXPECT_TRUE(p.cryStarted(kUnknown, EpisodeCause::cry, 1).empty());
  EXPECT_TRUE(p.watchState(kUnknown, true, std::nullopt, true, 1).empty());
  // After removal, Nursery is treated like an unknown camera and only Bedroom remains.
  p.cameraRemoved(kNursery);
  EXPECT_TRUE(p.cryStarted(kNursery, EpisodeCause::cry, 400).empty());
  EXPECT_EQ(p.cams().size(), 1u);
}

}  // namespace
}  // namespace tolly
