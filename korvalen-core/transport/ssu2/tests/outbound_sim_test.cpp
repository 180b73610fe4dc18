// The outbound session on the simulated runtime, with the test standing between it and the
// responder: it sees every datagram the session sends at the virtual time it leaves, and
// delivers, drops, delays or forges what comes back.

#include <deque>
#include <memory>

#include <gtest/gtest.h>

#include "korvalen-core/transport/ssu2/session/pending/outbound.hpp"
#include "korvalen-core/transport/ssu2/tests/fixtures.hpp"
#include "korvalen-core/transport/ssu2/tests/forwarded.hpp"
#include "korvalen-core/transport/ssu2/tests/test_bytes.hpp"
#include "korvalen-core/transport/ssu2/tests/test_responder.hpp"
#include "korvalen-base/log/capture.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace korvalen_core::transport::ssu2 {
namespace {

using namespace std::chrono_literals;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::Simulation;
using korvalen_base::task::Duration;
using Session = OutboundSsu2Session<SimRuntime>;

const auto kBobAddress = *korvalen_base::net::SocketAddr::parse("10.0.0.2:5000");
const auto kAliceAddress = *korvalen_base::net::SocketAddr::parse("10.0.0.1:4001");
// The two ids show up in different results: an established context carries kDstId as its dst_id,
// while Timeout and SessionTerminated report kSrcId as the connection id.
constexpr std::uint64_t kDstId = 0xd57;
constexpr std::uint64_t kSrcId = 0x5a7c;

// The time is virtual and counts from the start of the simulation, so tests can compare it
// exactly.
struct Sent {
  Duration at;
  std::vector<std::uint8_t> pkt;
};

// Polls the session on the simulation's root scheduler and keeps its final status.
struct Driver {
  using Output = korvalen_base::task::Unit;
  std::optional<OutboundSsu2SessionArgs> args;
  std::optional<Session> session;
  // Shared with the fixture, so the status outlives this task. An empty optional means the session
  // is still running.
  std::shared_ptr<std::optional<PendingSsu2SessionStatus>> status;

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    if (!session) session.emplace(Session::create(std::move(*args)));
    auto polled = session->poll(cx);
    if (polled.is_pending()) return korvalen_base::task::Pending;
    *status = polled.take();
    return Output{};
  }
};

// No socket is involved: the fixture holds the far ends of the session's two channels, and the
// addresses are just labels on packets. Virtual time moves while next, finish or run_for runs the
// simulation, so whatever a test does between those calls takes no time.
class OutboundSim : public ::testing::Test {
 protected:
  // The capacity is a parameter so that a derived fixture can make the outgoing channel fill up.
  explicit OutboundSim(std::size_t out_capacity = 64) {
    auto [out_tx, out_rx] = korvalen_base::task::channel<Ssu2Packet>(out_capacity);
    auto [in_tx, in_rx] = korvalen_base::task::channel<Ssu2Packet>(256);
    out_rx_.emplace(std::move(out_rx));
    inbox_.emplace(std::move(in_tx));
    sim_.spawn(Driver{OutboundSsu2SessionArgs{router_id(), kBobAddress, kDstId, kSrcId,
                                              initial_noise_state(bob_.static_key.public_key()), alice_.static_key,
                                              bob_.static_key.public_key(), bob_.intro_key, alice_.intro_key,
                                              alice_.bytes, 2, std::move(out_tx), std::move(in_rx)},
                      std::nullopt, status_});
  }

  primitives::RouterId router_id() const { return primitives::RouterId::from(bob_.info.identity.hash()); }

  // The next datagram the session sends, with the time it left; nothing when the session ended
  // or `limit` passed.
  std::optional<Sent> next(Duration limit = 60s) {
    std::optional<Sent> got;
    sim_.run_until(
        [&] {
          // The channel is read before the status is checked, so a datagram queued just before the
          // session ended is still returned.
          auto item = out_rx_->try_recv();
          if (item) got = Sent{sim_.elapsed(), std::move(item->pkt)};
          return got.has_value() || status_->has_value();
        },
        limit);
    return got;
  }

  void deliver(std::vector<std::uint8_t> pkt) {
    // A false result from try_send means the packet was accepted. Forged packets pass through here
    // too, so they also appear to come from Bob's address.
    EXPECT_FALSE(inbox_->try_send(
        Ssu2Packet{testing::forwarded(std::move(pkt), alice_.intro_key, bob_.intro_key, kSrcId), kBobAddress}));
  }

  // Runs until the session ends.
  const PendingSsu2SessionStatus& finish(Duration limit = 60s) {
    // Datagrams sent meanwhile are thrown away unanswered. The limit applies to each wait, not to
    // the total, so a session that keeps sending can run longer than it.
    while (!status_->has_value()) {
      auto sent = next(limit);
      if (!sent && !status_->has_value()) break;
    }
    EXPECT_TRUE(status_->has_value());
    return **status_;
  }

  Simulation sim_{7};
  testing::TestRouter alice_ = testing::make_router(1);
  testing::TestRouter bob_ = testing::make_router(2);
  // Built from bob_, so it must stay declared after it; members are initialised in declaration
  // order.
  testing::TestResponder responder_{bob_, kAliceAddress, testing::default_responder_inputs(5)};
  std::shared_ptr<std::optional<PendingSsu2SessionStatus>> status_ = std::make_shared<std::optional<PendingSsu2SessionStatus>>();
  std::optional<korvalen_base::task::Receiver<Ssu2Packet>> out_rx_;
  std::optional<korvalen_base::task::Sender<Ssu2Packet>> inbox_;
};

// The gaps are 3 s and 6 s, and the time-out follows 6 s after the last resend: 3 + 6 + 6 = 15.
TEST_F(OutboundSim, UnansweredTokenRequestIsResentAt3And9AndTimesOutAt15) {
  auto first = next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at, 0s);
  auto second = next();
  auto third = next();
  ASSERT_TRUE(second && third);
  EXPECT_EQ(second->at, 3s);
  EXPECT_EQ(third->at, 9s);
  EXPECT_EQ(second->pkt, first->pkt);
  EXPECT_EQ(third->pkt, first->pkt);
  EXPECT_FALSE(next());
  // Exactly 15 s shows that the session ended by itself; had the 60 s limit of next run out
  // instead, the clock would read 69 s.
  EXPECT_EQ(sim_.elapsed(), 15s);
  const auto* timeout = status_->value().get<PendingSsu2SessionStatus::Timeout>();
  ASSERT_NE(timeout, nullptr);
  EXPECT_EQ(timeout->connection_id, kSrcId);
  EXPECT_EQ(timeout->router_id, router_id());
}

// A Retry 2 s after the TokenRequest starts the SessionRequest's own schedule: resends 1.25,
// 3.75 and 8.75 s after it, identical; time-out 15 s after it.
TEST_F(OutboundSim, RetryRestartsTheSchedule) {
  auto token_request = next();
  ASSERT_TRUE(token_request);
  sim_.run_for(2s);
  deliver(testing::answer(responder_, token_request->pkt));
  auto request = next();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->at, 2s);
  // These are 2 s plus 1.25, 3.75 and 8.75 s. A TokenRequest resend left over from the old
  // schedule would appear at 3 s and fail the first comparison.
  const Duration expected[] = {3250ms, 5750ms, 10750ms};
  for (auto at : expected) {
    auto resend = next();
    ASSERT_TRUE(resend);
    EXPECT_EQ(resend->at, at);
    EXPECT_EQ(resend->pkt, request->pkt);
  }
  EXPECT_FALSE(next());
  EXPECT_EQ(sim_.elapsed(), 17s);
  EXPECT_NE(status_->value().get<PendingSsu2SessionStatus::Timeout>(), nullptr);
}

// Dropped SessionRequest and SessionConfirmed are made good by their resends; duplicates of
// Retry and SessionCreated and a forged Data packet change nothing.
TEST_F(OutboundSim, CompletesThroughDropsDuplicatesAndForgeries) {
  auto token_request = next();
  const auto retry = testing::answer(responder_, token_request->pkt);
  deliver(retry);
  // Not passing a datagram to the responder is how the test loses it.
  auto dropped_request = next();
  ASSERT_TRUE(dropped_request);
  auto request = next();
  ASSERT_TRUE(request);
  // The Retry was delivered at time 0, so the first resend of the SessionRequest falls at 1.25 s.
  EXPECT_EQ(request->at, 1250ms);
  EXPECT_EQ(request->pkt, dropped_request->pkt);
  deliver(retry);  // a resent Retry arrives late
  const auto created = testing::answer(responder_, request->pkt);
  deliver(created);
  auto dropped_confirmed = next();
  ASSERT_TRUE(dropped_confirmed);
  deliver(created);  // a resent SessionCreated
  auto confirmed = next();
  ASSERT_TRUE(confirmed);
  // The interval runs from the first SessionConfirmed. The repeated SessionCreated in between
  // neither triggers an early resend nor restarts the wait.
  EXPECT_EQ(confirmed->at - dropped_confirmed->at, 1250ms);
  EXPECT_EQ(confirmed->pkt, dropped_confirmed->pkt);
  const auto first_ack = testing::answer(responder_, confirmed->pkt);

  auto forged = first_ack;
  // One flipped bit near the end keeps the length and the start of the packet intact, so this
  // forgery differs from the genuine packet as little as possible.
  forged[forged.size() - 30] ^= 1;
  deliver(forged);
  deliver(testing::pattern_bytes(48, 3));
  // The short run lets the session take both bad packets from its inbox; without it the status
  // check below would prove nothing.
  sim_.run_for(10ms);
  EXPECT_FALSE(status_->has_value());
  deliver(first_ack);
  const auto& status = finish();
  const auto* done = status.get<PendingSsu2SessionStatus::NewOutboundSession>();
  ASSERT_NE(done, nullptr);
  const auto& context = done->context;
  EXPECT_EQ(context.dst_id, kDstId);
  EXPECT_EQ(context.address, kBobAddress);
  EXPECT_EQ(context.intro_key, bob_.intro_key);
  EXPECT_EQ(context.router_id, router_id());
  EXPECT_EQ(context.send_k_data, responder_.keys().ab.cipher_key);
  EXPECT_EQ(context.send_k_header_2, responder_.keys().ab.header_key);
  EXPECT_EQ(context.recv_k_data, responder_.keys().ba.cipher_key);
  EXPECT_EQ(context.recv_k_header_2, responder_.keys().ba.header_key);
  // The Data packet that completed the handshake is handed on in the context, so its contents are
  // not lost to the established session.
  ASSERT_TRUE(context.first_pkt);
  EXPECT_EQ(context.first_pkt->pkt_num, 0u);
  // The responder counts one request because the first copy never reached it.
  EXPECT_EQ(responder_.session_requests_seen(), 1u);
}

// While the session waits for the answer to its TokenRequest, a datagram it cannot handle ends it.
// In the test above, bad packets that come after the SessionConfirmed are ignored.
TEST_F(OutboundSim, ARejectedDatagramTerminatesWithTheIds) {
  ASSERT_TRUE(next());
  korvalen_base::log::CaptureLogs logs;
  deliver(testing::pattern_bytes(80, 1));
  const auto& status = finish();
  const auto* terminated = status.get<PendingSsu2SessionStatus::SessionTerminated>();
  ASSERT_NE(terminated, nullptr);
  EXPECT_EQ(terminated->connection_id, kSrcId);
  EXPECT_EQ(terminated->router_id, router_id());
  EXPECT_TRUE(logs.contains("failed to handle packet"));
}

TEST_F(OutboundSim, AClosedInboxEndsWithSocketClosed) {
  ASSERT_TRUE(next());
  // This is the test's sender for the inbox; destroying it closes the channel.
  inbox_.reset();
  const auto& status = finish();
  EXPECT_NE(status.get<PendingSsu2SessionStatus::SocketClosed>(), nullptr);
}

// With room for one packet, a single unread datagram blocks the next send.
class OutboundSimFullChannel : public OutboundSim {
 protected:
  OutboundSimFullChannel() : OutboundSim(1) {}
};

TEST_F(OutboundSimFullChannel, AResendThatFindsTheChannelFullIsLoggedAndTheNextOneStillComes) {
  korvalen_base::log::CaptureLogs logs;
  sim_.run_for(3100ms);  // the TokenRequest stays queued; the resend at 3 s finds no room
  EXPECT_EQ(logs.count("failed to send packet for retransmission"), 1u);
  // Taking the queued TokenRequest frees the slot. The next datagram comes at 9 s, so the failed
  // resend was neither repeated early nor did it shift the schedule.
  ASSERT_TRUE(out_rx_->try_recv());
  auto resend = next();
  ASSERT_TRUE(resend);
  EXPECT_EQ(resend->at, 9s);
}

}  // namespace
}  // namespace korvalen_core::transport::ssu2
