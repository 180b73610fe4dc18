/*
 * Checks how a filter picks the level for a target: the longest directive that is a prefix of the
 * target decides, and the default level applies when none matches.
 */
#include "korvalen-base/log/filter.hpp"

#include <gtest/gtest.h>

namespace {

using korvalen_base::log::Filter;
using korvalen_base::log::Level;

TEST(Filter, DefaultIsInfoForEveryTarget) {
  const Filter filter;
  EXPECT_EQ(filter.level_for("korvalen::router"), Level::Info);
  EXPECT_EQ(filter.level_for(""), Level::Info);
  EXPECT_TRUE(filter.directives().empty());
}

TEST(Filter, LongestMatchingPrefixWins) {
  Filter filter;
  filter.add_directive("korvalen::tunnel", Level::Debug);
  filter.add_directive("korvalen::tunnel::pool", Level::Off);
  // The broadest prefix is added last, so the cases below fail if insertion order rather than
  // length decided.
  filter.add_directive("korvalen", Level::Warn);

  const struct {
    const char* target;
    Level expected;
  } cases[] = {
      {"korvalen::tunnel", Level::Debug},
      {"korvalen::tunnel::transit", Level::Debug},
      {"korvalen::tunnel::pool", Level::Off},
      {"korvalen::tunnel::pool::build", Level::Off},
      {"korvalen::ntcp2", Level::Warn},
      {"korvalen", Level::Warn},
      {"korva", Level::Info},
      {"other", Level::Info},
  };
  // "korva" gets the default because the directive "korvalen" is longer than it and so cannot be
  // its prefix.
  for (const auto& c : cases) EXPECT_EQ(filter.level_for(c.target), c.expected) << c.target;
}

TEST(Filter, EmptyTargetMatchesEverythingAndLaterDuplicateReplaces) {
  Filter filter;
  filter.add_directive("", Level::Debug);
  filter.add_directive("korvalen::sam", Level::Trace);
  filter.add_directive("korvalen::sam", Level::Error);
  EXPECT_EQ(filter.level_for("anything"), Level::Debug);
  EXPECT_EQ(filter.level_for("korvalen::sam"), Level::Error);
  // Three additions leave two directives, since the second "korvalen::sam" overwrote the first.
  EXPECT_EQ(filter.directives().size(), 2u);
}

}  // namespace
