// The send loop on real routers: router A sends through its outbound tunnel A -> B -> C with its
// real routing table and tunnel manager over NTCP2; B's end of the tunnel is read back.
#include <gtest/gtest.h>

#include "korvalen-core/tunnel/pool/tests/sim_send.hpp"
#include "korvalen-base/log/capture.hpp"
#include "korvalen-core/tunnel/testing/sim_pool_tunnels.hpp"

namespace korvalen_core::tunnel::pool::testing {
namespace {

using namespace std::chrono_literals;
using korvalen_base::task::Unit;

// Three results: nullopt while the feedback is still open, true once it has fired, false when its
// sender was dropped without firing. The poll runs in A's context.
std::optional<bool> outcome(SimRouters& net, korvalen_base::task::OneshotReceiver<Unit>& rx) {
  std::optional<bool> result;
  net.on(kA, [&](korvalen_base::task::Context& cx) {
    auto polled = rx.poll(cx);
    if (polled.is_ready()) result = polled.take().has_value();
  });
  return result;
}

// The message takes six fragments because five of 1,024 bytes hold only 5,120 of the 5,136.
TEST(PoolSendLoop, AFiveKilobyteMessageArrivesWholeAtTheFirstHopAndTheFeedbackFiresOnItsFirstFragment) {
  SimRouters net(3);
  auto t = make_two_hop_tunnel(net);
  ASSERT_TRUE(t.tunnel);
  auto [feedback, feedback_rx] = korvalen_base::task::oneshot<Unit>();
  auto sent = send_from_a(net, t,
                          TunnelPoolMessage{TunnelPoolMessage::RouterDeliveryWithFeedback{
                              t.tunnel->tunnel_id(), net.router_id(kA), standard_message(5 * 1024, 31), std::move(feedback)}});
  // 5,136 bytes of message in fragments of at most about 1 KiB.
  EXPECT_EQ(sent.fragments, 6u);
  EXPECT_FALSE(sent.unused_feedback);
  EXPECT_FALSE(outcome(net, feedback_rx));  // not connected yet

  // The send only hands the fragments over; connecting to B and delivering them takes simulated
  // time.
  net.sim.run_for(10s);
  EXPECT_EQ(outcome(net, feedback_rx), std::optional<bool>(true));
  const auto at_b = received_at_b(net, t);
  // Equal counts mean that no fragment was lost or duplicated on the way to B.
  ASSERT_EQ(at_b.size(), sent.fragments);
  for (const auto& m : at_b) {
    EXPECT_EQ(m.message_type, i2np::MessageType::TunnelData);
    // Asserted before the next line reads the first four bytes, which hold the receiving tunnel's
    // id in big-endian order.
    ASSERT_EQ(m.payload.size(), 1028u);
    EXPECT_EQ(primitives::wire::load_be32(m.payload.data()), t.b_tunnel.value());
  }
}

TEST(PoolSendLoop, WithTheFirstHopSilentTheFeedbackReadsAsClosed) {
  SimRouters net(3);
  // B is silenced before anything is sent, so A's connection attempt can never succeed.
  net.host(kB).stop_answering();
  auto t = make_two_hop_tunnel(net);
  auto [feedback, feedback_rx] = korvalen_base::task::oneshot<Unit>();
  auto sent = send_from_a(net, t,
                          TunnelPoolMessage{TunnelPoolMessage::RouterDeliveryWithFeedback{
                              t.tunnel->tunnel_id(), net.router_id(kC), standard_message(100, 32), std::move(feedback)}});
  // The count covers fragments handed to the routing table, not delivered ones, so it is 1
  // although B never answers.
  EXPECT_EQ(sent.fragments, 1u);
  net.sim.run_for(90s);
  // After 90 simulated seconds the feedback has to be closed, which is false here, and not still
  // waiting, which would be nullopt.
  EXPECT_EQ(outcome(net, feedback_rx), std::optional<bool>(false));
}

TEST(PoolSendLoop, AMessageOverTheTunnelsFragmentLimitIsDroppedAndItsFeedbackCloses) {
  korvalen_base::log::CaptureLogs logs;
  SimRouters net(3);
  auto t = make_two_hop_tunnel(net);
  auto [feedback, feedback_rx] = korvalen_base::task::oneshot<Unit>();
  auto sent = send_from_a(net, t,
                          TunnelPoolMessage{TunnelPoolMessage::RouterDeliveryWithFeedback{
                              t.tunnel->tunnel_id(), net.router_id(kC), standard_message(65000, 33), std::move(feedback)}});
  // Nothing is sent at all: an oversized message is dropped whole, not cut off at the limit.
  EXPECT_EQ(sent.fragments, 0u);
  EXPECT_TRUE(logs.contains("message does not fit into a tunnel"));
  // Checked before the simulation runs on, so the feedback has to close during the send itself and
  // not after a timeout.
  EXPECT_EQ(outcome(net, feedback_rx), std::optional<bool>(false));
  // Gives any stray fragment time to reach B before its absence is checked.
  net.sim.run_for(10s);
  EXPECT_TRUE(received_at_b(net, t).empty());
}

}  // namespace
}  // namespace korvalen_core::tunnel::pool::testing
