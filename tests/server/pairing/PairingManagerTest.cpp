/*
 * Drives PairingManager on a ManualClock, so window lifetimes, start limits and lockouts can be
 * stepped to the exact second. A start opens a window holding a six-digit code, or returns a
 * Refusal. A confirm checks a code against the open window. Wrong codes close the window and lock
 * phones out, while the menu caller is not held back. The fixture makes codes predictable and
 * counts change notifications, so a test can tell a real opening or closing from a repeat or a
 * silent expiry.
 */
#include "server/pairing/PairingManager.h"

#include "core/model/ManualClock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace tolly {
namespace {

using Caller = PairingManager::Caller;
using Result = PairingManager::ConfirmResult;
using Refusal = PairingManager::Refusal;

// A manager on a manual clock whose codes are 000042, 000043, ...
class PairingManagerTest : public ::testing::Test {
protected:
  // The three numbers agree with what the tests below prove: a 120 s lifetime, five wrong codes
  // per lockout and ten starts per minute.
  PairingManagerTest()
      : pairing(clock, 120, 5, 10, [this] {
          // Each new window calls the generator once, so the third window gets "000044"; the
          // digits "42" are padded with four zeros to "000042".
          const std::string digits = std::to_string(42 + made++);
          return std::string(6 - digits.size(), '0') + digits;
        }) {
    pairing.setOnChange([this] { ++changes; });
  }
  // On a refusal this records a failure but returns an empty Window, so the test can go on.
  PairingManager::Window open(Caller caller = Caller::phone) {
    auto result = pairing.start(caller);
    EXPECT_TRUE(std::holds_alternative<PairingManager::Window>(result)) << "start was refused";
    return std::holds_alternative<PairingManager::Window>(result) ? std::get<PairingManager::Window>(result)
                                                                   : PairingManager::Window{};
  }
  // When the start succeeds this opens a window and returns nothing.
  std::optional<Refusal> refusal(Caller caller = Caller::phone) {
    auto result = pairing.start(caller);
    if (auto* r = std::get_if<Refusal>(&result)) return *r;
    return std::nullopt;
  }
  void guessWrong(int times) {
    for (int i = 0; i < times; ++i) EXPECT_EQ(pairing.confirm("999999"), Result::wrongCode);
  }

  // Time starts at 1000, not zero, so no lifetime or lockout check can pass only because the clock
  // reads zero.
  ManualClock clock{1000};
  int made = 0;
  int changes = 0;
  // Members are initialized in declaration order, so the manager must come last: its generator
  // reads made and it holds the clock.
  PairingManager pairing;
};

TEST_F(PairingManagerTest, ARepeatedStartKeepsTheCodeAndItsExpiry) {
  const auto first = open();
  EXPECT_EQ(first.code, "000042");
  EXPECT_EQ(changes, 1);
  clock.advance(10);
  // A repeat returns the same window, with the time left still counted from the first start: 120 −
  // 10 = 110.
  EXPECT_EQ(open(), first);
  EXPECT_EQ(pairing.current()->secondsLeft, 110);
  EXPECT_EQ(changes, 1) << "a repeat is no change";
}

TEST_F(PairingManagerTest, TenStartsWithinAMinuteThenRefusedUntilTheOldestIs60SecondsOld) {
  // The starts fall at 1000 to 1009, and the start at 1010 is the eleventh within a minute.
  for (int i = 0; i < 10; ++i) {
    open();
    pairing.cancel();
    clock.advance(1);
  }
  EXPECT_EQ(refusal(), Refusal{});
  EXPECT_EQ(refusal(Caller::menu), Refusal{}) << "the start limit holds for the menu too";
  // At 1060 the start made at 1000 leaves the window. Refused starts made no code, so this is the
  // eleventh code, "000052".
  clock.advance(50);  // The first start is now 60 s old.
  EXPECT_EQ(open().code, "000052");
}

TEST_F(PairingManagerTest, CodeIsTrimmedAndMustHaveSixCharacters) {
  open();
  EXPECT_EQ(pairing.confirm("12345"), Result::wrongCode);
  EXPECT_EQ(pairing.confirm("0000420"), Result::wrongCode);
  EXPECT_EQ(pairing.confirm("42"), Result::wrongCode) << "leading zeros are part of the code";
  // Blanks around the code are trimmed; success closes the window, which is the second change
  // after the opening.
  EXPECT_EQ(pairing.confirm(" \t000042 "), Result::ok);
  EXPECT_EQ(pairing.confirm("000042"), Result::noWindow) << "a code is good once";
  EXPECT_EQ(changes, 2);
}

TEST_F(PairingManagerTest, FifthWrongCodeClosesTheWindowButTheFourthDoesNot) {
  open();
  guessWrong(4);
  // Four wrong codes leave the window open, and the right code is still accepted.
  EXPECT_EQ(pairing.confirm("000042"), Result::ok);

  open(Caller::menu);
  // The fifth wrong code closes the menu's window, whose code "000043" then finds no window.
  guessWrong(5);
  EXPECT_FALSE(pairing.current());
  EXPECT_EQ(pairing.confirm("000043"), Result::noWindow);
}

TEST_F(PairingManagerTest, ExpiresAfterItsLifetime) {
  open();
  // Half a second left is reported as 1, so secondsLeft rounds up; at exactly 120 s the window is
  // gone.
  clock.advance(119.5);
  EXPECT_EQ(pairing.current()->secondsLeft, 1);
  clock.advance(0.5);
  EXPECT_FALSE(pairing.current());
  const int before = changes;
  EXPECT_EQ(pairing.confirm("000042"), Result::noWindow);
  EXPECT_EQ(changes, before) << "an expired window closes silently";
}

// Guessing phones wait 1, 2, 4 ... minutes, at most an hour, before they may
// open another window; the menu is never held back; a success forgives.
TEST_F(PairingManagerTest, WindowsLostToWrongCodesLockPhonesOutForDoublingTimes) {
  // The wait doubles from 60 s, and 1920 doubled (3840) is capped at 3600.
  const double expected[] = {60, 120, 240, 480, 960, 1920, 3600, 3600};
  for (double wait : expected) {
    SCOPED_TRACE(wait);
    open();
    guessWrong(5);
    // The refusal carries the full wait in seconds, taken at the moment of the lockout.
    ASSERT_EQ(refusal(), (Refusal{Refusal::Reason::lockedOut, static_cast<int>(wait)}));
    clock.advance(wait - 1);
    ASSERT_EQ(refusal()->reason, Refusal::Reason::lockedOut);
    clock.advance(1);
  }
  open(Caller::menu);
  pairing.cancel();
  open();
  guessWrong(5);
  EXPECT_EQ(refusal()->reason, Refusal::Reason::lockedOut);
  open(Caller::menu);
  // A success through the menu lifts the phones' lockout at once: the phone start after it opens
  // with no time passing.
  EXPECT_EQ(pairing.confirm(pairing.current()->code), Result::ok);
  open();
  guessWrong(5);
  EXPECT_EQ(refusal(), (Refusal{Refusal::Reason::lockedOut, 60})) << "a success starts the count again";
}

// Four guesses per window and letting it expire cost as much as five in
// one: wrong codes count across windows until a correct one.
TEST_F(PairingManagerTest, WrongCodesCountAcrossWindowsExpiredOnesToo) {
  // In the first round, four wrong codes plus one after the expiry make five. With no success in
  // between, the second round's lockout doubles to 120 s.
  for (double wait : {60.0, 120.0}) {
    SCOPED_TRACE(wait);
    open();
    guessWrong(4);
    clock.advance(120);
    open();
    guessWrong(1);
    EXPECT_FALSE(pairing.current()) << "the window closes with the lockout";
    EXPECT_EQ(refusal(), (Refusal{Refusal::Reason::lockedOut, static_cast<int>(wait)}));
    EXPECT_TRUE(std::holds_alternative<PairingManager::Window>(pairing.start(Caller::menu)))
        << "someone at the computer may still pair";
    // The menu's window is cancelled so the next round's phone start opens a fresh one.
    pairing.cancel();
    clock.advance(wait);
  }
}

TEST(PairingManagerCodeTest, RandomCodesAreSixDigitsAndVary) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string code = PairingManager::randomCode();
    ASSERT_THAT(code, ::testing::MatchesRegex("[0-9]{6}"));
    seen.insert(code);
  }
  // Among a million codes, 200 draws give about 0.02 expected collisions, so more than 190
  // distinct codes is a loose bound on variety.
  EXPECT_GT(seen.size(), 190u);
}

// Absent input gives an empty name, and input with nothing visible gives the fallback name. Angle
// brackets, quotes and ampersands are dropped, and the result is cut to forty characters.
TEST(PairingManagerNameTest, DeviceNamesAreCleaned) {
  const struct {
    std::optional<std::string> in;
    std::string want;
  } cases[] = {
      {std::nullopt, ""},
      {std::string(" \t\x01\x7f\n  "), "An iPhone"},
      {std::string(50, 'x'), std::string(40, 'x')},
      {std::string("<Ann's \"phone\" & pad>"), "Ann's phone  pad"},
      {std::string("  Lea\u200b\u0085's phone\r\n"), "Lea's phone"},
      // Nothing visible is no name.
      {std::string("\u3164"), "An iPhone"},
      {std::string("\u2800 \u2800"), "An iPhone"},
      {std::string("\uFE0F"), "An iPhone"},
      // Emoji sequences keep their joiners.
      {std::string("\U0001F469\u200D\U0001F467 Ann"), "\U0001F469\u200D\U0001F467 Ann"},
      // Forty flags, each two code points, are cut between flags.
      {[] { std::string s; for (int i = 0; i < 45; ++i) s += "\U0001F1E9\U0001F1EA"; return s; }(),
       [] { std::string s; for (int i = 0; i < 40; ++i) s += "\U0001F1E9\U0001F1EA"; return s; }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.value_or("(absent)"));
    EXPECT_EQ(PairingManager::sanitizeDeviceName(c.in), c.want);
  }
}

}  // namespace
}  // namespace tolly
