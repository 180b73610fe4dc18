/*
 * Checks the two router file writers against a real temporary directory: names, refused ids,
 * replacement of existing files, and what is left behind after a failure. Each test makes its own
 * TempBase, whose directories must exist beforehand because the writers create none. Results are
 * read back either as raw bytes with read_file and files_below, or through the Config loaders,
 * which shows that the written files can be loaded again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "korvalen-cli/config/config.hpp"
#include "korvalen-cli/storage/atomic_file.hpp"
#include "korvalen-cli/storage/router_files.hpp"
#include "korvalen-base/log/capture.hpp"
#include "temp_base.hpp"

namespace {

namespace fs = std::filesystem;
using korvalen_cli::config::Config;
using korvalen_cli::storage::profile_path;
using korvalen_cli::storage::router_info_path;
using korvalen_cli::storage::write_file_atomically;
using korvalen_cli::storage::write_profile;
using korvalen_cli::storage::write_router_info;
using korvalen_cli::storage::testing::files_below;
using korvalen_cli::storage::testing::read_file;
using korvalen_cli::storage::testing::TempBase;
using korvalen_core::profile::Profile;
using korvalen_base::log::CaptureLogs;

const std::string kId = "Zm9vYmFyYmF6cXV4cXV1eGNvcmdlZ3JhdWx0Z2FycGw~=";
const std::vector<std::uint8_t> kBytes{1, 2, 3, 4, 5};

// The counters get neighbouring but different values, so two fields swapped on the way to disk or
// back would make the comparison fail. Seed 3 gives 3, 4 and 5.
Profile sample_profile(std::uint64_t seed) {
  Profile p;
  p.last_activity = std::chrono::seconds(1'700'000'000 + seed);
  p.last_declined = std::chrono::seconds(1'700'000'100);
  p.num_accepted = seed;
  p.num_connection = seed + 1;
  p.num_unaswered = seed + 2;
  return p;
}

TEST(RouterFiles, RouterInfoFileNames) {
  struct Case {
    std::string id;
    std::string expected;  // relative to the base; empty when refused
  };
  const Case cases[] = {
      {kId, "netDb/rZ/routerInfo-" + kId + ".dat"},
      {"abc", "netDb/ra/routerInfo-abc.dat"},
      {"abc.dat", "netDb/ra/routerInfo-abc.dat"},
      {"-x", "netDb/r-/routerInfo--x.dat"},
      {"", ""},
      {".", ""},
      {"..", ""},
      {"a/../../escape", ""},
      {std::string("a\0b", 3), ""},
  };
  // A fresh base for each case, since "abc" and "abc.dat" lead to the same file and would hide
  // each other's result.
  for (const auto& c : cases) {
    TempBase base;
    auto result = write_router_info(base.path(), c.id, kBytes);
    if (c.expected.empty()) {
      ASSERT_FALSE(result) << c.id;
      EXPECT_EQ(result.error().display(), "Custom error: `invalid router id`") << c.id;
      // A refused id must leave nothing at all, neither in its own directory nor in one reached
      // through "..".
      EXPECT_TRUE(files_below(base.path()).empty()) << c.id;
      continue;
    }
    ASSERT_TRUE(result) << c.id << ": " << result.error().display();
    EXPECT_EQ(files_below(base.path()), std::vector<std::string>{c.expected});
    EXPECT_EQ(read_file(base.path() / c.expected), kBytes);
  }
}

TEST(RouterFiles, MissingDirectoryIsAnIoErrorAndLeavesNothing) {
  TempBase base;
  // The id passes the id check, but its directory "r!" is not among those TempBase prepared, so
  // the error comes from the file system and not from the check.
  auto result = write_router_info(base.path(), "!notinthealphabet", kBytes);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_io());
  fs::remove_all(base.path() / "peerProfiles");
  // The router info has to be there first: without it write_profile would skip the profile and
  // report success, and the missing directory would never be noticed.
  ASSERT_TRUE(write_router_info(base.path(), kId, kBytes));
  auto profile = write_profile(base.path(), kId, Profile{});
  ASSERT_FALSE(profile);
  EXPECT_TRUE(profile.error().is_io());
  EXPECT_EQ(files_below(base.path()), std::vector<std::string>{"netDb/rZ/routerInfo-" + kId + ".dat"});
}

TEST(RouterFiles, RewriteReplacesWholeFileAndLeavesNoTemporaryFiles) {
  TempBase base;
  // The first content is much longer than the second, so writing over the old file without
  // replacing it would leave a tail behind the five new bytes.
  ASSERT_TRUE(write_router_info(base.path(), kId, std::vector<std::uint8_t>(4096, 7)));
  ASSERT_TRUE(write_router_info(base.path(), kId, kBytes));
  EXPECT_EQ(read_file(router_info_path(base.path(), kId)), kBytes);
  ASSERT_TRUE(write_profile(base.path(), kId, sample_profile(900)));
  ASSERT_TRUE(write_profile(base.path(), kId, sample_profile(1)));
  EXPECT_EQ(Config::load_profiles(base.path()).at(0).second, sample_profile(1));
  // One router info and one profile; a temporary file left by any of the four writes would raise
  // the number.
  EXPECT_EQ(files_below(base.path()).size(), 2u);

  struct stat info {};
  ASSERT_EQ(::stat(router_info_path(base.path(), kId).c_str(), &info), 0);
  // The umask can only be read by setting it, so it is set to 0 and put back at once. With a umask
  // of 022 the file must have mode 0644.
  const mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~umask_now);
}

TEST(RouterFiles, ReplacesASymbolicLinkInsteadOfWritingThroughIt) {
  TempBase base;
  const fs::path outside = base.path() / "outside.txt";
  std::ofstream(outside) << "keep";
  // The link sits at the very path the router info takes, so opening that path for writing would
  // change outside.txt.
  fs::create_symlink(outside, router_info_path(base.path(), kId));
  ASSERT_TRUE(write_router_info(base.path(), kId, kBytes));
  EXPECT_EQ(read_file(outside), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
  EXPECT_FALSE(fs::is_symlink(router_info_path(base.path(), kId)));
  EXPECT_EQ(read_file(router_info_path(base.path(), kId)), kBytes);
}

TEST(RouterFiles, FailedWriteLeavesNoTemporaryFile) {
  TempBase base;
  // A directory in the way makes the final rename fail after the bytes were written.
  const fs::path target = base.path() / "netDb" / "rZ" / "in-the-way";
  // The child makes the target a directory that is not empty, which a rename cannot replace by a
  // file.
  fs::create_directories(target / "child");
  auto result = write_file_atomically(target, kBytes);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_io());
  // files_below leaves out directories, so the empty list speaks of files only and the directory
  // in the way does not count.
  EXPECT_EQ(files_below(target.parent_path()), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_directory(target / "child"));
}

TEST(RouterFiles, ProfileNeedsTheRouterInfoFile) {
  TempBase base;
  {
    CaptureLogs logs;
    // The skip is reported as success, so only the empty base and the TRACE line tell it from a
    // real write.
    ASSERT_TRUE(write_profile(base.path(), kId, sample_profile(3)));
    EXPECT_TRUE(files_below(base.path()).empty());
    auto event = logs.find("router info doesn't exist, skipping router profile store");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->level, korvalen_base::log::Level::Trace);
    EXPECT_EQ(event->field("router_id"), kId);
  }
  ASSERT_TRUE(write_router_info(base.path(), kId, kBytes));
  ASSERT_TRUE(write_profile(base.path(), kId, sample_profile(3)));
  EXPECT_TRUE(fs::exists(profile_path(base.path(), kId)));
  // The id is refused before the router info is looked for, so this is an error and not a silent
  // skip.
  EXPECT_FALSE(write_profile(base.path(), "", sample_profile(3)));
}

TEST(RouterFiles, StoredStateReadsBackEqualThroughTheLoaders) {
  TempBase base;
  std::vector<std::pair<std::string, Profile>> stored;
  std::vector<std::vector<std::uint8_t>> infos;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-~";
  for (std::uint64_t i = 0; i < 40; ++i) {
    std::string id = kId;
    // The two characters step differently to spread the files over many directories: i = 10 gives
    // 70 % 64 = 6, so "G", followed by "K". With 40 rounds and 64 characters no id comes twice.
    id[0] = alphabet[(i * 7) % alphabet.size()];
    id[1] = alphabet[i % alphabet.size()];
    // Length and content both depend on i, so no two router infos are equal and a lost or doubled
    // one shows in the comparison.
    std::vector<std::uint8_t> bytes(100 + i, static_cast<std::uint8_t>(i));
    ASSERT_TRUE(write_router_info(base.path(), id, bytes));
    ASSERT_TRUE(write_profile(base.path(), id, sample_profile(i)));
    stored.emplace_back(id, sample_profile(i));
    infos.push_back(std::move(bytes));
  }
  auto loaded_infos = Config::load_router_infos(base.path());
  auto loaded_profiles = Config::load_profiles(base.path());
  // Directory order is not fixed, so both sides are sorted. The loaded router infos come without
  // an id and are ordered by their bytes; the profiles are ordered by id.
  std::sort(infos.begin(), infos.end());
  std::sort(loaded_infos.begin(), loaded_infos.end());
  auto by_id = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::sort(stored.begin(), stored.end(), by_id);
  std::sort(loaded_profiles.begin(), loaded_profiles.end(), by_id);
  EXPECT_EQ(loaded_infos, infos);
  EXPECT_EQ(loaded_profiles, stored);
}

}  // namespace
