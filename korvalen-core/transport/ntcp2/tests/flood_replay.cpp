// Replays the network floods seen against the NTCP2 port on loopback and reports, for each,
// how long a valid router's handshake took meanwhile and how many log bytes the flood caused:
//   idle flood      idle connections from one source address
//   slot holding    idle connections from many sources, filling every handshake slot
//   replay flood    one recorded SessionRequest sent again and again
//   descriptors     a router at a low descriptor limit (a second process) under an idle flood
//                   and more dialers than it has room for
// CTest runs the short form; KORVALEN_FLOOD_FULL=1 gives the full sizes (2,000 connections).
// The only checks are that the valid handshake completes and that the log (INFO and above, as a
// router logs by default) stays small.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "korvalen-core/transport/ntcp2/descriptors.hpp"
#include "korvalen-core/transport/ntcp2/tests/exchange.hpp"
#include "korvalen-core/transport/ntcp2/tests/raw_peer.hpp"
#include "korvalen-base/log/capture.hpp"
#include "korvalen-core/transport/testing/async_ntcp2.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"
#include "korvalen-runtime/runtime/executor.hpp"

namespace korvalen_core::transport::ntcp2::testing {
namespace {

using R = korvalen_runtime::runtime::AsyncRuntime;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool full() { return std::getenv("KORVALEN_FLOOD_FULL") != nullptr; }

std::size_t log_bytes(const korvalen_base::log::CaptureLogs& logs) {
  std::size_t bytes = 0;
  // What a router logs by default: INFO and above.
  for (const auto& e : logs.events()) {
    if (e.level < korvalen_base::log::Level::Info) continue;
    bytes += e.target.size() + e.message.size() + 32;
    for (const auto& f : e.fields) bytes += f.name.size() + f.value.size() + 2;
  }
  return bytes;
}

struct Net {
  korvalen_runtime::runtime::Executor executor{2};
  std::deque<EndpointHandle> endpoints;
  EndpointHandle& start(Ntcp2Limits limits = {}) {
    auto e = executor.block_on(start_endpoint<R>({.limits = limits}));
    if (!e) throw std::runtime_error("endpoint did not start");
    endpoints.push_back(std::move(*e));
    return endpoints.back();
  }
  // A fresh router dials `to` until both sides see the session (a refused dial is retried):
  // the time from the first dial, or nothing after 60 s.
  std::optional<Clock::duration> valid_handshake(EndpointHandle& to) {
    auto& from = start();
    const auto started = Clock::now();
    auto ok = executor.block_on([](EndpointHandle* a, EndpointHandle* b) -> Async<bool> {
      const auto until = Clock::now() + 60s;
      while (Clock::now() < until) {
        (void)a->dial.try_send(b->router.info);
        for (;;) {
          auto event = co_await a->tunnel_rx.recv();
          if (!event) co_return false;
          if (std::holds_alternative<subsystem::InnerSubsystemEvent::ConnectionEstablished>(event->value)) {
            co_return (co_await wait_established(b->tunnel_rx)).has_value();
          }
          if (std::holds_alternative<subsystem::InnerSubsystemEvent::ConnectionFailure>(event->value)) break;
        }
        co_await R::delay(20ms);
      }
      co_return false;
    }(&from, &to));
    if (!ok || !*ok) return std::nullopt;
    return Clock::now() - started;
  }
  ~Net() {
    for (auto& e : endpoints) (void)e.stop.send(Unit{});
    executor.shutdown();
  }
};

void format_v4(char* out, unsigned a, unsigned b, unsigned c, unsigned d) {
  for (unsigned part : {a, b, c, d}) {
    if (part >= 100) *out++ = static_cast<char>('0' + part / 100);
    if (part >= 10) *out++ = static_cast<char>('0' + part / 10 % 10);
    *out++ = static_cast<char>('0' + part % 10);
    *out++ = '.';
  }
  out[-1] = '\0';
}

void report(const char* scenario, std::size_t load, std::optional<Clock::duration> took, std::size_t bytes) {
  std::printf("%-14s %6zu   valid handshake %9.1f ms   log %7zu bytes\n", scenario, load,
              took ? std::chrono::duration<double, std::milli>(*took).count() : -1.0, bytes);
}

TEST(Ntcp2FloodReplay, IdleFloodFromOneSource) {
  const std::size_t count = full() ? 2000 : 300;
  raise_descriptor_limit();
  korvalen_base::log::CaptureLogs logs;
  Net net;
  auto& b = net.start();
  Sockets idle;
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = connect_from("127.0.0.2", address_of(b));
    if (fd >= 0) idle.fds.push_back(fd);
  }
  const auto took = net.valid_handshake(b);
  report("idle flood", idle.fds.size(), took, log_bytes(logs));
  ASSERT_TRUE(took);
  EXPECT_LT(log_bytes(logs), 16384u);
}

TEST(Ntcp2FloodReplay, SlotHoldingFromManySources) {
  // Every global slot held by idle connections, per-source limits respected: a valid router
  // gets a slot when the first-byte deadline frees them.
  Ntcp2Limits limits;
  limits.max_inbound_handshakes = full() ? 256 : 64;
  limits.first_byte_deadline = full() ? 5s : 1s;
  raise_descriptor_limit();
  korvalen_base::log::CaptureLogs logs;
  Net net;
  auto& b = net.start(limits);
  Sockets idle;
  for (std::size_t source = 0; source < limits.max_inbound_handshakes / limits.max_handshakes_per_source + 4; ++source) {
    const std::string ip = "127.1." + std::to_string(source) + ".2";
    for (std::size_t i = 0; i < limits.max_handshakes_per_source; ++i) {
      const int fd = connect_from(ip.c_str(), address_of(b));
      if (fd >= 0) idle.fds.push_back(fd);
    }
  }
  const auto took = net.valid_handshake(b);
  report("slot holding", idle.fds.size(), took, log_bytes(logs));
  ASSERT_TRUE(took);
  EXPECT_LT(log_bytes(logs), 16384u);
}

TEST(Ntcp2FloodReplay, ReplayFlood) {
  const int count = full() ? 1000 : 200;
  korvalen_base::log::CaptureLogs logs;
  Net net;
  auto& b = net.start();
  const auto request = session_request<R>(b.router).second;
  for (int i = 0; i < count; ++i) (void)net.executor.block_on(answered<R>(address_of(b), request));
  const auto took = net.valid_handshake(b);
  report("replay flood", static_cast<std::size_t>(count), took, log_bytes(logs));
  ASSERT_TRUE(took);
  EXPECT_LT(log_bytes(logs), 16384u);
}

// The router under a low descriptor limit runs in a second process started from this binary:
// its soft and hard limit are both set there, so that the transport cannot raise them, and our
// own floods and dialers do not count against it. It talks to us by lines on its stdin and stdout.
constexpr const char* kRouterLimitVariable = "KORVALEN_LOW_DESCRIPTOR_ROUTER";
constexpr rlim_t kLowLimit = 192;
// What the transport makes of kLowLimit: 64 descriptors beyond the reserve, an eighth of them
// for handshakes and the rest for sessions.
constexpr std::size_t kLowLimitSessions = 56;
constexpr int kFilesOpenedAtTheEnd = 16;

std::string line_from(FILE* in, std::string_view prefix) {
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, in) != nullptr) {
    std::string line(buffer);
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return {};
}

std::vector<std::uint8_t> from_hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < text.size() && std::isxdigit(text[i]) && std::isxdigit(text[i + 1]); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
  }
  return out;
}

TEST(Ntcp2FloodReplay, DISABLED_RouterAtALowDescriptorLimit) {
  const char* limit_text = std::getenv(kRouterLimitVariable);
  ASSERT_NE(limit_text, nullptr);
  const auto limit = static_cast<rlim_t>(std::stoul(limit_text));
  rlimit low{limit, limit};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  korvalen_base::log::CaptureLogs logs;
  Net net;
  auto& b = net.start();
  std::printf("router ");
  for (auto byte : b.router.bytes) std::printf("%02x", byte);
  std::printf("\n");
  std::fflush(stdout);
  // The parent says how many of its dialers completed their side; ours may lag behind a little.
  const std::size_t dialed = std::stoul("0" + line_from(stdin, "report "));
  const auto count_refused = [&] {
    std::size_t refused = 0;
    for (const auto& closed : b.events_of<TransportEvent::ConnectionClosed>()) {
      refused += closed.reason == error::TerminationReason::Kind::ConnectionLimits ? 1 : 0;
    }
    return refused;
  };
  const auto caught_up = Clock::now() + 20s;
  while (Clock::now() < caught_up && (b.events_of<TransportEvent::ConnectionEstablished>().size() < dialed ||
                                      count_refused() + kLowLimitSessions < dialed)) {
    std::this_thread::sleep_for(5ms);
  }

  // Files can still be opened: the sessions and handshakes left room for them.
  int files = 0;
  std::vector<int> opened;
  for (int i = 0; i < kFilesOpenedAtTheEnd; ++i) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) opened.push_back(fd);
  }
  files = static_cast<int>(opened.size());
  for (int fd : opened) ::close(fd);
  std::size_t accept_errors = 0;
  for (const auto& e : logs.events()) {
    accept_errors += e.level == korvalen_base::log::Level::Warn && e.message == "failed to accept inbound connection";
  }
  std::printf("report established %zu refused %zu files %d lowered %zu near %zu accept_errors %zu log %zu\n",
              b.events_of<TransportEvent::ConnectionEstablished>().size(), count_refused(), files,
              logs.count("file descriptor limit lowers the ntcp2 limits"), logs.count("ntcp2 sessions near their limit"),
              accept_errors, log_bytes(logs));
  std::fflush(stdout);
  (void)line_from(stdin, "end");
}

struct LowLimitRouter {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;

  LowLimitRouter() {
    int down[2];
    int up[2];
    if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) return;
    std::vector<std::string> variables;
    for (char** e = environ; *e != nullptr; ++e) variables.emplace_back(*e);
    variables.push_back(std::string(kRouterLimitVariable) + "=" + std::to_string(kLowLimit));
    std::vector<char*> envp;
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=Ntcp2FloodReplay.DISABLED_RouterAtALowDescriptorLimit";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    // Only the two ends dup'ed onto stdin and stdout reach the child: every other descriptor
    // here is close-on-exec, so the child sees the end of its input when we close ours.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, down[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, up[1], STDOUT_FILENO);
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(down[0]);
    ::close(up[1]);
    if (spawned != 0) {
      pid = -1;
      ::close(down[1]);
      ::close(up[0]);
      return;
    }
    to = ::fdopen(down[1], "w");
    from = ::fdopen(up[0], "r");
  }
  void say(const char* line) {
    std::fputs(line, to);
    std::fflush(to);
  }
  // True when the child ended well.
  bool finish() {
    if (pid < 0) return false;
    if (to != nullptr) std::fclose(std::exchange(to, nullptr));
    int status = 0;
    const bool ended = ::waitpid(std::exchange(pid, -1), &status, 0) > 0;
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  ~LowLimitRouter() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      (void)finish();
    }
    if (to != nullptr) std::fclose(to);
    if (from != nullptr) std::fclose(from);
  }
};

// A fresh router here dials `to` (again after a refusal, for up to 60 s) until its side of the
// handshake completes: the time from the first dial, or nothing.
std::optional<Clock::duration> dial_until_established(Net& net, const primitives::RouterInfo& to) {
  auto& from = net.start();
  const auto started = Clock::now();
  auto ok = net.executor.block_on([](EndpointHandle* a, primitives::RouterInfo to) -> Async<bool> {
    const auto until = Clock::now() + 60s;
    while (Clock::now() < until) {
      (void)a->dial.try_send(to);
      for (;;) {
        auto event = co_await a->tunnel_rx.recv();
        if (!event) co_return false;
        if (std::holds_alternative<subsystem::InnerSubsystemEvent::ConnectionEstablished>(event->value)) co_return true;
        if (std::holds_alternative<subsystem::InnerSubsystemEvent::ConnectionFailure>(event->value)) break;
      }
      co_await R::delay(20ms);
    }
    co_return false;
  }(&from, to));
  if (!ok || !*ok) return std::nullopt;
  return Clock::now() - started;
}

// At a descriptor limit of 192, an idle flood from many sources and more dialers than the
// sessions it has room for: every descriptor the router takes is within its limits, so it never
// fails an accept, a valid router gets its handshake, the sessions beyond the limit are refused
// and logged, and files can still be opened.
TEST(Ntcp2FloodReplay, DescriptorExhaustion) {
  raise_descriptor_limit();
  LowLimitRouter child;
  ASSERT_GT(child.pid, 0);
  const auto info = primitives::RouterInfo::parse(from_hex(line_from(child.from, "router ")));
  ASSERT_TRUE(info);
  const auto target = info->address(primitives::TransportKind::Ntcp2)->socket_address;
  ASSERT_TRUE(target);

  const std::size_t flood = full() ? 2000 : 600;
  Sockets idle;
  for (std::size_t i = 0; i < flood; ++i) {
    char ip[24];
    format_v4(ip, 127, 2, static_cast<unsigned>(i / 8 % 250), static_cast<unsigned>(2 + i / 2000));
    const int fd = connect_from(ip, *target);
    if (fd >= 0) idle.fds.push_back(fd);
  }
  Net net;
  const auto took = dial_until_established(net, *info);
  std::size_t dialed = took ? 1 : 0;
  for (std::size_t i = 0; i < kLowLimitSessions + 4; ++i) dialed += dial_until_established(net, *info) ? 1 : 0;

  child.say(("report " + std::to_string(dialed) + "\n").c_str());
  const std::string figures = line_from(child.from, "report ");
  std::size_t established = 0, refused = 0, lowered = 0, near = 0, accept_errors = 0, bytes = 0;
  int files = 0;
  ASSERT_EQ(std::sscanf(figures.c_str(), "established %zu refused %zu files %d lowered %zu near %zu accept_errors %zu log %zu",
                        &established, &refused, &files, &lowered, &near, &accept_errors, &bytes),
            7)
      << figures;
  child.say("end\n");
  EXPECT_TRUE(child.finish());
  report("descriptors", idle.fds.size(), took, bytes);

  ASSERT_TRUE(took) << "no valid handshake during the idle flood";
  EXPECT_EQ(dialed, kLowLimitSessions + 5);
  EXPECT_EQ(established, dialed);
  EXPECT_EQ(refused, dialed - kLowLimitSessions);
  EXPECT_EQ(files, kFilesOpenedAtTheEnd);
  EXPECT_EQ(lowered, 1u);
  EXPECT_EQ(near, 1u);
  EXPECT_EQ(accept_errors, 0u);
  EXPECT_LT(bytes, 16384u);
}

}  // namespace
}  // namespace korvalen_core::transport::ntcp2::testing
