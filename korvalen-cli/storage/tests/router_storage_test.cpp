/*
 * Tests RouterStorage at two levels. Some tests call the static write_entries directly, to see
 * which files and log lines one batch gives. The others go through save, forget and abandon with a
 * spawner that only collects the jobs, so the test decides when the queue is drained and can look
 * at the state in between without timing. The last test runs the jobs on real threads. CaptureLogs
 * is the only view of failures, since save and forget return nothing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "korvalen-cli/config/config.hpp"
#include "korvalen-cli/storage/router_files.hpp"
#include "korvalen-cli/storage/router_storage.hpp"
#include "korvalen-base/log/capture.hpp"
#include "korvalen-runtime/runtime/gzip.hpp"
#include "temp_base.hpp"

namespace {

namespace fs = std::filesystem;
using korvalen_cli::config::Config;
using korvalen_cli::storage::profile_path;
using korvalen_cli::storage::router_info_path;
using korvalen_cli::storage::RouterStorage;
using korvalen_cli::storage::StorageEntry;
using korvalen_cli::storage::testing::files_below;
using korvalen_cli::storage::testing::read_file;
using korvalen_cli::storage::testing::TempBase;
using korvalen_core::profile::Profile;
using korvalen_base::log::CaptureLogs;

const std::string kA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string kB = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB=";
const std::vector<std::uint8_t> kInfo{'r', 'i'};

// Entries carry their router info compressed, and write_entries inflates it before writing, so
// files are compared with the plain bytes.
std::vector<std::uint8_t> gzip(const std::vector<std::uint8_t>& bytes) {
  return *korvalen_runtime::runtime::gzip_compress(bytes);
}

// Different n give different profiles, which lets a test tell which of several writes for one
// router came last.
Profile counted(std::uint64_t n) {
  Profile p;
  p.last_activity = std::chrono::seconds(1'000 + n);
  p.num_accepted = n;
  return p;
}

StorageEntry entry(std::string id, std::optional<std::vector<std::uint8_t>> info, Profile profile) {
  return StorageEntry{std::move(id), std::move(info), profile};
}

TEST(RouterStorage, WritesEachEntryAsTheRouterHandedIt) {
  struct Case {
    const char* what;
    bool older_info_file;
    std::optional<std::vector<std::uint8_t>> router_info;
    bool expect_info_file;
    bool expect_profile_file;
    const char* expected_warning;  // or nullptr
  };
  const Case cases[] = {
      {"profile only, info stored earlier", true, std::nullopt, true, true, nullptr},
      {"profile only, no info", false, std::nullopt, false, false, nullptr},
      {"new info and profile in one pass", false, gzip(kInfo), true, true, nullptr},
      {"bad gzip, no older info", false, kInfo, false, false, "failed to decompress router info"},
      {"bad gzip, older info", true, kInfo, true, true, "failed to decompress router info"},
  };
  for (const auto& c : cases) {
    TempBase base;
    const std::vector<std::uint8_t> older{'o', 'l', 'd'};
    if (c.older_info_file) {
      ASSERT_TRUE(korvalen_cli::storage::write_router_info(base.path(), kA, older));
    }
    // Capturing starts after the older file is in place, so only the batch itself is judged.
    CaptureLogs logs;
    std::vector<StorageEntry> entries;
    entries.push_back(entry(kA, c.router_info, counted(5)));
    RouterStorage::write_entries(std::move(entries), base.path());

    EXPECT_EQ(fs::exists(router_info_path(base.path(), kA)), c.expect_info_file) << c.what;
    // Bad gzip loses only the router info. The profile step still runs and depends on the file on
    // disk, so with an older info the profile is written and without one it is skipped.
    EXPECT_EQ(fs::exists(profile_path(base.path(), kA)), c.expect_profile_file) << c.what;
    // Only for entries with valid gzip: in the other cases the file is absent or still holds the
    // older bytes.
    if (c.router_info && c.expected_warning == nullptr) {
      EXPECT_EQ(read_file(router_info_path(base.path(), kA)), kInfo) << c.what;
    }
    if (c.expected_warning != nullptr) {
      auto event = logs.find(c.expected_warning);
      ASSERT_TRUE(event) << c.what;
      EXPECT_EQ(event->target, "korvalen::router-storage");
      EXPECT_EQ(event->field("router_id"), kA);
    } else {
      for (const auto& e : logs.events()) {
        EXPECT_NE(e.level, korvalen_base::log::Level::Warn) << c.what << e.message;
      }
    }
  }
}

TEST(RouterStorage, FailuresAreLoggedAndTheBatchGoesOn) {
  TempBase base;
  CaptureLogs logs;
  std::vector<StorageEntry> entries;
  // The empty id inflates well and is then refused by both writers, so it counts once as a router
  // info failure and once as a profile failure.
  entries.push_back(entry("", gzip(kInfo), counted(1)));
  // This id is usable but has no directory. Its router info fails, and the profile is then skipped
  // as a success because there is no info file.
  entries.push_back(entry("!missing-directory", gzip(kInfo), counted(2)));
  entries.push_back(entry(kB, gzip(kInfo), counted(3)));
  RouterStorage::write_entries(std::move(entries), base.path());

  // One line for the batch, with the count and the first failure.
  EXPECT_EQ(logs.count("failed to store router info to disk"), 1u);
  auto first = logs.find("failed to store router info to disk");
  ASSERT_TRUE(first);
  // The empty id and the missing directory make two; the fields below belong to the empty id,
  // which failed first.
  EXPECT_EQ(first->field("count"), "2");
  EXPECT_EQ(first->field("router_id"), "");
  EXPECT_EQ(first->field("error"), "Custom(\"invalid router id\")");
  auto profile_warning = logs.find("failed to store router profile to disk");
  ASSERT_TRUE(profile_warning);
  EXPECT_EQ(profile_warning->field("error"), "Custom(\"invalid router id\")");
  EXPECT_EQ(logs.count("failed to store router profile to disk"), 1u);  // the missing-directory one has no info file
  // The third entry is stored in full although both entries before it failed.
  EXPECT_EQ(files_below(base.path()),
            (std::vector<std::string>{"netDb/rB/routerInfo-" + kB + ".dat", "peerProfiles/pB/profile-" + kB + ".toml"}));
}

// A directory that refuses every file (here: a regular file where the directory should be)
// gives one WARN line per batch, however many files fail, with the count and the first error.
TEST(RouterStorage, EachKindOfFailureIsOneLinePerBatch) {
  TempBase base;
  std::vector<std::string> ids;
  for (char c : std::string("ABCDEFGH")) {
    // Eight first letters with 25 second letters each make 200 different ids over eight
    // directories.
    for (int i = 0; i < 25; ++i) {
      std::string id = kA;
      id[0] = c;
      id[1] = static_cast<char>('A' + i);
      ids.push_back(id);
    }
  }
  std::error_code ignored;
  for (char c : std::string("ABCDEFGH")) {
    const auto directory = base.path() / "peerProfiles" / (std::string("p") + c);
    fs::remove_all(directory, ignored);
    // Opening a file below a regular file fails with "Not a directory", which keeps the error text
    // the same for every id. Only the profile side is blocked.
    std::ofstream(directory) << "not a directory";
  }
  // The second round shows that the tally starts afresh with each batch: the count is 200 again,
  // not 400.
  for (int round = 0; round < 2; ++round) {
    CaptureLogs logs;
    std::vector<StorageEntry> entries;
    for (const auto& id : ids) entries.push_back(entry(id, gzip(kInfo), counted(1)));
    RouterStorage::write_entries(std::move(entries), base.path());
    std::size_t warnings = 0;
    for (const auto& e : logs.events()) warnings += e.level == korvalen_base::log::Level::Warn ? 1 : 0;
    // The router infos all succeed, so the profile line is the only warning.
    EXPECT_EQ(warnings, 1u) << round;
    auto line = logs.find("failed to store router profile to disk");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->field("count"), "200");
    EXPECT_EQ(line->field("router_id"), ids.front());
    EXPECT_EQ(line->field("error"), "Io(Not a directory (os error 20))");
  }
  EXPECT_EQ(Config::load_router_infos(base.path()).size(), 200u) << "the router infos were written all the same";
}

// The files of routers the storage dropped go; files already gone are no failure.
TEST(RouterStorage, ForgottenRoutersLoseTheirFiles) {
  TempBase base;
  std::vector<std::function<void()>> jobs;
  RouterStorage storage(base.path(), [&](std::function<void()> job) { jobs.push_back(std::move(job)); });
  storage.save({entry(kA, gzip(kInfo), counted(1)), entry(kB, gzip(kInfo), counted(2))});
  std::string never_stored = kA;
  never_stored[0] = 'C';
  // save has already started a job that has not run yet, so this removal joins the queue behind
  // it. The order matters: the files of kA are first written and then removed by the same job. The
  // id never stored has no files to remove, which must not give a warning.
  storage.forget({kA, never_stored});
  CaptureLogs logs;
  ASSERT_EQ(jobs.size(), 1u);
  jobs.front()();
  EXPECT_EQ(files_below(base.path()),
            (std::vector<std::string>{"netDb/rB/routerInfo-" + kB + ".dat", "peerProfiles/pB/profile-" + kB + ".toml"}));
  for (const auto& e : logs.events()) EXPECT_NE(e.level, korvalen_base::log::Level::Warn) << e.message;
}

// Once abandoned, nothing queued is written and nothing later is queued; what was written stays
// whole.
TEST(RouterStorage, AbandonDropsEveryWriteNotYetBegun) {
  TempBase base;
  std::vector<std::function<void()>> jobs;
  RouterStorage storage(base.path(), [&](std::function<void()> job) { jobs.push_back(std::move(job)); });
  storage.save({entry(kB, gzip(kInfo), counted(1))});
  ASSERT_EQ(jobs.size(), 1u);
  // This job drains the queue and clears the writing flag, so the file of kB is on disk before
  // anything is abandoned and the next save starts a second job.
  jobs.front()();
  std::vector<StorageEntry> entries;
  for (char c : std::string("ACDEFGHIJ")) {
    std::string id = kA;
    id[0] = c;
    entries.push_back(entry(id, gzip(kInfo), counted(2)));
  }
  storage.save(std::move(entries));
  // Had this removal run, the file of kB would be gone; its survival below shows that abandon
  // drops removals as well as writes.
  storage.forget({kB});
  ASSERT_EQ(jobs.size(), 2u);
  CaptureLogs logs;
  storage.abandon();
  // Neither queued nor counted: enqueue returns as soon as it sees the flag, so no third job
  // appears.
  storage.save({entry(kA, gzip(kInfo), counted(3))});
  // The first job runs a second time here, which does no harm: a job holds no batch of its own and
  // returns when it finds the queue empty.
  for (auto& job : jobs) job();
  EXPECT_EQ(jobs.size(), 2u);
  EXPECT_EQ(files_below(base.path()),
            (std::vector<std::string>{"netDb/rB/routerInfo-" + kB + ".dat", "peerProfiles/pB/profile-" + kB + ".toml"}));
  auto line = logs.find("writes of the backup abandoned");
  ASSERT_TRUE(line);
  // Nine entries from the save and one id from the forget. The later save is not among them.
  EXPECT_EQ(line->field("num_routers"), "10");

  // Stopped between two files of a batch under way.
  std::atomic<bool> abandoned{true};
  std::vector<StorageEntry> late;
  late.push_back(entry(kA, gzip(kInfo), counted(4)));
  // The flag is set before the first entry is reached, so the one entry is returned as left and no
  // file is begun.
  EXPECT_EQ(RouterStorage::write_entries(std::move(late), base.path(), &abandoned), 1u);
  EXPECT_FALSE(fs::exists(router_info_path(base.path(), kA)));
}

TEST(RouterStorage, BatchesHandedOverWhileOneIsWrittenWaitTheirTurn) {
  TempBase base;
  std::vector<std::function<void()>> jobs;
  RouterStorage storage(base.path(), [&](std::function<void()> job) { jobs.push_back(std::move(job)); });
  // Three saves for the same router before any job has run. The round is both the length of the
  // router info and the number in the profile, so the files tell whose write came last.
  for (std::uint64_t round = 1; round <= 3; ++round) {
    std::vector<StorageEntry> entries;
    entries.push_back(entry(kA, gzip(std::vector<std::uint8_t>(round, 'x')), counted(round)));
    storage.save(std::move(entries));
  }
  ASSERT_EQ(jobs.size(), 1u) << "a second job would write concurrently with the first";
  jobs.front()();
  // One job wrote all three batches in the order they were saved, so the third replaced the
  // earlier ones.
  EXPECT_EQ(read_file(router_info_path(base.path(), kA)), std::vector<std::uint8_t>(3, 'x'));
  EXPECT_EQ(Config::load_profiles(base.path()).at(0).second, counted(3));

  // Once the queue is drained the next save starts a new job.
  storage.save({entry(kA, std::nullopt, counted(9))});
  ASSERT_EQ(jobs.size(), 2u);
  jobs.back()();
  EXPECT_EQ(Config::load_profiles(base.path()).at(0).second, counted(9));
}

TEST(RouterStorage, SavesFromManyThreadsAllLand) {
  TempBase base;
  std::vector<std::thread> workers;
  std::mutex jobs_mutex;
  {
    // Saves come from many threads, so the spawner can be called by several of them and the lock
    // guards the list of workers. How many jobs start depends on timing: a save that finds the
    // queue drained starts another.
    RouterStorage storage(base.path(), [&](std::function<void()> job) {
      std::lock_guard lock(jobs_mutex);
      workers.emplace_back(std::move(job));
    });
    std::vector<std::thread> savers;
    const std::string alphabet = "ABCDEFGHIJKLMNOP";
    for (char c : alphabet) {
      savers.emplace_back([&, c] {
        std::string id = kA;
        id[0] = c;
        storage.save({entry(id, gzip(kInfo), counted(1))});
      });
    }
    // All savers are joined before the storage goes out of scope, but jobs may still be running
    // then. They hold the shared queue and a copy of the base path, so they outlive the storage.
    for (auto& t : savers) t.join();
  }
  for (;;) {
    std::thread next;
    {
      std::lock_guard lock(jobs_mutex);
      if (workers.empty()) break;
      // The thread is moved out under the lock and joined outside it. No worker is added any more,
      // since the savers are done and the jobs themselves start none.
      next = std::move(workers.back());
      workers.pop_back();
    }
    next.join();
  }
  // One for each of the 16 letters from A to P.
  EXPECT_EQ(Config::load_profiles(base.path()).size(), 16u);
  EXPECT_EQ(Config::load_router_infos(base.path()).size(), 16u);
}

}  // namespace
