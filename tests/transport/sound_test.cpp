/*
 * Checks how an event number is turned into a sound name and handed to a player. Numbers count
 * from 1 into a table of pointers to strings, and a RecordingSoundPlayer keeps each name and its
 * flags for comparison. A number outside the table still reaches the player, with an empty name.
 */
#include "transport/sound.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

namespace qvmail {
namespace {

TEST(PlayEventSound, NumbersOutsideTheTablePlayTheEmptyName) {
  std::string first = "first.wav";
  std::string middle = "middle.wav";
  std::string last = "last.wav";
  const std::string* const table[] = {&first, &middle, &last};
  struct Case {
    int32_t number;
    const char* expected;
  };
  const Case cases[] = {
      {1, "first.wav"},   // first row
      {2, "middle.wav"},  // inside
      {3, "last.wav"},    // last row
      {0, ""},            // zero
      {-1, ""},           // negative
      {INT32_MIN, ""},    // most negative
      {4, ""},            // one past the last row
      {INT32_MAX, ""},    // far past
  };
  for (const Case& c : cases) {
    // A fresh player for each case, so exactly one recorded call is expected.
    RecordingSoundPlayer player;
    PlayEventSound(player, table, 3, c.number);
    ASSERT_EQ(player.calls().size(), 1u) << c.number;
    EXPECT_EQ(player.calls()[0].first, c.expected) << c.number;
    EXPECT_EQ(player.calls()[0].second, kEventSoundFlags) << c.number;
  }
}

TEST(PlayEventSound, ReadsThePropertyAtTheMomentOfTheCall) {
  std::string sound = "old.wav";
  // The table points at the string itself, so later assignments to it show in the next call
  // without rebuilding the table.
  const std::string* const table[] = {&sound};
  RecordingSoundPlayer player;
  EXPECT_NE(PlayEventSound(player, table, 1, 1), 0);
  sound = "new.wav";
  PlayEventSound(player, table, 1, 1);
  sound.clear();
  EXPECT_EQ(PlayEventSound(player, table, 1, 1), 0);  // the player's result is passed on
  ASSERT_EQ(player.calls().size(), 3u);
  EXPECT_EQ(player.calls()[0].first, "old.wav");
  EXPECT_EQ(player.calls()[1].first, "new.wav");
  EXPECT_EQ(player.calls()[2].first, "");
}

}  // namespace
}  // namespace qvmail
