// What hostile peers can make an NTCP2 endpoint hold or log, tested at each limit over real
// loopback sockets on the production runtime: idle floods from one source, the limits on
// inbound handshakes and sessions, the first-byte and handshake deadlines, the clock-skew
// refusal, the delayed close of a first message that cannot be opened, and the log lines.
// Times are only ever checked against lower bounds (timers never fire early) and generous
// upper ones.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <deque>
#include <thread>

#include "korvalen-core/transport/metrics.hpp"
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
using Kind = error::TerminationReason::Kind;
using namespace std::chrono_literals;

struct Endpoints {
  korvalen_runtime::runtime::Executor executor{2};
  std::deque<EndpointHandle> endpoints;  // references stay valid

  EndpointHandle& start(Ntcp2Limits limits = {}) {
    auto e = executor.block_on(start_endpoint<R>({.limits = limits}));
    if (!e) throw std::runtime_error("endpoint did not start");
    endpoints.push_back(std::move(*e));
    return endpoints.back();
  }
  // Dials `to` from `from` and waits for both sides to see the connection.
  std::optional<Clock::duration> connect(EndpointHandle& from, EndpointHandle& to) {
    const auto started = Clock::now();
    auto ok = executor.block_on([](EndpointHandle* a, EndpointHandle* b) -> Async<bool> {
      (void)a->dial.try_send(b->router.info);
      auto ab = co_await wait_established(a->tunnel_rx);
      auto ba = co_await wait_established(b->tunnel_rx);
      co_return ab.has_value() && ba.has_value();
    }(&from, &to));
    if (!ok || !*ok) return std::nullopt;
    return Clock::now() - started;
  }
  ~Endpoints() {
    for (auto& e : endpoints) (void)e.stop.send(Unit{});
    executor.shutdown();
  }
};

// Polls `done` until it holds or 20 s passed.
template <class F>
bool eventually(F done) {
  const auto until = Clock::now() + 20s;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::size_t closed_count(const std::vector<int>& fds) {
  std::size_t closed = 0;
  for (int fd : fds) closed += closed_by_peer(fd) ? 1 : 0;
  return closed;
}

// 2,000 idle connections from 127.0.0.2 (fewer if the descriptor limit cannot hold them: the
// test needs one descriptor per connection on each side).
TEST(Ntcp2ProtectionsTest, IdleFloodFromOneSourceLeavesOtherSourcesUndelayed) {
  korvalen_base::log::CaptureLogs logs;
  const auto limit = raise_descriptor_limit();
  ASSERT_TRUE(limit);
  const std::size_t flood = std::min<std::uint64_t>(2000, (limit->soft - 256) / 2);
  if (flood < 2000) std::printf("descriptor limit %llu: flood of %zu\n", static_cast<unsigned long long>(limit->soft), flood);
  Endpoints net;
  auto& b = net.start();
  auto& a = net.start();
  Sockets idle;
  for (std::size_t i = 0; i < flood; ++i) {
    const int fd = connect_from("127.0.0.2", address_of(b));
    if (fd >= 0) idle.fds.push_back(fd);
  }
  EXPECT_GT(idle.fds.size(), flood * 9 / 10);
  const auto took = net.connect(a, b);
  ASSERT_TRUE(took);
  std::printf("handshake during an idle flood of %zu: %.1f ms\n", idle.fds.size(),
              std::chrono::duration<double, std::milli>(*took).count());
  EXPECT_LT(*took, 3s);
  // The source keeps its few slots; everything beyond them was closed at once, with one line.
  ASSERT_TRUE(eventually([&] { return closed_count(idle.fds) >= idle.fds.size() - Ntcp2Limits{}.max_handshakes_per_source; }));
  EXPECT_GE(logs.count("too many inbound handshakes from one address, connection closed"), 1u);
  EXPECT_LE(logs.count("too many inbound handshakes from one address, connection closed"), 3u);
}

TEST(Ntcp2ProtectionsTest, InboundHandshakeAndSessionLimitsHoldAtTheirBoundaries) {
  Ntcp2Limits limits;
  limits.max_inbound_handshakes = 3;
  limits.max_handshakes_per_source = 2;
  limits.max_sessions = 1;
  // Held connections must outlive the checks even on a slow machine.
  limits.first_byte_deadline = 60s;
  limits.handshake_deadline = 60s;
  Endpoints net;
  auto& b = net.start(limits);
  Sockets held;
  // Two from one source fill its share, a third from there is closed; a second source takes the
  // last slot, and a fourth handshake in all takes the slot of the oldest that has sent nothing.
  for (const char* source : {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    held.fds.push_back(connect_from(source, address_of(b)));
    ASSERT_GE(held.fds.back(), 0);
  }
  EXPECT_TRUE(wait_closed(held.fds[2], 20s)) << "third from one source";
  EXPECT_TRUE(wait_closed(held.fds[0], 20s)) << "the oldest silent one, for the fourth handshake in all";
  EXPECT_FALSE(closed_by_peer(held.fds[1]));
  EXPECT_FALSE(closed_by_peer(held.fds[3]));
  EXPECT_FALSE(closed_by_peer(held.fds[4]));

  // One slot freed: a valid router gets it.
  ::close(std::exchange(held.fds[3], -1));
  auto& a1 = net.start();
  ASSERT_TRUE(net.connect(a1, b));
  // Sessions: the first is kept; a second handshakes, is refused for the limit and reported.
  auto& a2 = net.start();
  ::close(std::exchange(held.fds[0], -1));
  (void)a2.dial.try_send(b.router.info);
  ASSERT_TRUE(eventually([&] { return !b.events_of<TransportEvent::ConnectionClosed>().empty(); }));
  const auto closes = b.events_of<TransportEvent::ConnectionClosed>();
  EXPECT_EQ(closes[0].router_id, a2.router.info.identity.id());
  EXPECT_EQ(closes[0].reason, Kind::ConnectionLimits);
  EXPECT_EQ(b.events_of<TransportEvent::ConnectionEstablished>().size(), 2u);
}

// Idle connections from many sources, each within its share, hold every handshake slot; their
// deadlines lie far beyond the test. Each newer connection takes the slot of the oldest that
// has sent nothing, so a valid router gets its handshake at once.
TEST(Ntcp2ProtectionsTest, SlotsHeldByIdleSourcesGoToNewerConnections) {
  korvalen_base::log::CaptureLogs logs;
  Ntcp2Limits limits;
  limits.max_inbound_handshakes = 32;
  limits.max_handshakes_per_source = 4;
  limits.first_byte_deadline = 300s;
  limits.handshake_deadline = 300s;
  Endpoints net;
  auto& b = net.start(limits);
  auto& a = net.start();
  const auto hold = [&](unsigned first_source) {
    Sockets held;
    for (unsigned source = first_source; source < first_source + 8; ++source) {
      const std::string ip = "127.3." + std::to_string(source) + ".2";
      for (std::size_t i = 0; i < limits.max_handshakes_per_source; ++i) {
        held.fds.push_back(connect_from(ip.c_str(), address_of(b)));
        EXPECT_GE(held.fds.back(), 0);
      }
    }
    return held;
  };
  const Sockets older = hold(0);
  const Sockets newer = hold(8);
  ASSERT_TRUE(eventually([&] { return closed_count(older.fds) == older.fds.size(); })) << "the older ones gave way";

  // A dial refused for want of a slot would be retried until the limit below.
  auto established = net.executor.block_on([](EndpointHandle* a, EndpointHandle* b) -> Async<bool> {
    const auto until = Clock::now() + 30s;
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
  }(&a, &b));
  ASSERT_EQ(established, std::optional<bool>(true));
  ASSERT_TRUE(eventually([&] { return closed_by_peer(newer.fds.front()); })) << "the oldest of the newer ones";
  EXPECT_FALSE(closed_by_peer(newer.fds.back()));
  // Every newer connection was admitted in the place of an older one: none was refused.
  EXPECT_EQ(logs.count("too many inbound handshakes, connection closed"), 0u);
}

// Once every slot holds a whole first message nothing can give way: a newcomer is refused, and
// only then is the refusal logged.
TEST(Ntcp2ProtectionsTest, ANewcomerIsRefusedAndLoggedOnlyWhenNoSlotCanGiveWay) {
  korvalen_base::log::CaptureLogs logs;
  Ntcp2Limits limits;
  limits.max_inbound_handshakes = 4;
  limits.handshake_deadline = 60s;
  Endpoints net;
  auto& b = net.start(limits);
  Sockets whole;
  for (int i = 0; i < 4; ++i) {
    whole.fds.push_back(connect_from("127.4.0.2", address_of(b)));
    ASSERT_GE(whole.fds.back(), 0);
    const auto request = session_request<R>(b.router).second;
    ASSERT_EQ(::send(whole.fds.back(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    // Answered: the request is whole and its handshake goes on.
    char byte;
    ASSERT_EQ(::recv(whole.fds.back(), &byte, 1, 0), 1);
  }
  EXPECT_EQ(logs.count("too many inbound handshakes, connection closed"), 0u);
  Sockets late;
  late.fds.push_back(connect_from("127.4.0.3", address_of(b)));
  ASSERT_GE(late.fds[0], 0);
  EXPECT_TRUE(wait_closed(late.fds[0], 20s));
  EXPECT_EQ(closed_count(whole.fds), 0u);
  EXPECT_EQ(logs.count("too many inbound handshakes, connection closed"), 1u);
  EXPECT_FALSE(b.recorder->counter_value(metrics::kEvictedHandshakesCount));
}

// Connections that send 63 of the first message's 64 bytes from 40 addresses in 40 networks,
// each within its shares, fill every slot and keep coming while valid routers from another
// address dial one after another. Each stalled one would hold its slot for the 10-s read
// timeout; instead the oldest incomplete one gives way, so every dial gets through at its first
// try (the report shows how long each took).
TEST(Ntcp2ProtectionsTest, PartialFirstMessagesFromManyNetworksGiveWayToValidHandshakes) {
  korvalen_base::log::CaptureLogs logs;
  const auto limit = raise_descriptor_limit();
  ASSERT_TRUE(limit);
  constexpr std::size_t kWave = 300;
  constexpr std::size_t kPerDial = 15;
  constexpr std::size_t kDials = 20;
  // Each connection takes a descriptor on each side.
  if (limit->soft < 2 * (kWave + kPerDial * kDials) + 512) GTEST_SKIP() << "descriptor limit " << limit->soft;
  Endpoints net;
  auto& b = net.start();
  std::vector<std::string> sources;
  for (unsigned i = 0; i < 40; ++i) sources.push_back("127." + std::to_string(10 + i) + "." + std::to_string(i) + ".7");
  const Bytes partial(63, 0x6b);
  Sockets held;
  std::size_t opened = 0;
  const auto open_partials = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i, ++opened) {
      const int fd = connect_from(sources[opened % sources.size()].c_str(), address_of(b));
      if (fd < 0) continue;
      (void)::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
      held.fds.push_back(fd);
    }
  };
  open_partials(kWave);
  ASSERT_TRUE(eventually([&] { return closed_count(held.fds) >= kWave - Ntcp2Limits{}.max_inbound_handshakes; }))
      << "the wave fills every slot";

  // More of them arrive before each valid router dials.
  std::size_t completed = 0;
  Clock::duration slowest{};
  for (std::size_t i = 0; i < kDials; ++i) {
    auto& a = net.start();
    open_partials(kPerDial);
    const auto started = Clock::now();
    auto ok = net.executor.block_on([](EndpointHandle* a, EndpointHandle* b) -> Async<bool> {
      (void)a->dial.try_send(b->router.info);
      for (;;) {
        auto event = co_await a->tunnel_rx.recv();
        if (!event) co_return false;
        if (std::holds_alternative<subsystem::InnerSubsystemEvent::ConnectionEstablished>(event->value)) {
          co_return (co_await wait_established(b->tunnel_rx)).has_value();
        }
        if (std::holds_alternative<subsystem::InnerSubsystemEvent::ConnectionFailure>(event->value)) co_return false;
      }
    }(&a, &b));
    if (ok && *ok) {
      ++completed;
      slowest = std::max(slowest, Clock::now() - started);
    }
  }
  std::printf("partial-message flood of %zu connections: %zu of %zu valid handshakes at the first try, slowest %.1f ms\n",
              held.fds.size(), completed, kDials, std::chrono::duration<double, std::milli>(slowest).count());
  EXPECT_GE(completed * 100, kDials * 95);
  EXPECT_GE(b.recorder->counter_value(metrics::kEvictedHandshakesCount).value_or(0), kWave - 256 + kDials);
  // Those the first wave itself evicted were well under a second old.
  EXPECT_GE(b.recorder->counter_value(metrics::kYoungEvictedHandshakesCount).value_or(0), 1u);
  EXPECT_EQ(logs.count("too many inbound handshakes, connection closed"), 0u);
}

// Silent connections from many addresses of one network: a /24 and a /16 each hold no more than
// their share of the slots, the rest are closed at once, with one line per kind.
TEST(Ntcp2ProtectionsTest, OneNetworkHoldsNoMoreThanItsShareOfTheSlots) {
  korvalen_base::log::CaptureLogs logs;
  Ntcp2Limits limits;
  limits.first_byte_deadline = 300s;
  limits.handshake_deadline = 300s;
  struct Case {
    const char* name;
    std::string (*address)(unsigned);  // the n-th of 20 addresses, 4 connections each
    std::size_t kept;
  };
  const Case cases[] = {
      {"one /24", [](unsigned n) { return "127.60.1." + std::to_string(n + 1); }, limits.max_handshakes_per_net24},
      {"one /16", [](unsigned n) { return "127.61." + std::to_string(n) + ".1"; }, limits.max_handshakes_per_net16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoints net;
    auto& b = net.start(limits);
    Sockets idle;
    for (unsigned n = 0; n < 20; ++n) {
      for (int i = 0; i < 4; ++i) {
        idle.fds.push_back(connect_from(c.address(n).c_str(), address_of(b)));
        ASSERT_GE(idle.fds.back(), 0);
      }
    }
    ASSERT_TRUE(eventually([&] { return closed_count(idle.fds) >= idle.fds.size() - c.kept; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(closed_count(idle.fds), idle.fds.size() - c.kept);
    for (std::size_t i = 0; i < c.kept; ++i) EXPECT_FALSE(closed_by_peer(idle.fds[i])) << "connection " << i;
  }
  EXPECT_EQ(logs.count("too many inbound handshakes from one network, connection closed"), 2u);
  EXPECT_EQ(logs.count("too many inbound handshakes, connection closed"), 0u);
}

TEST(Ntcp2ProtectionsTest, SilentAndStalledConnectionsEndAtTheirDeadlines) {
  Ntcp2Limits limits;
  limits.first_byte_deadline = 300ms;
  limits.handshake_deadline = 1s;
  Endpoints net;
  auto& b = net.start(limits);
  struct Case {
    const char* name;
    Clock::duration pause;  // before the bytes
    std::size_t bytes;      // sent, then nothing
    Clock::duration at_least;
  };
  // The read timeout of a started message is 10 s: all must end well before. Bytes that come
  // after a pause within the first-byte deadline end that deadline: the handshake's holds.
  const Case cases[] = {{"silent", 0ms, 0, 300ms}, {"stalled", 0ms, 20, 1s}, {"stalled after a pause", 100ms, 20, 1s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sockets s;
    const auto started = Clock::now();
    s.fds.push_back(connect_from("127.0.0.5", address_of(b)));
    ASSERT_GE(s.fds[0], 0);
    std::this_thread::sleep_for(c.pause);
    if (c.bytes > 0) {
      const Bytes some(c.bytes, 0x5a);
      ASSERT_EQ(::send(s.fds[0], some.data(), some.size(), MSG_NOSIGNAL), static_cast<ssize_t>(some.size()));
    }
    ASSERT_TRUE(wait_closed(s.fds[0], 20s));
    const auto took = Clock::now() - started;
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, 9s);
  }
}

TEST(Ntcp2ProtectionsTest, ClockSkewIsRefusedJustBeyondTheLimitAndLoggedOnce) {
  korvalen_base::log::CaptureLogs logs;
  Endpoints net;
  auto& b = net.start();
  const auto skew = static_cast<std::int64_t>(Ntcp2Limits{}.max_clock_skew_secs);
  struct Case {
    std::int64_t offset;
    bool answered;
  };
  const Case cases[] = {{-(skew - 5), true}, {skew - 5, true}, {-(skew + 5), false},
                        {skew + 5, false},   {-(skew + 900), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    auto request = session_request<R>(b.router, c.offset).second;
    auto got = net.executor.block_on(answered<R>(address_of(b), std::move(request)));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.answered);
  }
  EXPECT_EQ(logs.count("clock skew with remote router too large"), 1u);
}

TEST(Ntcp2ProtectionsTest, RefusedFirstMessageIsClosedAfterADelayAndReplaysAreLoggedOnce) {
  korvalen_base::log::CaptureLogs logs;
  Endpoints net;
  auto& b = net.start();
  {
    Sockets s;
    const auto started = Clock::now();
    s.fds.push_back(connect_from("127.0.0.6", address_of(b)));
    ASSERT_GE(s.fds[0], 0);
    const Bytes garbage(64, 0x41);
    ASSERT_EQ(::send(s.fds[0], garbage.data(), garbage.size(), MSG_NOSIGNAL), 64);
    ASSERT_TRUE(wait_closed(s.fds[0], 20s));
    EXPECT_GE(Clock::now() - started, kMinLinger);
  }
  // One SessionRequest, answered once, then replayed: every replay is refused, one line says so.
  const auto request = session_request<R>(b.router).second;
  auto first = net.executor.block_on(answered<R>(address_of(b), request));
  ASSERT_TRUE(first && *first);
  for (int i = 0; i < 50; ++i) {
    auto again = net.executor.block_on(answered<R>(address_of(b), request));
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  }
  EXPECT_EQ(logs.count("replayed `SessionRequest` refused"), 1u);
}

}  // namespace
}  // namespace korvalen_core::transport::ntcp2::testing
