// The client tunnels against the fake SAM bridge (a second process written from the public
// SAMv3 protocol, which checks every line byte for byte) with curl as the local program and a
// local HTTP server behind the bridge's relayed stream.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "korvalen-base/log/capture.hpp"
#include "korvalen-cli/sam_client/testing/fake_bridge.hpp"
#include "korvalen-cli/tunnel/client/manager.hpp"
#include "korvalen-cli/tunnel/client/program_sam.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"
#include "korvalen-runtime/runtime/executor.hpp"
#include "korvalen-runtime/runtime/testing/test_ports.hpp"

namespace {

using namespace std::chrono_literals;
using korvalen_base::log::CaptureLogs;
using korvalen_base::log::Level;
using korvalen_base::task::Async;
using korvalen_cli::config::ClientTunnelConfig;
using korvalen_cli::sam_client::testing::FakeSamBridge;
using korvalen_runtime::runtime::AsyncRuntime;
using korvalen_runtime::runtime::Executor;
namespace client = korvalen_cli::tunnel::client;
namespace fs = std::filesystem;

using Manager = client::ClientTunnelManager<AsyncRuntime, client::ProgramSam<AsyncRuntime>>;

// Body bytes from a linear congruential generator with a fixed start, so two runs give the same
// page. The state wraps modulo 2^32 and its top byte is taken, because the low bits of such a
// generator repeat after short cycles. The first step gives 87628868, whose top byte is 5.
std::string page(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 12345;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// A minimal HTTP/1.0 server on its own thread: one page for every request, then close.
class PageServer {
 public:
  // The socket is bound and listening before the thread starts, so port() is valid as soon as the
  // constructor returns. The zeroed sin leaves port 0, for which the kernel picks a free port.
  explicit PageServer(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    ::listen(fd_, 16);
    socklen_t length = sizeof sin;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &length);
    port_ = ntohs(sin.sin_port);
    // The thread holds `this`, so the object must stay in place until the destructor has joined
    // it. Connections are served one after another.
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        // The shutdown in the destructor makes a blocked accept fail on Linux, which ends the loop
        // and lets join return.
        if (c < 0) return;
        std::string head;
        char buffer[4096];
        // The request head may come in pieces, so the blank line is sought in all that has been
        // gathered so far.
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          head.append(buffer, static_cast<std::size_t>(n));
        }
        // Content-Length lets curl report a page that was cut short as a failure instead of taking
        // the shorter body.
        const std::string reply =
            "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" + body_;
        std::size_t sent = 0;
        while (sent < reply.size()) {
          // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE
          // would end the test process. A short send moves `sent` on and the loop sends the rest.
          const ssize_t n = ::send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        ::close(c);
      }
    });
  }
  ~PageServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::string body_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A successful probe is itself a connection to the listener, closed at once. The tests use it
// where they expect a refusal.
bool port_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
  ::close(fd);
  return ok;
}

// Polls every 20 ms and asks once more after the deadline, so the predicate runs at least once
// even with a limit of zero. The limit is not a hard bound, since a slow predicate is not
// interrupted.
template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// A file that can't be opened gives an empty string, so a missing download shows up as a mismatch.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The spawn happens inside block_on, so that it runs on the executor. This returns once the
// manager is spawned, not once it is ready, which is why the tests wait for a line, a log or an
// open port.
void start_manager(Executor& executor, std::vector<ClientTunnelConfig> entries, std::uint16_t sam_port) {
  executor.block_on([](std::vector<ClientTunnelConfig> entries, std::uint16_t sam_port) -> Async<void> {
    AsyncRuntime::spawn(Manager::run(Manager(std::move(entries), sam_port)));
    co_return;
  }(std::move(entries), sam_port));
}

std::uint16_t free_port() { return korvalen_runtime::runtime::testing::pick_free_port().value_or(0); }

TEST(ClientTunnelBridge, CurlGetsThePageByteForByteAndEveryLineIsExact) {
  const std::string body = page(300 * 1024);
  PageServer web(body);
  FakeSamBridge bridge({"--route", "web.i2p=" + std::to_string(web.port())});
  ASSERT_TRUE(bridge.started());
  const auto port = free_port();
  const auto port_with_to = free_port();
  // Declared after the web server and the bridge, so it is destroyed before them.
  Executor executor(2);
  start_manager(executor,
                {ClientTunnelConfig{"web", std::nullopt, port, "web.i2p", {}},
                 ClientTunnelConfig{"web-80", std::string("127.0.0.1"), port_with_to, "web.i2p", 80}},
                bridge.port());
  // The two lines are the greeting and the session. They don't prove that the local ports are
  // bound yet.
  ASSERT_TRUE(wait_for([&] { return bridge.lines().size() >= 2; }));

  // mkdtemp writes the final name over the X characters, so it needs a writable array and not a
  // literal.
  char dir_template[] = "/tmp/korvalen-curl-XXXXXX";
  const fs::path dir = ::mkdtemp(dir_template);
  for (auto [p, name] : {std::pair{port, "a"}, std::pair{port_with_to, "b"}}) {
    const auto out = dir / name;
    const std::string command = "curl -s --max-time 20 -o " + out.string() + " http://127.0.0.1:" + std::to_string(p) +
                                "/index.html";
    // curl is retried because its first attempts may come before the tunnel listens.
    ASSERT_TRUE(wait_for([&] { return std::system(command.c_str()) == 0; })) << command;
    // Compared inside EXPECT_TRUE, so a mismatch prints the name and not 300 KiB of binary.
    EXPECT_TRUE(read_file(out) == body) << name;
  }
  fs::remove_all(dir);

  const std::vector<std::string> expected = {
      "HELLO VERSION\n",
      "SESSION CREATE STYLE=STREAM ID=i2p-tunnel DESTINATION=TRANSIENT i2cp.dontPublishLeaseSet=true "
      "inbound.length=3 inbound.quantity=4 outbound.length=3 outbound.quantity=4 SIGNATURE_TYPE=7 "
      "i2cp.leaseSetEncType=4\n",
  };
  auto lines = bridge.lines();
  // Guards the begin() + 2 below, which needs at least two elements.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2), expected);
  std::vector<std::string> connects;
  for (const auto& line : lines) {
    if (line.rfind("STREAM CONNECT", 0) == 0) connects.push_back(line);
  }
  // One line for each curl run. The tunnels start again after a relay, so the exact count also
  // requires that they send no STREAM CONNECT before a local connection comes.
  EXPECT_EQ(connects.size(), 2u);
  // An entry without a destination port asks for TO_PORT=0. Two lines of these two forms that also
  // differ mean that each form was sent once, in whichever order.
  for (const auto& line : connects) {
    EXPECT_TRUE(line == "STREAM CONNECT ID=i2p-tunnel DESTINATION=web.i2p FROM_PORT=0 TO_PORT=0 SILENT=false\n" ||
                line == "STREAM CONNECT ID=i2p-tunnel DESTINATION=web.i2p FROM_PORT=0 TO_PORT=80 SILENT=false\n")
        << line;
  }
  EXPECT_NE(connects[0], connects[1]);
  EXPECT_TRUE(bridge.violations().empty());
}

TEST(ClientTunnelBridge, ARefusedSessionGivesOneErrorAndNoListener) {
  CaptureLogs logs;
  FakeSamBridge bridge({"--session-result", "DUPLICATED_ID"});
  ASSERT_TRUE(bridge.started());
  const auto port = free_port();
  Executor executor(2);
  start_manager(executor, {ClientTunnelConfig{"web", std::nullopt, port, "web.i2p", {}}}, bridge.port());
  ASSERT_TRUE(wait_for([&] { return logs.contains("failed to start client tunnel manager"); }));
  // Leaves time for a second error line to appear before the count is taken.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(logs.count("failed to start client tunnel manager"), 1u);
  EXPECT_EQ(logs.find("failed to start client tunnel manager")->level, Level::Error);
  EXPECT_FALSE(port_accepts(port));
}

// Reads until the end or an error: the bytes that came.
std::string drain(std::uint16_t port, bool& connected) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  // Tells a refused connection from one that was accepted and closed without a byte, since both
  // return an empty string.
  connected = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
  if (connected) {
    char buffer[256];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(ClientTunnelBridge, AnUnreachableDestinationIsAcceptedAndClosedWithoutAByteAndThePortCloses) {
  CaptureLogs logs;
  FakeSamBridge bridge;  // no route: every STREAM CONNECT gets CANT_REACH_PEER
  ASSERT_TRUE(bridge.started());
  const auto port = free_port();
  Executor executor(2);
  start_manager(executor, {ClientTunnelConfig{"nowhere", std::nullopt, port, "aaaa.b32.i2p", {}}}, bridge.port());
  std::string received;
  // Refused attempts are repeated until the tunnel listens; `received` then belongs to the first
  // accepted connection.
  ASSERT_TRUE(wait_for([&] {
    bool connected = false;
    received = drain(port, connected);
    return connected;
  }));
  EXPECT_EQ(received, "") << "accepted, then closed without a byte";
  ASSERT_TRUE(wait_for([&] { return logs.contains("client tunnel exited with error"); }));
  EXPECT_FALSE(port_accepts(port)) << "closed during the pause";
  // One entry: the refused probe above caused no further STREAM CONNECT.
  EXPECT_EQ(bridge.connects(), std::vector<std::string>{"aaaa.b32.i2p"});
  auto line = logs.find("client tunnel exited with error");
  EXPECT_NE(line->field("error").value_or("").find("CANT_REACH_PEER"), std::string::npos)
      << line->field("error").value_or("");
}

}  // namespace
