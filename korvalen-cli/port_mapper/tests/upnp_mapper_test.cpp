// The UPnP mapper on the production runtime with a shortened address cycle, against the fake IGD
// of fake_gateways.py in a second process (127.0.0.1): what it maps, reports and removes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvalen-base/log/capture.hpp"
#include "korvalen-base/task/async.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-cli/port_mapper/upnp/mapper.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"
#include "korvalen-runtime/runtime/executor.hpp"

namespace {

using namespace std::chrono_literals;
using korvalen_base::net::IpAddr;
using korvalen_cli::port_mapper::Completion;
using korvalen_cli::port_mapper::MapperHandover;
using korvalen_cli::port_mapper::upnp::UpnpMapper;
using R = korvalen_runtime::runtime::AsyncRuntime;
namespace task = korvalen_base::task;

// serve_igd.py as a child process; its standard input open keeps it alive.
class FakeIgdProcess {
 public:
  // Starts the script with both standard streams on pipes and waits for the one line it prints:
  // the device URL and the control port. Failure to get that line throws, so a test does not run
  // without its gateway.
  FakeIgdProcess() {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    // In the child the pipe ends become standard input and output. Its copies of the parent's ends
    // are closed, because a write end left open here would keep its own input from reaching end of
    // file. The _exit runs only if exec fails and skips the exit handlers inherited from the test
    // process.
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(in[1]);
      ::close(out[0]);
      ::execlp("python3", "python3", SERVE_IGD_SCRIPT, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // Held until the destructor; closing it gives the script end of file.
    stdin_ = in[1];
    FILE* stream = ::fdopen(out[0], "r");
    char line[512] = {};
    // Blocks until the script has printed its line. The parent has closed its copy of the write
    // end, so a child that dies early gives end of file here, not a hang.
    if (stream == nullptr || std::fgets(line, sizeof line, stream) == nullptr) throw std::runtime_error("no fake IGD");
    // Closes the pipe descriptor under the stream as well.
    std::fclose(stream);
    std::istringstream words(line);
    words >> url_ >> control_port_;
  }
  // Closes the input, asks the script to end and reaps it, so that no zombie process is left
  // between tests.
  ~FakeIgdProcess() {
    ::close(stdin_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& url() const { return url_; }

  // One blocking request to the control port on loopback. HTTP/1.0 without keep-alive lets the
  // server's close mark the end of the answer, so the body is read to end of file without a
  // length.
  std::string get(const std::string& path) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(control_port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
    const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
    (void)!::write(fd, request.data(), request.size());
    std::string response;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) response.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    const auto body = response.find("\r\n\r\n");
    // The 4 skips the blank line that ends the headers; an answer without one counts as an empty
    // body.
    return body == std::string::npos ? "" : response.substr(body + 4);
  }
  // The answer is not looked at, but it is read to its end before the call returns.
  void set(const std::string& query) const { (void)get("/test/set?" + query); }
  // One line per action: its name, then NAME=VALUE for every argument.
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    std::istringstream lines(get("/test/actions"));
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // An action without arguments has no space: find gives npos and substr then keeps the whole
    // line.
    for (const auto& a : actions()) out.push_back(a.substr(0, a.find(' ')));
    return out;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string url_;
  std::uint16_t control_port_ = 0;
};

// Plays the PortMapper's part: it keeps the address receiver and the shutdown sender and gives the
// mapper the opposite ends, so a test can read, ask for shutdown or drop the link.
class UpnpMapperTest : public ::testing::Test {
 protected:
  // Starts the mapper with a 300-ms cycle.
  void start(std::optional<std::uint16_t> ssu2 = 25116) {
    auto [address_tx, address_rx] = task::channel<IpAddr>(64);
    auto [shutdown_tx, shutdown_rx] = task::oneshot<Completion>();
    addresses_ = std::move(address_rx);
    shutdown_tx_ = std::move(shutdown_tx);
    // NAT-PMP off, UPnP on, and the device URL given, so that the mapper talks to the fake
    // gateway.
    MapperHandover handover{{false, true, "korvalen", std::nullopt, igd_.url()}, 25115, ssu2, std::move(address_tx),
                            std::move(shutdown_rx)};
    R::spawn(UpnpMapper::run(UpnpMapper(std::move(handover), 300ms)));
  }

  // The next reported address, if one comes within `limit`.
  std::optional<IpAddr> next(std::chrono::milliseconds limit) {
    // The lambda captures nothing on purpose: captures live in the lambda object, not in the
    // coroutine's frame, so what the coroutine needs is passed as parameters.
    auto wait = [](task::Receiver<IpAddr>& rx, std::chrono::milliseconds limit) -> task::Async<std::optional<IpAddr>> {
      auto deadline = R::timer(limit);
      co_return co_await task::poll_fn([&](task::Context& cx) -> task::Poll<std::optional<IpAddr>> {
        // The channel is polled before the timer, so an address already there wins over an expired
        // deadline. A closed channel also gives an empty result, which the caller can't tell from
        // a time-out.
        if (auto got = rx.poll_recv(cx); got.is_ready()) return got.take();
        if (deadline.poll(cx).is_ready()) return std::optional<IpAddr>();
        return task::Pending;
      });
    };
    // block_on wraps the result in a further optional; value_or flattens the two.
    return executor_.block_on(wait(addresses_, limit)).value_or(std::nullopt);
  }

  // Asks for the shutdown and waits for the completion; false if it did not come in time.
  bool shut_down(std::chrono::milliseconds limit) {
    auto [completion, done] = task::oneshot<task::Unit>();
    (void)shutdown_tx_.send(std::move(completion));
    auto wait = [](task::OneshotReceiver<task::Unit> done, std::chrono::milliseconds limit) -> task::Async<bool> {
      auto deadline = R::timer(limit);
      co_return co_await task::poll_fn([&](task::Context& cx) -> task::Poll<bool> {
        // A completion dropped without being sent makes the receiver ready with no value, which
        // counts as false, like a time-out.
        if (auto got = done.poll(cx); got.is_ready()) return got.take().has_value();
        if (deadline.poll(cx).is_ready()) return false;
        return task::Pending;
      });
    };
    return executor_.block_on(wait(std::move(done), limit)).value_or(false);
  }

  // Polls on the real clock every 20 ms, for conditions that no channel announces. The check after
  // the loop catches a condition that came true during the last sleep.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

  // Members are destroyed in reverse order: the channel ends go first, then the executor, and the
  // gateway process last, so it outlives the executor.
  FakeIgdProcess igd_;
  korvalen_runtime::runtime::Executor executor_{2};
  task::Receiver<IpAddr> addresses_;
  task::OneshotSender<Completion> shutdown_tx_;
};

TEST_F(UpnpMapperTest, MapsReportsEachChangeAndRemovesUdpThenTcp) {
  korvalen_base::log::CaptureLogs logs;
  start();
  EXPECT_EQ(next(10s), IpAddr::v4(127, 78, 0, 1));
  const auto actions = igd_.actions();
  // At least three, because further address checks may have come in since the first address was
  // read.
  ASSERT_GE(actions.size(), 3u);
  // The internal client is the address miniupnpc connected from.
  EXPECT_EQ(actions[0], "AddPortMapping NewRemoteHost= NewExternalPort=25115 NewProtocol=TCP NewInternalPort=25115 "
                        "NewInternalClient=127.0.0.1 NewEnabled=1 NewPortMappingDescription=korvalen NewLeaseDuration=0");
  EXPECT_EQ(actions[1], "AddPortMapping NewRemoteHost= NewExternalPort=25116 NewProtocol=UDP NewInternalPort=25116 "
                        "NewInternalClient=127.0.0.1 NewEnabled=1 NewPortMappingDescription=korvalen NewLeaseDuration=0");
  EXPECT_EQ(actions[2], "GetExternalIPAddress");

  // Going back to the first address counts as a change too: the comparison is with the last
  // address, not with all those seen.
  igd_.set("address=127.79.0.1");
  EXPECT_EQ(next(5s), IpAddr::v4(127, 79, 0, 1));
  igd_.set("address=127.78.0.1");
  EXPECT_EQ(next(5s), IpAddr::v4(127, 78, 0, 1));
  // Unchanged: asked every cycle, never sent again.
  EXPECT_FALSE(next(1s));
  const auto asked = igd_.names().size();
  // Two mappings, three checks that found a new address, and at least two of the roughly three
  // 300-ms cycles in the idle second.
  EXPECT_GE(asked, 7u);

  EXPECT_TRUE(shut_down(10s));
  const auto shutdown = logs.find("shutting down upnp port manager");
  ASSERT_TRUE(shutdown);
  EXPECT_EQ(shutdown->field("ssu2_active"), "true");
  EXPECT_EQ(shutdown->field("ntcp2_active"), "true");
  // Read after the completion, so both deletions are already on the list.
  const auto after = igd_.actions();
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[after.size() - 2], "DeletePortMapping NewRemoteHost= NewExternalPort=25116 NewProtocol=UDP");
  EXPECT_EQ(after.back(), "DeletePortMapping NewRemoteHost= NewExternalPort=25115 NewProtocol=TCP");
  // rfind from position 0 can match only at the start of the line, so this is a prefix test.
  for (const auto& a : after) EXPECT_EQ(a.rfind("FAULT", 0), std::string::npos) << a;
}

TEST_F(UpnpMapperTest, IgnoresIpv6AndADroppedPortMapperStillRemovesTheMappings) {
  korvalen_base::log::CaptureLogs logs;
  // Set before the start, so that the very first answer is IPv6.
  igd_.set("address=::1");
  start();
  // The first check and the later ones log different wordings; seeing both shows that the mapper
  // went on checking after an IPv6 answer.
  ASSERT_TRUE(wait_until([&] { return logs.contains("ignoring ipv6 external address"); }, 10s));
  ASSERT_TRUE(wait_until([&] { return logs.contains("ignoring external ipv6 address"); }, 5s)) << "the later wording";
  // Nothing was sent yet, so the first IPv4 answer is.
  igd_.set("address=127.78.0.1");
  EXPECT_EQ(next(5s), IpAddr::v4(127, 78, 0, 1));
  { auto dropped = std::move(shutdown_tx_); }
  // The sender was destroyed without a request. This wait can end on the first of the two
  // deletions; the pause after it leaves time for the second.
  ASSERT_TRUE(wait_until([&] { return igd_.names().back() == "DeletePortMapping"; }, 5s));
  std::this_thread::sleep_for(200ms);
  const auto names = igd_.names();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "DeletePortMapping");
  // The log line belongs to a requested shutdown, not to a dropped sender.
  EXPECT_FALSE(logs.contains("shutting down upnp port manager"));
}

// A gateway that keeps its answers coming a line a second, so that no read time-out of the
// library fires: each deletion is given 5 s, and the shutdown ends in about 10 s.
TEST_F(UpnpMapperTest, AGatewayThatHangsHoldsTheShutdownUpForAtMostTenSeconds) {
  korvalen_base::log::CaptureLogs logs;
  start();
  // Waiting for the address puts both mappings behind us before the gateway turns slow.
  ASSERT_EQ(next(10s), IpAddr::v4(127, 78, 0, 1));
  igd_.set("mode=trickle");
  const auto begun = std::chrono::steady_clock::now();
  // The 60 s limit is far above the expected 10 s, so a slow shutdown fails on the measured time
  // below, not on a missing completion.
  EXPECT_TRUE(shut_down(60s));
  const auto took = std::chrono::steady_clock::now() - begun;
  // Two deletions of 5 s give about 10 s. The upper bound leaves room for a slow machine, and the
  // lower one would fail if only one deletion, about 5 s, had been waited for.
  EXPECT_LT(took, 15s);
  EXPECT_GE(took, 9s) << "both deletions were given their time";
}

// Refusals change nothing but the DEBUG lines; each port is still removed at shutdown.
TEST_F(UpnpMapperTest, RefusedActionsAndOnlyAnNtcp2Port) {
  korvalen_base::log::CaptureLogs logs;
  // Set before the start, so that the mapping is refused as well as the address.
  igd_.set("mode=refuse");
  start(std::nullopt);
  ASSERT_TRUE(wait_until([&] { return logs.contains("failed to fetch external address"); }, 10s));
  EXPECT_EQ(logs.count("operation failed"), 6u) << "three for the mapping, three for the address";
  // Each action is tried three times, and a refused mapping does not keep the address from being
  // asked for.
  EXPECT_EQ(igd_.names(), (std::vector<std::string>{"AddPortMapping", "AddPortMapping", "AddPortMapping",
                                                    "GetExternalIPAddress", "GetExternalIPAddress",
                                                    "GetExternalIPAddress"}));
  EXPECT_FALSE(next(100ms));
  // Answers again, so that the deletion can go through.
  igd_.set("mode=answer");
  EXPECT_TRUE(shut_down(10s));
  const auto after = igd_.actions();
  EXPECT_EQ(after.back(), "DeletePortMapping NewRemoteHost= NewExternalPort=25115 NewProtocol=TCP");
  // The entry before the TCP deletion is an address check, where a UDP deletion would stand if
  // there had been an SSU2 port.
  EXPECT_NE(after[after.size() - 2].rfind("GetExternalIPAddress", 0), std::string::npos) << "no UDP deletion";
  EXPECT_EQ(logs.find("shutting down upnp port manager")->field("ssu2_active"), "false");
}

}  // namespace
