// The console over real loopback sockets where a test needs its limits or settings changed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "korvalen-cli/ui/web/router_ui.hpp"

namespace {

using korvalen_base::task::Unit;
using korvalen_cli::ui::web::RouterUi;
using korvalen_cli::ui::web::RouterUiLimits;
using korvalen_core::events::RouterEvent;
using namespace std::chrono_literals;

// The channels are declared before ui because its constructor takes ends of both, and members are
// initialized in declaration order. Port 0 lets the kernel pick a free port, so the tests need no
// fixed one; they ask ui.port() for it after start().
struct Console {
  std::pair<korvalen_base::task::Sender<RouterEvent>, korvalen_base::task::Receiver<RouterEvent>> events =
      korvalen_base::task::channel<RouterEvent>(64);
  std::pair<korvalen_base::task::Sender<Unit>, korvalen_base::task::Receiver<Unit>> shutdown =
      korvalen_base::task::channel<Unit>(1);
  RouterUi ui;

  Console(std::uint64_t refresh, RouterUiLimits limits)
      : ui(korvalen_core::events::EventSubscriber(std::move(events.second)), std::uint16_t{0}, refresh, shutdown.first,
           limits) {}
};

// The caller owns the returned descriptor and closes it. A failed connect is recorded as a test
// failure, but the descriptor is still returned.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Milliseconds until the peer closes (read gives 0 or an error), or -1 after `limit`.
long closed_after(int fd, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  pollfd p{fd, POLLIN, 0};
  // Bytes that arrive before the close are read and dropped, and each new wait gets the full limit
  // again.
  while (::poll(&p, 1, static_cast<int>(limit.count())) > 0) {
    char buf[512];
    if (::read(fd, buf, sizeof buf) <= 0) {
      return static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    }
  }
  return -1;
}

// The state exists from construction on, so no start() is needed here.
TEST(RouterUi, ARefreshOfZeroIsTenSeconds) {
  Console zero(0, {});
  EXPECT_EQ(zero.ui.state()->refresh_interval(), 10s);
  Console three(3, {});
  EXPECT_EQ(three.ui.state()->refresh_interval(), 3s);
}

TEST(RouterUi, AHeadNotWholeInTimeEndsTheConnection) {
  RouterUiLimits limits;
  limits.head_timeout = 300ms;
  Console c(1, limits);
  ASSERT_TRUE(c.ui.start());
  ASSERT_NE(c.ui.port(), 0);

  const int slow = connect_to(c.ui.port());
  // The empty line that ends a head is missing, so the console keeps waiting for the rest until
  // the 300 ms run out.
  const std::string part = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_EQ(::write(slow, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  const long after = closed_after(slow, 3000ms);
  // The lower bound sits under 300 because closed_after starts its clock only after the connect
  // and the write; the upper one leaves room for a slow machine.
  EXPECT_GE(after, 250);
  EXPECT_LT(after, 2000);
  ::close(slow);

  // An idle kept-alive connection is ended the same way, after its answer.
  const int idle = connect_to(c.ui.port());
  // An unknown path gets an answer without a body, and the connection then stays open waiting for
  // another head.
  const std::string request = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::write(idle, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  char buf[256];
  const auto n = ::read(idle, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 404");
  EXPECT_NE(std::string(buf, static_cast<std::size_t>(n)).find("Content-Length: 0"), std::string::npos);
  EXPECT_GE(closed_after(idle, 3000ms), 0);
  ::close(idle);
}

TEST(RouterUi, ConnectionsOverTheLimitWaitForAFreeSlot) {
  RouterUiLimits limits;
  limits.max_connections = 2;
  Console c(1, limits);
  ASSERT_TRUE(c.ui.start());
  const int a = connect_to(c.ui.port());
  const int b = connect_to(c.ui.port());
  // Gives the console time to accept a and b. They send nothing but still hold both slots, and the
  // default head timeout of 10 s is far longer than this test's waits, so neither slot frees
  // itself.
  std::this_thread::sleep_for(100ms);
  const int waiting = connect_to(c.ui.port());  // in the backlog, not served
  const std::string request = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::write(waiting, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  pollfd p{waiting, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 500), 0) << "served while the slots were taken";
  ::close(a);
  // The request was written before the slot was free, so the answer must come without the client
  // sending more.
  EXPECT_EQ(::poll(&p, 1, 3000), 1) << "not served once a slot was free";
  ::close(b);
  ::close(waiting);
}

}  // namespace
