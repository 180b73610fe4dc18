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
    EXPECT_TRUE(fs::is_regular_file(profile)) << "the shutdown backup writes the profile";
  }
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
