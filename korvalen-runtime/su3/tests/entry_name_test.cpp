/*
 * Checks by example which archive names count as safe relative paths and which ones name a
 * directory.
 */
#include <gtest/gtest.h>

#include <string>

#include "korvalen-runtime/su3/entry_name.hpp"

namespace {

using korvalen_runtime::su3::is_safe_relative_path;
using korvalen_runtime::su3::names_directory;

// Two dots are refused only as a whole path component, so a..b passes while a/.. does not, and a
// backslash separates components like a slash. The NUL case gives its length so that the string is
// not cut at the NUL.
TEST(EntryName, SafeRelativePaths) {
  struct Case {
    std::string name;
    bool safe;
  };
  const Case cases[] = {
      {"routerInfo-abc.dat", true},
      {"./routerInfo-abc.dat", true},
      {"dir/routerInfo-abc.dat", true},
      {"routerInfo-a..b.dat", true},
      {"...", true},
      {"", false},
      {"/etc/passwd", false},
      {"\\windows\\x", false},
      {"C:x", false},
      {"..", false},
      {"../x", false},
      {"a/../../x", false},
      {"a/..", false},
      {"a\\..\\x", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_relative_path(c.name), c.safe) << c.name;
}

TEST(EntryName, Directories) {
  EXPECT_TRUE(names_directory("netDb/"));
  EXPECT_TRUE(names_directory("netDb\\"));
  EXPECT_FALSE(names_directory("netDb"));
  EXPECT_FALSE(names_directory(""));
}

}  // namespace
