// The server tunnels in virtual time over a scripted SAM client, with their key files on disk:
// which entries get a key and how, which files are never touched, and the retries.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "korvalen-base/log/capture.hpp"
#include "korvalen-cli/tunnel/server/manager.hpp"
#include "korvalen-cli/tunnel/server/tests/key_text.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using korvalen_base::log::CaptureLogs;
using korvalen_base::log::Level;
using korvalen_base::net::IpAddr;
using korvalen_base::result::err;
using korvalen_base::result::Ok;
using korvalen_base::result::Result;
using korvalen_base::task::Async;
using korvalen_base::task::Duration;
using korvalen_cli::config::CliError;
using korvalen_cli::config::ServerTunnelConfig;
using korvalen_runtime::sim::Host;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::Simulation;
namespace server = korvalen_cli::tunnel::server;
using server::testing::valid_key_text;

// What the fake SAM client is to answer and what it was asked. Tests set the failures and keys
// before a run and read the recorded calls after it.
struct SamScript {
  int generate_failures = 0;  // the next that many generations fail
  // Virtual time of each call, failed ones included, so the gaps between entries are the retry
  // delays.
  std::vector<Duration> generations;
  std::string next_private_key;
  std::vector<std::string> refused_names;  // SESSION CREATE refused for these
  // Only accepted sessions are recorded; a refused name leaves no entry.
  std::vector<std::pair<std::string, std::string>> sessions;  // name, key
  int forward_failures = 0;
  std::vector<Duration> forwards;
};
// FakeSam has only static functions and no object to hold state, so they reach the current test's
// script through this pointer. It is set in SetUp and must not be used after TearDown.
SamScript* script = nullptr;

// Virtual time since the simulation began; it moves only as the simulation runs, which is why the
// tests can compare delays for equality.
Duration now() { return SimRuntime::now().since_start(); }

// Stands in for ProgramSam as the manager's second template argument. Each function completes
// without waiting, so all delays that a test measures come from the manager.
struct FakeSam {
  struct Generated {
    std::string public_destination;
    std::string private_key;
  };
  struct Session {
    std::string name;
  };

  static Async<Result<Generated, CliError>> generate_destination(std::uint16_t) {
    // Recorded before the outcome is decided, so that failed attempts count as well.
    script->generations.push_back(now());
    if (script->generate_failures > 0) {
      --script->generate_failures;
      co_return err(CliError::custom("I2P_ERROR"));
    }
    // The same key is handed out on each call until a test changes it, so two entries generated in
    // one run share it.
    co_return Generated{"pub", script->next_private_key};
  }
  static Async<Result<Session, CliError>> create_session(std::string name, std::string key, std::uint16_t) {
    for (const auto& refused : script->refused_names) {
      if (refused == name) co_return err(CliError::custom("DUPLICATED_ID"));
    }
    script->sessions.emplace_back(name, key);
    co_return Session{name};
  }
  static Async<Result<Ok, CliError>> forward(Session&, std::uint16_t) {
    script->forwards.push_back(now());
    // The counter falls with each failure: with 2, the first two calls fail and the third
    // succeeds.
    if (script->forward_failures > 0) {
      --script->forward_failures;
      co_return err(CliError::custom("I2P_ERROR"));
    }
    co_return Ok{};
  }
};

using Manager = server::ServerTunnelManager<SimRuntime, FakeSam>;

void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a file looked like: its bytes, mode and modification time.
struct Snapshot {
  std::string bytes;
  mode_t mode = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const Snapshot&) const = default;
};
// Equal snapshots before and after a run show that a file was neither rewritten nor had its mode
// changed.
Snapshot snapshot(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // A directory has no bytes to read and is compared by mode and time alone. The time is one
  // number in nanoseconds: 2 s and 5 ns give 2000000005.
  return {fs::is_regular_file(path) ? read_file(path) : "", info.st_mode,
          info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec};
}

class ServerManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before anything runs on the host, since the fake follows the pointer without a
    // check.
    script = &script_;
    std::string pattern = (fs::temp_directory_path() / "korvalen-server-tunnel-XXXXXX").string();
    base_ = ::mkdtemp(pattern.data());
    // A complete key text, so that what a generation stores passes the check when it is read back.
    script_.next_private_key = valid_key_text(9);
  }
  void TearDown() override {
    script = nullptr;
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  // Runs the start-up and returns the names of the prepared tunnels in order. The limit is virtual
  // time, so ten minutes cost next to nothing and leave ample room for retries.
  std::vector<std::string> prepared(std::vector<ServerTunnelConfig> entries, Duration limit = 10min) {
    auto manager = host_.block_on(Manager::create(std::move(entries), base_, 7656), limit);
    std::vector<std::string> names;
    // A text that is no tunnel's name, so a start-up that ran out of time shows in the failure
    // message and is not mistaken for an empty result.
    if (!manager) return {"(not finished)"};
    for (const auto& tunnel : manager->tunnels()) names.push_back(tunnel->name);
    // Kept so that a test can look at the keys or pass the manager to run; the next call replaces
    // it.
    last_ = std::move(*manager);
    return names;
  }

  // Declared before host_, whose initializer calls into it, because members are initialized in
  // order of declaration.
  Simulation sim_{3};
  Host& host_ = sim_.add_host(IpAddr::v4(10, 0, 0, 2));
  SamScript script_;
  fs::path base_;
  Manager last_;
};

TEST_F(ServerManagerTest, AMissingFileIsGeneratedOnceAndStoredAndAValidFileIsUsedAsItStands) {
  CaptureLogs logs;
  const auto path = base_ / "echo.dat";
  ASSERT_EQ(prepared({{"echo", 8000, "echo.dat"}}), std::vector<std::string>{"echo"});
  EXPECT_EQ(logs.count("destination not found from disk, create new destination"), 1u);
  EXPECT_EQ(script_.generations.size(), 1u);
  // Compared byte for byte, so the file must hold the key alone, with no line ending added.
  EXPECT_EQ(read_file(path), script_.next_private_key);
  EXPECT_EQ(snapshot(path).mode & 07777, 0600u);
  EXPECT_EQ(last_.tunnels()[0]->destination_key, script_.next_private_key);

  // The next start reads it back: no generation, the file untouched, the same key.
  const auto before = snapshot(path);
  // A different key is lined up, so a needless second generation would show in the key as well as
  // in the count.
  script_.next_private_key = valid_key_text(10);
  ASSERT_EQ(prepared({{"echo", 8000, "echo.dat"}}), std::vector<std::string>{"echo"});
  EXPECT_EQ(script_.generations.size(), 1u);
  EXPECT_EQ(snapshot(path), before);
  EXPECT_EQ(last_.tunnels()[0]->destination_key, before.bytes);
}

TEST_F(ServerManagerTest, AFileThatCannotBeReadOrIsNoKeyIsLeftAloneAndItsEntryOut) {
  const std::string key = valid_key_text(11);
  write_file(base_ / "good.dat", key);
  // The first line is a valid key on its own. The whole text must be refused, or the second line
  // would reach the bridge as a command.
  write_file(base_ / "injected.dat", key + "\nSTREAM FORWARD ID=x PORT=22 SILENT=true");
  write_file(base_ / "binary.dat", std::string("\x80\xff\xfe", 3) + key);
  write_file(base_ / "empty.dat", "");
  fs::create_directory(base_ / "directory.dat");
  const std::vector<std::string> bad = {"injected.dat", "binary.dat", "empty.dat", "directory.dat"};
  std::map<std::string, Snapshot> before;
  // Taken before the start-up, as the evidence that each refused file is left exactly as it was.
  for (const auto& name : bad) before[name] = snapshot(base_ / name);

  CaptureLogs logs;
  auto names = prepared({{"injected", 1, "injected.dat"},
                         {"binary", 2, "binary.dat"},
                         {"empty", 3, "empty.dat"},
                         {"directory", 4, "directory.dat"},
                         {"good", 5, "good.dat"}});
  EXPECT_EQ(names, std::vector<std::string>{"good"});
  EXPECT_TRUE(script_.generations.empty()) << "nothing is regenerated";
  for (const auto& name : bad) EXPECT_EQ(snapshot(base_ / name), before[name]) << name;
  // The injected, binary and empty files are read and then refused. The directory fails in the
  // read itself and has its own message, so the entries left out add up to 3 + 1 = 4.
  EXPECT_EQ(logs.count("invalid destination key file"), 3u);
  auto unreadable = logs.find("failed to read destination key file");
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->level, Level::Warn);
  EXPECT_EQ(unreadable->field("path"), (base_ / "directory.dat").string());
  // The errno is logged as its system text, here the one for EISDIR.
  EXPECT_NE(unreadable->field("error").value_or("").find("Is a directory"), std::string::npos)
      << unreadable->field("error").value_or("");
  EXPECT_EQ(logs.count("failed to load or create destination for server tunnel"), 4u);
  EXPECT_EQ(logs.count("destination not found from disk, create new destination"), 0u);
  EXPECT_EQ(last_.tunnels()[0]->destination_key, key);
}

TEST_F(ServerManagerTest, AKeyPathInAMissingDirectoryWarnsOnWritingAndTheTunnelRuns) {
  CaptureLogs logs;
  // An absolute path is not joined to the base directory. The missing parent makes the read report
  // a missing file, so a key is generated, and then makes the write fail.
  const fs::path absolute = base_ / "elsewhere" / "web.dat";
  auto names = prepared({{"web", 8080, absolute.string()}});
  EXPECT_EQ(names, std::vector<std::string>{"web"});
  auto warned = logs.find("failed to write destination to disk");
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->field("path"), absolute.string());
  EXPECT_FALSE(fs::exists(base_ / "elsewhere")) << "the parent directory is never created";
  // The tunnel keeps the generated key in memory although no file holds it.
  EXPECT_EQ(last_.tunnels()[0]->destination_key, script_.next_private_key);
}

TEST_F(ServerManagerTest, ThreeFailedGenerationsTenSecondsApartLeaveTheEntryOutBeforeTheNextBegins) {
  CaptureLogs logs;
  // All three failures fall to the first entry, so the fourth call, made for the second entry,
  // succeeds. The calls come at 0, 10, 20 and 30 seconds from the first.
  script_.generate_failures = 3;
  auto names = prepared({{"first", 1, "first.dat"}, {"second", 2, "second.dat"}});
  EXPECT_EQ(names, std::vector<std::string>{"second"});
  ASSERT_EQ(script_.generations.size(), 4u);
  EXPECT_EQ(script_.generations[1] - script_.generations[0], 10s);
  EXPECT_EQ(script_.generations[2] - script_.generations[1], 10s);
  // The next entry begins only once the third attempt's wait is over.
  EXPECT_EQ(script_.generations[3] - script_.generations[2], 10s);
  EXPECT_EQ(logs.count("failed to generate destination"), 3u);
  auto gave_up = logs.find("failed to generate destination after multiple retries");
  ASSERT_TRUE(gave_up);
  EXPECT_EQ(gave_up->field("retry_count"), "3");
  EXPECT_EQ(logs.count("failed to load or create destination for server tunnel"), 1u);
  // With no key generated, nothing may be left at the path, or the next start would find an
  // invalid file instead of a missing one.
  EXPECT_FALSE(fs::exists(base_ / "first.dat"));
}

TEST_F(ServerManagerTest, ANameWithWhiteSpaceOrAControlIsRefusedAndTheOthersArePrepared) {
  CaptureLogs logs;
  // The name becomes the session id, one word of a SAM line: a space would split the line and a
  // line feed would start another.
  auto names = prepared({{"two words", 1, "a.dat"}, {"line\nSESSION", 2, "b.dat"}, {"ok", 3, "c.dat"}});
  EXPECT_EQ(names, std::vector<std::string>{"ok"});
  EXPECT_EQ(logs.count("server tunnel refused: white space or a control character in its name"), 2u);
  EXPECT_FALSE(fs::exists(base_ / "a.dat"));
  // Only the valid entry reaches generation; the name is checked before any key is made or stored.
  EXPECT_EQ(script_.generations.size(), 1u);
}

TEST_F(ServerManagerTest, ForwardingIsRetriedEveryTenSecondsAndARefusedSessionEndsOnlyItsTunnel) {
  CaptureLogs logs;
  // Forwarding fails at 0 and 10 seconds and holds at 20.
  script_.forward_failures = 2;
  script_.refused_names = {"refused"};
  auto names = prepared({{"refused", 1, "r.dat"}, {"served", 2, "s.dat"}});
  // The refused tunnel is still prepared, because its name is turned down only when the session is
  // created, after run begins.
  ASSERT_EQ(names.size(), 2u);
  host_.spawn(Manager::run(std::move(last_)));
  // Far longer than the 20 seconds needed, so that an attempt made after the successful one would
  // be recorded.
  sim_.run_for(2min);
  EXPECT_EQ(logs.count("starting server tunnel"), 2u);
  auto refused = logs.find("failed to start client samv3 session for server tunnel");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->level, Level::Error);
  EXPECT_EQ(refused->field("name"), "refused");
  EXPECT_EQ(logs.count("failed to forward stream"), 2u);
  // The refused tunnel has no session and makes no attempt, so all three belong to the other one.
  ASSERT_EQ(script_.forwards.size(), 3u) << "nothing more once the forwarding holds";
  EXPECT_EQ(script_.forwards[1] - script_.forwards[0], 10s);
  EXPECT_EQ(script_.forwards[2] - script_.forwards[1], 10s);
  ASSERT_EQ(script_.sessions.size(), 1u);
  // The session is opened with the same key text that was stored, so the address outlives a
  // restart.
  EXPECT_EQ(script_.sessions[0].second, read_file(base_ / "s.dat"));
}

}  // namespace
