// The server tunnels against the fake SAM bridge (a second process written from the public
// SAMv3 protocol that checks every line byte for byte and generates real Ed25519 destinations):
// the key file it leads to, checked by Python's cryptography, the lines sent, and an inbound
// stream reaching the local service.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "korvalen-base/log/capture.hpp"
#include "korvalen-cli/sam_client/testing/fake_bridge.hpp"
#include "korvalen-cli/tunnel/server/manager.hpp"
#include "korvalen-cli/tunnel/server/program_sam.hpp"
#include "korvalen-cli/tunnel/server/tests/key_text.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"
#include "korvalen-runtime/runtime/executor.hpp"

namespace {

using namespace std::chrono_literals;
using korvalen_base::task::Async;
using korvalen_cli::config::ServerTunnelConfig;
using korvalen_cli::sam_client::testing::FakeSamBridge;
using korvalen_cli::sam_client::testing::kInboundPort;
using korvalen_runtime::runtime::AsyncRuntime;
using korvalen_runtime::runtime::Executor;
namespace server = korvalen_cli::tunnel::server;
namespace fs = std::filesystem;

using Manager = server::ServerTunnelManager<AsyncRuntime, server::ProgramSam<AsyncRuntime>>;

// A local service that greets every connection and closes it.
class Greeter {
 public:
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back, so
  // parallel runs do not collide.
  Greeter() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    ::listen(fd_, 16);
    socklen_t length = sizeof sin;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &length);
    port_ = ntohs(sin.sin_port);
    // The thread starts last, once the socket is listening and port_ is set. It serves one
    // connection at a time and ends at the first failed accept.
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        (void)::send(c, "service says hi", 15, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // The shutdown makes the blocked accept fail, which is what lets the thread leave its loop;
  // without it the join would wait forever.
  ~Greeter() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Connects to a loopback port and returns what arrives until the peer closes. A refused connection
// gives an empty string, so a comparison fails instead of the helper reporting an error.
std::string fetch(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) {
    char buffer[256];
    // recv gives 0 when the peer has closed and -1 on an error; both end the loop.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Polls every 20 ms, because the tunnels work on executor threads and the bridge in another
// process.
template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline catches a change made during the final sleep.
  return pred();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  std::size_t n = 0;
  // rfind with start position 0 can match only at the beginning of the line, so this is a prefix
  // test and not a search.
  for (const auto& line : lines) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

class ServerTunnelBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/korvalen-server-bridge-XXXXXX";
    base_ = ::mkdtemp(dir_template);
  }
  void TearDown() override { fs::remove_all(base_); }

  // Runs the start-up to its end, key files included, then leaves the forwarding going in the
  // background. On return the keys are settled but sessions may not exist yet, so callers wait for
  // the bridge's lines. An unfinished start-up gives an empty vector, which the callers' size
  // checks catch.
  std::vector<std::shared_ptr<const server::ServerTunnel>> prepare(Executor& executor,
                                                                   std::vector<ServerTunnelConfig> entries,
                                                                   std::uint16_t sam_port) {
    auto manager = executor.block_on(Manager::create(std::move(entries), base_, sam_port));
    if (!manager) return {};
    // Taken before the manager is moved into its task; the shared pointers keep the tunnels
    // readable afterwards.
    auto tunnels = manager->tunnels();
    // The spawn is done from a coroutine on the executor. The manager goes in as a by-value
    // parameter, so the coroutine frame owns it until run takes it over.
    executor.block_on([](Manager manager) -> Async<void> {
      AsyncRuntime::spawn(Manager::run(std::move(manager)));
      co_return;
    }(std::move(*manager)));
    return tunnels;
  }

  fs::path base_;
};

TEST_F(ServerTunnelBridge, AGeneratedKeyIsStoredAsGivenAndUsedAgainAndInboundStreamsReachTheService) {
  Greeter service;
  const auto key_path = base_ / "echo.dat";
  {
    // The inner block ends the first bridge and executor before the second start. The executor is
    // declared after the bridge and so is destroyed before it.
    FakeSamBridge bridge({kInboundPort});
    ASSERT_TRUE(bridge.started());
    Executor executor(2);
    auto tunnels = prepare(executor, {{"echo", service.port(), "echo.dat"}}, bridge.port());
    ASSERT_EQ(tunnels.size(), 1u);
    const std::string key = read_file(key_path);
    // The text in memory and the text on disk must be identical, since the next start has only the
    // file to go by.
    EXPECT_EQ(tunnels[0]->destination_key, key);
    const std::string python = std::string(PYTHON3) + " " + CHECK_KEY_FILE + " " + key_path.string();
    // The command's exit status is the verdict: zero means that the script accepted the stored
    // key.
    EXPECT_EQ(std::system(python.c_str()), 0) << python;

    // SILENT=true keeps the bridge from putting the peer's destination line in front of the data,
    // so the service and its client see only their own bytes.
    const std::string forward = "STREAM FORWARD ID=echo PORT=" + std::to_string(service.port()) + " SILENT=true\n";
    // The forward is the last line expected, so once it has arrived the whole list can be
    // compared.
    ASSERT_TRUE(wait_for([&] { return count_prefix(bridge.lines(), forward) == 1; }));
    // HELLO VERSION opens each SAM connection, so its three occurrences show three connections:
    // one to generate the destination, one for the session and one for the forward.
    const std::vector<std::string> expected = {
        "HELLO VERSION\n",
        "DEST GENERATE SIGNATURE_TYPE=7\n",
        "HELLO VERSION\n",
        "SESSION CREATE STYLE=STREAM ID=echo DESTINATION=" + key +
            " inbound.length=3 inbound.quantity=2 outbound.length=3 outbound.quantity=2 SIGNATURE_TYPE=7 "
            "i2cp.leaseSetEncType=4\n",
        "HELLO VERSION\n",
        forward,
    };
    EXPECT_EQ(bridge.lines(), expected);
    EXPECT_TRUE(bridge.violations().empty());
    EXPECT_EQ(fetch(bridge.inbound_port()), "service says hi");
  }

  // The next start: no DEST GENERATE, the same destination, the file untouched.
  struct stat before {};
  ::stat(key_path.c_str(), &before);
  const std::string key = read_file(key_path);
  FakeSamBridge bridge;
  ASSERT_TRUE(bridge.started());
  Executor executor(2);
  auto tunnels = prepare(executor, {{"echo", service.port(), "echo.dat"}}, bridge.port());
  ASSERT_EQ(tunnels.size(), 1u);
  // Generation would come before the forward, so after this wait a count of zero for DEST GENERATE
  // is conclusive.
  ASSERT_TRUE(wait_for([&] { return count_prefix(bridge.lines(), "STREAM FORWARD") == 1; }));
  EXPECT_EQ(count_prefix(bridge.lines(), "DEST GENERATE"), 0u);
  // The space after the key makes the match cover the whole DESTINATION value and not just the
  // start of a longer one.
  EXPECT_EQ(count_prefix(bridge.lines(), "SESSION CREATE STYLE=STREAM ID=echo DESTINATION=" + key + " "), 1u);
  struct stat after {};
  ::stat(key_path.c_str(), &after);
  // A rewrite goes through a rename and would give the path another inode, even if the bytes were
  // the same.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(read_file(key_path), key);
}

TEST_F(ServerTunnelBridge, TwoTunnelsWithOneNameBringOneUp) {
  korvalen_base::log::CaptureLogs logs;
  Greeter service;
  FakeSamBridge bridge({kInboundPort});
  ASSERT_TRUE(bridge.started());
  Executor executor(2);
  // Each entry has its own key file, so both are prepared. They clash only later, when the same
  // name is used as the session id twice.
  auto tunnels = prepare(executor, {{"same", service.port(), "a.dat"}, {"same", service.port(), "b.dat"}}, bridge.port());
  ASSERT_EQ(tunnels.size(), 2u);
  ASSERT_TRUE(wait_for([&] { return logs.contains("failed to start client samv3 session for server tunnel"); }));
  ASSERT_TRUE(wait_for([&] { return count_prefix(bridge.lines(), "STREAM FORWARD ID=same ") == 1; }));
  // Leaves time for a second failure or another start to be logged before the exact counts are
  // checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(logs.count("failed to start client samv3 session for server tunnel"), 1u);
  // Both tunnels log their start; the refusal comes after that and ends one of them.
  EXPECT_EQ(logs.count("starting server tunnel"), 2u);
  EXPECT_EQ(fetch(bridge.inbound_port()), "service says hi");
}

// Real time: three refusals ten seconds apart hold the start-up up for about thirty seconds.
TEST_F(ServerTunnelBridge, ABridgeThatCannotGenerateCostsThreeAttemptsTenSecondsApartThenTheNextEntryGoesOn) {
  korvalen_base::log::CaptureLogs logs;
  const std::string key = server::testing::valid_key_text(21);
  std::ofstream(base_ / "stored.dat", std::ios::binary) << key;
  // The bridge answers each DEST GENERATE with I2P_ERROR, so only an entry with a stored key can
  // be prepared.
  FakeSamBridge bridge({"--dest-result", "I2P_ERROR"});
  ASSERT_TRUE(bridge.started());
  Executor executor(2);
  const auto start = std::chrono::steady_clock::now();
  // The manager is created but not run, so nothing is forwarded and ports 1 and 2 are never
  // contacted.
  auto manager = executor.block_on(
      Manager::create({{"fresh", 1, "fresh.dat"}, {"stored", 2, "stored.dat"}}, base_, bridge.port()));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(manager);
  ASSERT_EQ(manager->tunnels().size(), 1u);
  EXPECT_EQ(manager->tunnels()[0]->name, "stored");
  EXPECT_EQ(manager->tunnels()[0]->destination_key, key);
  // There is a wait after the third failure too, so the total is 3 * 10 = 30 seconds. The bound of
  // 29 allows a little slack and still fails if only two waits, 20 seconds, took place.
  EXPECT_GE(took, 29s);
  EXPECT_LT(took, 90s);
  EXPECT_EQ(count_prefix(bridge.lines(), "DEST GENERATE SIGNATURE_TYPE=7\n"), 3u);
  // The message logged on giving up begins with the same words but is counted apart, below.
  EXPECT_EQ(logs.count("failed to generate destination"), 3u);
  EXPECT_EQ(logs.find("failed to generate destination")->level, korvalen_base::log::Level::Debug);
  EXPECT_EQ(logs.count("failed to generate destination after multiple retries"), 1u);
  EXPECT_EQ(logs.count("failed to load or create destination for server tunnel"), 1u);
  EXPECT_FALSE(fs::exists(base_ / "fresh.dat"));
}

}  // namespace
