// Three routers' sessions on the production runtime, each router with its own UDP socket on
// 127.0.0.1: a thousand messages of mixed sizes to each peer, every one received exactly once
// and intact. Each round's messages go once the previous ones have arrived (the sessions resend
// nothing, so the test must not overrun the kernel's socket buffers).

#include <gtest/gtest.h>

#include "korvalen-core/transport/ssu2/tests/exchange.hpp"
#include "korvalen-core/transport/testing/async_ssu2_session.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"
#include "korvalen-runtime/runtime/executor.hpp"

namespace korvalen_core::transport::ssu2 {
namespace {

using namespace std::chrono_literals;
using R = korvalen_runtime::runtime::AsyncRuntime;
using korvalen_base::task::Duration;
using namespace testing;

// Counted per sender and receiver pair, so each router should end with 2 * 1000 distinct messages.
constexpr std::uint32_t kMessages = 1000;
// Applies to each pass of the `shift` loop, and its clock starts only after that pass's sends, so
// the wait for the senders is not covered.
constexpr Duration kRoundDeadline = 20s;

// An empty `failure` means every round completed. `any_ended` is filled in only after the rounds,
// so it stays false when a refused send returns early.
struct Outcome {
  std::array<Received, kRouters> received;
  std::string failure;
  bool any_ended = false;
};

// Counts distinct (from, index) pairs over all routers. A duplicate cannot stand in for a missing
// message, and a corrupted one is not counted, so its round runs into the deadline.
std::size_t total(const std::array<Received, kRouters>& received) {
  std::size_t n = 0;
  for (const auto& r : received) n += r.times.size();
  return n;
}

// Wires up the routers, spawns their tasks, then drives the rounds itself. It needs kRouters bound
// sockets and takes them by value, because each is moved into its router's socket task.
korvalen_base::task::Async<Outcome> exchange(std::vector<R::UdpSocket> sockets) {
  Outcome outcome;
  const auto expiration = R::time_since_epoch() + 24h;
  std::array<ExchangeRouter<R>, kRouters> routers;
  // All addresses are read before any socket is moved away: router 1's contexts need router 0's
  // address after socket 0 has gone to its task.
  for (std::size_t i = 0; i < kRouters; ++i) routers[i].address = *sockets[i].local_address();
  for (std::size_t i = 0; i < kRouters; ++i) {
    auto& router = routers[i];
    auto [out_tx, out_rx] = korvalen_base::task::channel<Ssu2Packet>(8192);
    auto [ev_tx, ev_rx] = korvalen_base::task::channel<subsystem::InnerSubsystemEvent>(4096);
    router.out_tx.emplace(out_tx);
    router.events.emplace(std::move(ev_rx));
    router.handle.add_subsystem(std::move(ev_tx));
    std::map<std::uint64_t, korvalen_base::task::Sender<Ssu2Packet>> routes;
    for (std::size_t j = 0; j < kRouters; ++j) {
      if (j == i) continue;
      auto [in_tx, in_rx] = korvalen_base::task::channel<Ssu2Packet>(256);
      // Incoming routes use the id this router receives under, while the context below gets the
      // mirrored id for sending. Router 1 hears router 2 under 0x1012 and sends to it under
      // 0x1021.
      routes.emplace(exchange_connection_id(i, j), std::move(in_tx));
      // Keys belong to a direction, so the peer's session derives the same two pairs with the
      // roles swapped.
      const auto recv = exchange_keys(j, i);
      const auto send = exchange_keys(i, j);
      Ssu2SessionContext context{routers[j].address,    exchange_connection_id(j, i), exchange_intro_key(j),
                                 exchange_router_id(j), std::move(in_rx),             recv.cipher_key,
                                 recv.header_key,       send.cipher_key,              send.header_key,
                                 std::nullopt,          std::nullopt};
      // Created before the spawn because the session task and this coroutine must share the same
      // objects.
      router.senders[j] = std::make_shared<HandOver<subsystem::MessageSender>>();
      router.ended[j] = std::make_shared<HandOver<TerminationContext>>();
      R::spawn(ExchangeSessionTask<R>{std::move(context), out_tx, router.handle, {}, router.senders[j],
                                      router.ended[j], std::nullopt});
    }
    R::spawn(TestSocket<R>{std::move(sockets[i]), std::move(out_rx), std::move(routes), exchange_intro_key(i),
                           router.counts});
  }

  // In each round every router sends one message to one peer, chosen so that every router
  // receives one message: no socket receives from two peers at once.
  std::size_t expected = 0;
  for (std::uint32_t index = 0; index < kMessages && outcome.failure.empty(); ++index) {
    for (std::size_t shift = 1; shift < kRouters; ++shift) {
      for (std::size_t i = 0; i < kRouters; ++i) {
        // Shift 1 gives 0->1, 1->2, 2->0; shift 2 gives 0->2, 1->0, 2->1.
        const std::size_t j = (i + shift) % kRouters;
        // The sender exists only after the session task's first poll, which may not have happened
        // yet.
        while (!routers[i].senders[j]->has_value()) {
          auto wait = R::delay(1ms);
          co_await wait;
        }
        if ((*routers[i].senders[j])->try_send(exchange_message(i, j, index, expiration))) {
          outcome.failure = "session channel refused a message";
          co_return outcome;
        }
      }
      // Cumulative over all rounds: 3 after the first, 6 after index 0, 6000 at the end.
      expected += kRouters;
      const auto started = R::now();
      for (;;) {
        // Draining comes before the deadline check, so messages that came in during the last delay
        // still count.
        for (std::size_t i = 0; i < kRouters; ++i) take_events(*routers[i].events, i, outcome.received[i]);
        if (total(outcome.received) >= expected || started.elapsed() >= kRoundDeadline) break;
        auto wait = R::delay(200us);
        co_await wait;
      }
      if (total(outcome.received) < expected) {
        outcome.failure = "messages missing after message " + std::to_string(index);
        // Leaves only the `shift` loop; the outer loop then stops because `failure` is no longer
        // empty.
        break;
      }
    }
  }
  for (const auto& router : routers) {
    for (const auto& [j, ended] : router.ended) outcome.any_ended = outcome.any_ended || ended->has_value();
  }
  co_return outcome;
}

TEST(ExchangeLoopback, EveryMessageArrivesExactlyOnceAndIntact) {
  korvalen_runtime::runtime::Executor executor(4);
  // Port 0 lets the system pick a free port, which `exchange` reads back from each socket.
  const korvalen_base::net::SocketAddr loopback(korvalen_base::net::IpAddr::loopback_v4(), 0);
  std::vector<R::UdpSocket> sockets;
  for (std::size_t i = 0; i < kRouters; ++i) {
    auto bound = executor.block_on(R::UdpSocket::bind(loopback));
    ASSERT_TRUE(bound && *bound);
    sockets.push_back(std::move(**bound));
  }
  auto outcome = executor.block_on(exchange(std::move(sockets)));
  executor.shutdown();
  ASSERT_TRUE(outcome);
  ASSERT_EQ(outcome->failure, "");
  EXPECT_FALSE(outcome->any_ended);
  for (std::size_t i = 0; i < kRouters; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcome->received[i].corrupted, 0u);
    // The size shows that nothing is missing; only the per-key counts below reveal duplicates.
    EXPECT_EQ(outcome->received[i].times.size(), 2 * kMessages);
    for (const auto& [key, times] : outcome->received[i].times) EXPECT_EQ(times, 1u);
  }
}

}  // namespace
}  // namespace korvalen_core::transport::ssu2
