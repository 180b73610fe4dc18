// Replays the network floods seen against the NTCP2 port on loopback and reports, for each,
// how long a valid router's handshake took meanwhile and how many log bytes the flood caused:
//   idle flood      idle connections from one source address
//   slot holding    idle connections from many sources, filling every handshake slot
//   replay flood    one recorded SessionRequest sent again and again
//   descriptors     a low descriptor limit and a second process taking every descriptor it can
// CTest runs the short form; KORVALEN_FLOOD_FULL=1 gives the full sizes (2,000 connections).
// The only checks are that the valid handshake completes and that the log (INFO and above, as a
// router logs by default) stays small.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>

#include "korvalen-core/transport/ntcp2/descriptors.hpp"
#include "korvalen-core/transport/ntcp2/tests/exchange.hpp"
#include "korvalen-core/transport/ntcp2/tests/raw_peer.hpp"
#include "korvalen-util/log/capture.hpp"
#include "korvalen-util/runtime/async_runtime.hpp"
#include "korvalen-util/runtime/executor.hpp"

namespace korvalen_core::transport::ntcp2::testing {
namespace {

using R = korvalen_util::runtime::AsyncRuntime;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool full() { return std::getenv("KORVALEN_FLOOD_FULL") != nullptr; }

std::size_t log_bytes(const korvalen_util::log::CaptureLogs& logs) {
  std::size_t bytes = 0;
  // What a router logs by default: INFO and above.
  for (const auto& e : logs.events()) {
    if (e.level < korvalen_util::log::Level::Info) continue;
    bytes += e.target.size() + e.message.size() + 32;
    for (const auto& f : e.fields) bytes += f.name.size() + f.value.size() + 2;
  }
  return bytes;
}

struct Net {
  korvalen_util::runtime::Executor executor{2};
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
  korvalen_util::log::CaptureLogs logs;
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
  korvalen_util::log::CaptureLogs logs;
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
  korvalen_util::log::CaptureLogs logs;
  Net net;
  auto& b = net.start();
  const auto request = session_request<R>(b.router).second;
  for (int i = 0; i < count; ++i) (void)net.executor.block_on(answered<R>(address_of(b), request));
  const auto took = net.valid_handshake(b);
  report("replay flood", static_cast<std::size_t>(count), took, log_bytes(logs));
  ASSERT_TRUE(took);
  EXPECT_LT(log_bytes(logs), 16384u);
}

// Disabled: the child process does not report back yet (the run hangs); kept to be finished.
TEST(Ntcp2FloodReplay, DISABLED_DescriptorExhaustion) {
  // This process gets a low limit (the transport sizes its limits to it); a child process
  // connects from many sources until its own descriptors or ours run out, and holds them.
  const auto before = descriptor_limit();
  ASSERT_TRUE(before);
  rlimit low{static_cast<rlim_t>(full() ? 1024 : 512), static_cast<rlim_t>(before->hard)};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  korvalen_util::log::CaptureLogs logs;
  std::optional<Clock::duration> took;
  std::size_t held = 0;
  {
    Net net;
    auto& b = net.start();
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const auto target = address_of(b);
    const std::size_t want = full() ? 4000 : 1500;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      rlimit high{static_cast<rlim_t>(before->hard), static_cast<rlim_t>(before->hard)};
      ::setrlimit(RLIMIT_NOFILE, &high);
      std::uint32_t opened = 0;
      // No allocation after fork in a threaded process: the address is written by hand.
      for (std::size_t i = 0; i < want; ++i) {
        char ip[24];
        format_v4(ip, 127, 2, static_cast<unsigned>(i / 8 % 250), static_cast<unsigned>(2 + i / 2000));
        if (connect_from(ip, target) >= 0) ++opened;
      }
      (void)!::write(ready[1], &opened, sizeof opened);
      char byte;
      (void)!::read(release[0], &byte, 1);
      ::_exit(0);
    }
    std::uint32_t opened = 0;
    ASSERT_EQ(::read(ready[0], &opened, sizeof opened), static_cast<ssize_t>(sizeof opened));
    held = opened;
    took = net.valid_handshake(b);
    ::close(release[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], release[0]}) ::close(fd);
  }
  rlimit restore{static_cast<rlim_t>(before->soft), static_cast<rlim_t>(before->hard)};
  ::setrlimit(RLIMIT_NOFILE, &restore);
  report("descriptors", held, took, log_bytes(logs));
  ASSERT_TRUE(took);
  EXPECT_LT(log_bytes(logs), 16384u);
}

}  // namespace
}  // namespace korvalen_core::transport::ntcp2::testing
