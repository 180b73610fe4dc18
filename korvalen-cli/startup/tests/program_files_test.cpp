// Broken files, signals and start-up errors, each met by the built program as a second process
// with a temporary HOME.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "korvalen-cli/config/config.hpp"
#include "korvalen-cli/config/profile_toml.hpp"
#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/primitives/router_info_builder.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"
#include "program_runner.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvalen_cli::startup::testing::ProgramRunner;

class ProgramFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() /
            ("korvalen-files-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    base_ = home_ / "base";
    fs::create_directories(base_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  std::map<std::string, std::string> environment() const {
    return {{"HOME", home_.string()}, {"NO_COLOR", "1"}, {"PATH", "/usr/bin:/bin"}};
  }
  // NTCP2 alone on a port of the system's choosing, so that tests never collide on ports.
  void write_config(const std::string& extra = "") const {
    std::ofstream(base_ / "router.toml") << extra << "[ntcp2]\nport = 0\n\n[transit]\nmax_tunnels = 10\n";
  }
  std::vector<std::string> base_arguments() const { return {"--base-path", base_.string()}; }

  fs::path home_;
  fs::path base_;
};

// Every problem with router.toml ends start-up with the file's name and the reason, and the
// hint to overwrite it; nothing is written over the file.
TEST_F(ProgramFilesTest, RejectedConfigurationNamesTheFileAndTheReason) {
  const fs::path path = base_ / "router.toml";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"empty", [&] { std::ofstream(path).flush(); }, "the file is empty"},
      {"directory", [&] { fs::create_directory(path); }, "Is a directory (os error 21)"},
      {"not UTF-8", [&] { std::ofstream(path) << "caps = \"\xff\"\n"; }, "invalid UTF-8 at line 1 column 9"},
      {"beyond ASCII outside a string", [&] { std::ofstream(path) << "led = \xcf\x9a" "e#je 1\n"; },
       "unexpected character '\xcf\x9a' outside a string or comment at line 1 column 7"},
      {"caps too long", [&] { std::ofstream(path) << "caps = \"" << std::string(256, 'X') << "\"\n[ntcp2]\nport = 0\n"; },
       "invalid length 256, expected a string of at most 255 bytes for key `caps` at line 1 column 8"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(path);
    c.make();
    ProgramRunner program(KORVALEN_PROGRAM, base_arguments(), environment());
    EXPECT_EQ(program.wait_exit(30s), 1);
    EXPECT_EQ(program.standard_error(),
              "Error: invalid configuration file " + path.string() + "\n\nCaused by:\n    " + c.cause + "\n");
    EXPECT_NE(program.standard_output().find("pass `--overwrite-config` to create new config"), std::string::npos)
        << program.standard_output();
  }
}

// Errors that are not router.toml's name their file or socket and never suggest overwriting a
// good configuration.
TEST_F(ProgramFilesTest, OtherStartUpErrorsNameTheirFileOrSocket) {
  write_config();
  {
    // A first start creates the keys.
    ProgramRunner program(KORVALEN_PROGRAM, base_arguments(), environment());
    ASSERT_TRUE(program.wait_for_output("starting korvalen", 30s)) << program.standard_output();
    program.send_signal(SIGINT);
    ASSERT_EQ(program.wait_exit(30s), 0);
  }
  const auto run = [&](const std::string& expected_error) {
    ProgramRunner program(KORVALEN_PROGRAM, base_arguments(), environment());
    EXPECT_EQ(program.wait_exit(30s), 1);
    EXPECT_EQ(program.standard_error(), expected_error);
    EXPECT_EQ(program.standard_output().find("--overwrite-config"), std::string::npos) << program.standard_output();
  };

  fs::rename(base_ / "static.key", base_ / "static.key.kept");
  fs::create_directory(base_ / "static.key");
  run("Error: cannot read key file " + (base_ / "static.key").string() +
      "\n\nCaused by:\n    Is a directory (os error 21)\n");
  fs::remove(base_ / "static.key");
  fs::rename(base_ / "static.key.kept", base_ / "static.key");

  fs::remove(base_ / "router.info");
  fs::create_directories(base_ / "router.info" / "inside");
  run("Error: cannot write " + (base_ / "router.info").string() + "\n\nCaused by:\n    Is a directory (os error 21)\n");
  fs::remove_all(base_ / "router.info");

  // A port another program listens on.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const auto port = std::to_string(ntohs(address.sin_port));
  std::ofstream(base_ / "router.toml") << "[ntcp2]\nport = " << port << "\n";
  run("Error: cannot bind the ntcp2 listener to 0.0.0.0:" + port + "\n\nCaused by:\n    Address already in use (os error 98)\n");

  // The same port as SAM's, with I2CP on a free one that the router did bind before SAM failed:
  // the message names SAM's listener, not the I2CP listener that was still open.
  const auto free_port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof any;
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &size);
    ::close(fd);
    return std::to_string(ntohs(any.sin_port));
  };
  for (int attempt = 0; attempt < 4; ++attempt) {
    SCOPED_TRACE(attempt);
    std::ofstream(base_ / "router.toml") << "[ntcp2]\nport = 0\n\n[i2cp]\nhost = \"127.0.0.1\"\nport = " << free_port()
                                         << "\n\n[sam]\nhost = \"127.0.0.1\"\ntcp_port = " << port
                                         << "\nudp_port = " << free_port() << "\n";
    run("Error: cannot bind the sam listener to 127.0.0.1:" + port +
        "\n\nCaused by:\n    Address already in use (os error 98)\n");
  }
  ::close(listener);
}

// `--caps` beyond what a router info can publish is a rejected command line.
TEST_F(ProgramFilesTest, CapsThatCannotBePublishedAreRefused) {
  write_config();
  auto arguments = base_arguments();
  arguments.push_back("--caps");
  arguments.push_back(std::string(256, 'X'));
  ProgramRunner program(KORVALEN_PROGRAM, arguments, environment());
  EXPECT_EQ(program.wait_exit(30s), 2);
  EXPECT_NE(program.standard_error().find("256 bytes, a published value holds at most 255"), std::string::npos)
      << program.standard_error();
}

korvalen_core::primitives::RouterInfo fresh_router_info(const korvalen_core::crypto::StaticPrivateKey& static_key,
                                                         const korvalen_core::crypto::SigningPrivateKey& signing_key) {
  using korvalen_core::primitives::RouterAddress;
  return korvalen_core::primitives::RouterInfoBuilder()
      .with_ntcp2(RouterAddress::new_unpublished_ntcp2(static_key, 1))
      .build<korvalen_runtime::runtime::AsyncRuntime>(static_key, signing_key);
}

// A router info stored as an earlier run would have: its file, and its profile file when given.
struct StoredRouter {
  std::string id;
  fs::path info_file;
  fs::path profile_file;
};

StoredRouter store_router(const fs::path& base, const std::optional<korvalen_core::profile::Profile>& profile) {
  const auto static_key = korvalen_core::crypto::StaticPrivateKey::random();
  const auto signing_key = korvalen_core::crypto::SigningPrivateKey::random();
  const auto info = fresh_router_info(static_key, signing_key);
  StoredRouter stored{info.identity.id().text(), {}, {}};
  const auto bytes = info.serialize(signing_key);
  const fs::path info_dir = base / "netDb" / ("r" + stored.id.substr(0, 1));
  const fs::path profile_dir = base / "peerProfiles" / ("p" + stored.id.substr(0, 1));
  fs::create_directories(info_dir);
  fs::create_directories(profile_dir);
  stored.info_file = info_dir / ("routerInfo-" + stored.id + ".dat");
  stored.profile_file = profile_dir / ("profile-" + stored.id + ".toml");
  std::ofstream(stored.info_file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (profile) std::ofstream(stored.profile_file) << korvalen_cli::config::profile_to_toml(*profile);
  return stored;
}

// Regular files one level below each directory of `dir`, and the temporary files among them.
struct FileCount {
  std::size_t files = 0;
  std::size_t temporaries = 0;
};
FileCount count_files(const fs::path& dir) {
  FileCount count;
  if (!fs::is_directory(dir)) return count;
  for (const auto& sub : fs::directory_iterator(dir)) {
    if (!sub.is_directory()) continue;
    for (const auto& file : fs::directory_iterator(sub.path())) {
      ++count.files;
      const auto name = file.path().filename().string();
      count.temporaries += name.starts_with(".write-") && name.ends_with(".tmp");
    }
  }
  return count;
}

// SIGTERM takes the path of the first Ctrl-C, a second signal of either kind ends the router at
// once, and the graceful shutdown stores what the router knows.
TEST_F(ProgramFilesTest, SigtermShutsDownGracefullyAndTheBackupIsTaken) {
  write_config();
  // One valid router info stored by an earlier run: the router has one profile to back up.
  const auto static_key = korvalen_core::crypto::StaticPrivateKey::random();
  const auto signing_key = korvalen_core::crypto::SigningPrivateKey::random();
  const auto info = fresh_router_info(static_key, signing_key);
  const std::string id = info.identity.id().text();
  const auto bytes = info.serialize(signing_key);
  fs::create_directories(base_ / "netDb" / ("r" + id.substr(0, 1)));
  std::ofstream(base_ / "netDb" / ("r" + id.substr(0, 1)) / ("routerInfo-" + id + ".dat"), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const fs::path profile = base_ / "peerProfiles" / ("p" + id.substr(0, 1)) / ("profile-" + id + ".toml");

  for (const std::vector<int>& signals : {std::vector<int>{SIGTERM}, {SIGTERM, SIGINT}, {SIGINT, SIGTERM}}) {
    fs::remove(profile);
    ProgramRunner program(KORVALEN_PROGRAM, base_arguments(), environment());
    ASSERT_TRUE(program.wait_for_output("starting korvalen", 30s)) << program.standard_output();
    for (int s : signals) program.send_signal(s);
    EXPECT_EQ(program.wait_exit(30s), 0) << program.standard_output();
    const std::string out = program.standard_output();
    EXPECT_NE(out.find("INFO korvalen::router: starting graceful shutdown"), std::string::npos) << out;
    EXPECT_NE(out.find("taking backup of profile storage num_routers=1"), std::string::npos) << out;
    if (signals.size() == 1) {
      EXPECT_TRUE(fs::is_regular_file(profile)) << "the shutdown backup writes the profile";
    } else if (fs::exists(profile)) {
      // The second signal may have come before the write began; one that began is whole.
      EXPECT_EQ(korvalen_cli::config::Config::load_profiles(base_).size(), 1u);
    }
    EXPECT_EQ(count_files(base_ / "peerProfiles").temporaries, 0u);
  }
}

// Three rounds of a run that stored more routers than the storage keeps (as after a flood of
// fresh router infos), each followed by a restart: the files stay within the storage's limit,
// as many as the router holds, the temporary file of an interrupted write is removed, and an
// unchanged profile is not written again.
TEST_F(ProgramFilesTest, StoredFilesStayWithinTheStoragesLimitsAcrossRestarts) {
  constexpr std::size_t kLimit = 20'000;  // routers the profile storage keeps
  write_config();
  std::int64_t activity = 1'600'000'000;
  auto store = [&](std::size_t count) {
    std::vector<StoredRouter> stored;
    for (std::size_t i = 0; i < count; ++i) {
      korvalen_core::profile::Profile profile;
      // In the past, and later for each router stored later: the older ones go first.
      profile.last_activity = std::chrono::seconds(activity++);
      profile.num_connection = 1;
      stored.push_back(store_router(base_, profile));
    }
    return stored;
  };
  store(kLimit + 1'000);
  StoredRouter newest{};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) newest = store(2'000).back();
    const auto first = count_files(base_ / "netDb");
    ASSERT_GT(first.files, kLimit);
    // A write that a kill interrupted, in each tree.
    fs::create_directories(base_ / "netDb" / "rA");
    std::ofstream(base_ / "netDb" / "rA" / ".write-1-1.tmp") << "partial";
    fs::create_directories(base_ / "peerProfiles" / "pA");
    std::ofstream(base_ / "peerProfiles" / "pA" / ".write-1-2.tmp") << "partial";
    struct stat before {};
    if (round > 0) {
      ASSERT_EQ(::stat(newest.profile_file.c_str(), &before), 0);
    }

    ProgramRunner program(KORVALEN_PROGRAM, base_arguments(), environment());
    ASSERT_TRUE(program.wait_for_output("starting korvalen", 120s)) << program.standard_output();
    program.send_signal(SIGINT);
    ASSERT_EQ(program.wait_exit(120s), 0) << program.standard_output();
    const std::string out = program.standard_output();

    const auto infos = count_files(base_ / "netDb");
    const auto profiles = count_files(base_ / "peerProfiles");
    EXPECT_EQ(infos.files, kLimit);
    EXPECT_EQ(profiles.files, kLimit);
    EXPECT_EQ(infos.temporaries + profiles.temporaries, 0u);
    // Nothing changed in the profiles the router kept: nothing was written.
    EXPECT_EQ(out.find("taking backup of profile storage"), std::string::npos) << out.substr(0, 4000);
    if (round > 0) {
      struct stat after {};
      ASSERT_EQ(::stat(newest.profile_file.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino) << "an unchanged profile is not written again";
    }
  }
}

// A second signal during the graceful shutdown's backup ends the process without the writes
// still to do; what was written is whole, and no temporary file is left.
TEST_F(ProgramFilesTest, SecondSignalAbandonsTheRemainingWrites) {
  constexpr std::size_t kRouters = 3'000;
  write_config();
  for (std::size_t i = 0; i < kRouters; ++i) store_router(base_, std::nullopt);
  ProgramRunner program(KORVALEN_PROGRAM, base_arguments(), environment());
  ASSERT_TRUE(program.wait_for_output("starting korvalen", 60s)) << program.standard_output();
  program.send_signal(SIGTERM);
  ASSERT_TRUE(program.wait_for_output("taking backup of profile storage num_routers=3000", 30s))
      << program.standard_output();
  program.send_signal(SIGINT);
  EXPECT_EQ(program.wait_exit(60s), 0) << program.standard_output();
  const std::string out = program.standard_output();
  const auto profiles = count_files(base_ / "peerProfiles");
  if (out.find("writes of the backup abandoned") == std::string::npos && profiles.files == kRouters &&
      profiles.temporaries == 0) {
    // On a disk whose syncs cost next to nothing the whole backup can be over before the second
    // signal arrives; then there was nothing left to abandon.
    GTEST_SKIP() << "the backup was done before the second signal arrived";
  }
  EXPECT_NE(out.find("writes of the backup abandoned"), std::string::npos) << out;
  EXPECT_LT(profiles.files, kRouters);
  EXPECT_EQ(profiles.temporaries, 0u);
  EXPECT_EQ(korvalen_cli::config::Config::load_profiles(base_).size(), profiles.files) << "every written profile is whole";
}

// Stored files are read only as regular files below real directories, never through links and
// never without bound; a netDb that points at / does not hold start-up up.
TEST_F(ProgramFilesTest, StoredFilesThroughLinksAreNotRead) {
  write_config();
  fs::create_directory_symlink("/", base_ / "netDb");
  fs::create_directories(base_ / "peerProfiles" / "pA");
  ASSERT_EQ(::mkfifo((base_ / "peerProfiles" / "pA" / "profile-FIFO.toml").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", base_ / "peerProfiles" / "pA" / "profile-ZERO.toml");
  ProgramRunner program(KORVALEN_PROGRAM, base_arguments(), environment());
  ASSERT_TRUE(program.wait_for_output("initialize profile storage num_routers=0 num_profiles=0", 30s))
      << program.standard_output();
  ASSERT_TRUE(program.wait_for_output("starting korvalen", 30s)) << program.standard_output();
  program.send_signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(30s), 0);
  EXPECT_FALSE(fs::exists("/rA")) << "no directory is created through the link";
}

}  // namespace
