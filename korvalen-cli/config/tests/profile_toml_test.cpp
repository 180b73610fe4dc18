/*
 * Pins down how a Profile becomes TOML text and how that text is read back. The writer's output
 * for a sample profile is compared line by line, then fed to the reader for a round trip. Further
 * cases hand the reader text directly: partial or foreign documents it must accept, values it must
 * refuse, and a time at the integer limit.
 */
#include "korvalen-cli/config/profile_toml.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvalen_cli::config {
namespace {

using korvalen_core::profile::Profile;
using namespace std::chrono_literals;

// The counters run from 1 to 11, so a value stored under the wrong key shows up. Two of the times
// carry a fraction of a second, which the text form drops.
Profile full_profile() {
  Profile p;
  p.last_activity = 1'700'000'000s + 999ms;
  p.last_declined = 1'700'000'100s + 1ns;
  p.last_dial_failure = 1'700'000'200s;
  p.num_accepted = 1;
  p.num_connection = 2;
  p.num_dial_failures = 3;
  p.num_lookup_failures = 4;
  p.num_lookup_no_responses = 5;
  p.num_lookup_successes = 6;
  p.num_rejected = 7;
  p.num_selected = 8;
  p.num_test_failures = 9;
  p.num_test_successes = 10;
  p.num_unaswered = 11;
  return p;
}

TEST(ProfileToml, WritesLinesInFieldOrder) {
  Profile p = full_profile();
  // With these two times unset, their lines must be missing altogether.
  p.last_declined.reset();
  p.last_dial_failure.reset();
  EXPECT_EQ(profile_to_toml(p),
            "last_activity = 1700000000\n"
            "num_accepted = 1\n"
            "num_connection = 2\n"
            "num_dial_failures = 3\n"
            "num_lookup_failures = 4\n"
            "num_lookup_no_responses = 5\n"
            "num_lookup_successes = 6\n"
            "num_rejected = 7\n"
            "num_selected = 8\n"
            "num_test_failures = 9\n"
            "num_test_successes = 10\n"
            "num_unaswered = 11\n");

  const std::string full = profile_to_toml(full_profile());
  // Three times and eleven counters, one line each, make 14.
  EXPECT_EQ(std::count(full.begin(), full.end(), '\n'), 14);
  EXPECT_NE(full.find("last_activity = 1700000000\nlast_declined = 1700000100\nlast_dial_failure = 1700000200\n"),
            std::string::npos);
}

TEST(ProfileToml, RoundTripDropsOnlySubSeconds) {
  const Profile original = full_profile();
  const auto read = profile_from_toml(profile_to_toml(original));
  ASSERT_TRUE(read.has_value());
  // Fractions are cut, not rounded: 1700000000.999 s comes back as 1700000000 s.
  Profile expected = original;
  expected.last_activity = 1'700'000'000s;
  expected.last_declined = 1'700'000'100s;
  EXPECT_EQ(*read, expected);
}

TEST(ProfileToml, ReadsPartialAndForeignDocuments) {
  struct Case {
    std::string text;
    Profile expected;
  };
  Profile only_activity;
  only_activity.last_activity = 42s;
  Profile hex_and_underscores;
  hex_and_underscores.num_accepted = 0xff;
  hex_and_underscores.num_rejected = 1000000;
  hex_and_underscores.num_selected = 5;
  const std::vector<Case> cases = {
      {"", Profile{}},
      {"last_activity = 42\n", only_activity},
      {"num_accepted = 0xff\nnum_rejected = 1_000_000\nnum_selected = 0b101\n", hex_and_underscores},
      // Unknown keys, capitalised names and the correctly spelled word are all ignored.
      {"last_activity = 42\nNum_Accepted = 9\nnum_unanswered = 3\nother = [1, \"x\"]\n[nested]\na = 1\n",
       only_activity},
  };
  for (const auto& c : cases) {
    const auto read = profile_from_toml(c.text);
    ASSERT_TRUE(read.has_value()) << c.text;
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

TEST(ProfileToml, RejectsWrongValues) {
  // A count must be a non-negative TOML integer, so 3.0 and true fail too. 9223372036854775808 is
  // 2^63, one more than a signed 64-bit integer holds.
  const std::vector<std::string> cases = {
      "num_accepted = -1\n",
      "num_accepted = \"3\"\n",
      "num_accepted = 3.0\n",
      "num_accepted = true\n",
      "last_activity = 1979-05-27T07:32:00Z\n",
      "last_declined = 1979-05-27\n",
      "last_dial_failure = 07:32:00\n",
      "num_selected = [1]\n",
      "num_test_failures = 9223372036854775808\n",
      "num_accepted = 1\nnum_accepted = 2\n",
      "this is not toml",
  };
  for (const auto& text : cases) EXPECT_FALSE(profile_from_toml(text).has_value()) << text;
}

TEST(ProfileToml, HugeTimesSaturateInsteadOfOverflowing) {
  // The largest signed 64-bit value, read as seconds. Scaling it to a finer tick could wrap to a
  // negative time, which the check below would catch.
  const auto read = profile_from_toml("last_activity = 9223372036854775807\n");
  ASSERT_TRUE(read.has_value());
  EXPECT_GT(read->last_activity, Profile::Time(0));
}

}  // namespace
}  // namespace korvalen_cli::config
