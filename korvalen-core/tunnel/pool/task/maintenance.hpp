/*
 * Tops up one pool by comparing its configured, expiring, live and in-flight tunnels and launching
 * builds for the gap. Control enters at maintain_pool, which calls a build function once per
 * missing tunnel; that function picks hops, creates the pending tunnel with its build message,
 * pushes a listener into the pool's pending set and then sends the message. The pending sets and
 * ids in PoolState are what a later run reads, so a build in flight is not started twice. A build
 * that fails before its listener is pushed leaves nothing pending, and the next run counts the gap
 * again.
 */
#pragma once
// Pool maintenance: counts the missing tunnels of each direction (an expiring tunnel counts as
// missing, a build in flight as present), starts one build for each, outbound first, then the
// tunnel tests. It never waits: each build goes to a build listener task, whose result comes
// back through the pool's task sets.
//
// Every registration a reply needs (listener, garlic tag, zero-hop tunnel, build listener) is in
// place before the build message leaves, and undone when the build cannot be made. An outbound
// build's reply returns through an inbound tunnel of this pool, of the exploratory pool when a
// client pool has none, or else through a zero-hop tunnel; an inbound build's request leaves
// through an outbound tunnel chosen the same way, or else goes straight to its first hop.

#include <array>
#include <cstddef>
#include <vector>
#include <utility>

#include "korvalen-core/error/invariant.hpp"
#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/tunnel/hop/pending_tunnel.hpp"
#include "korvalen-core/tunnel/metrics.hpp"
#include "korvalen-core/tunnel/pool/build_listener/reply_registration.hpp"
#include "korvalen-core/tunnel/pool/task/pool_state.hpp"
#include "korvalen-core/tunnel/pool/task/tunnel_tests.hpp"
#include "korvalen-core/tunnel/pool/zero_hop/zero_hop_inbound_tunnel.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/oneshot.hpp"

namespace korvalen_core::tunnel::pool::task {

namespace detail {

// The formula expects a live count that still includes the expiring tunnels, so a replacement is
// asked for while the old tunnel runs. With 3 configured, 1 expiring, 3 live and 0 pending the
// result is 4 - 3 = 1; once that build is pending it is 4 - 4 = 0. The comparison guards the
// unsigned subtraction, which would wrap to a huge count when more tunnels are present than
// wanted.
inline std::size_t missing(std::size_t configured, std::size_t expiring, std::size_t live, std::size_t pending) {
  const auto wanted = configured + expiring;
  const auto present = live + pending;
  return wanted > present ? wanted - present : 0;
}

// Gathers what both directions share. The receiver stays empty here, and build_inbound fills it in
// before creating its tunnel.
template <class R, class Selector>
hop::TunnelBuildParameters<R, ContextHandle> build_parameters(PoolState<R, Selector>& pool,
                                                              std::vector<hop::HopSpec> hops,
                                                              hop::TunnelBuildKind kind, ids::MessageId message_id) {
  return hop::TunnelBuildParameters<R, ContextHandle>{pool.config.name, std::move(hops), kind, pool.router_ctx.noise(),
                                                      std::nullopt, message_id.value(), pool.metrics()};
}

// Build messages are a few kilobytes at most; their header always fits.
inline std::vector<std::uint8_t> serialized(ErrorOr<std::vector<std::uint8_t>> bytes) {
  if (!bytes.ok()) error::invariant_failed("to succeed");
  return std::move(bytes).value();
}

inline std::array<std::uint8_t, 32> hash_of(const primitives::RouterId& id) { return id.to_bytes(); }

// Tries the reply path through an existing inbound tunnel first and returns from inside that
// branch; the code after it is the zero-hop fallback. Both paths end with the same bookkeeping:
// listener pushed, id recorded, gauge raised, message sent.
template <class R, class Selector>
void build_outbound(PoolState<R, Selector>& pool) {
  using Pending = hop::PendingTunnel<R, ContextHandle>;
  using Listener = typename PoolState<R, Selector>::OutboundListener;
  const auto num_hops = pool.config.num_outbound_hops;
  auto hops = pool.selector.select_hops(num_hops);
  // Nothing has been registered at this point, so a pool short of routers can return without
  // undoing anything.
  if (!hops) {
    KLOG_WARN(kTarget, "not enough routers for outbound tunnel build", KV("name", pool.name()),
              KV("hops_required", num_hops));
    return;
  }
  // The draw avoids live and pending outbound ids, but the id is reserved only by the insert into
  // pending_outbound_ids further down. That insert has to happen before the next build of the same
  // maintenance run draws its own id.
  const auto tunnel_id = pool.draw_outbound_id();
  // The sender travels with the build message and the receiver goes to the listener, which is how
  // the listener learns what became of the send to the first hop.
  auto [feedback_tx, feedback_rx] = korvalen_base::task::oneshot<korvalen_base::task::Unit>();

  if (auto reply = pool.selector.select_inbound_tunnel()) {
    auto registration = reply->handle.insert_listener(&R::random_u64);
    const auto message_id = registration.message_id;
    KLOG_TRACE(kTarget, "build outbound tunnel via existing inbound tunnel", KV("name", pool.name()),
               KV("tunnel_id", tunnel_id.value()), KV("gateway", reply->gateway_tunnel.value()),
               KV("router_id", reply->gateway), KV("message_id", message_id.value()), KV("num_hops", num_hops));
    auto created = Pending::create_outbound(build_parameters(
        pool, std::move(*hops), hop::OutboundBuild{tunnel_id, hash_of(reply->gateway), reply->gateway_tunnel},
        message_id));
    if (!created.ok()) {
      KLOG_WARN(kTarget, "failed to create outbound tunnel", KV("name", pool.name()), KV("tunnel_id", tunnel_id.value()),
                KV("message_id", message_id.value()), KV("error", created.error().debug()));
      // The listener was registered before the message could be created, because the message id is
      // one of the build parameters, so this failure path has to take it out again.
      reply->handle.remove_listener(message_id);
      return;
    }
    auto build = std::move(created).value();
    // The tag comes from the session of the last hop in the list. It must be read before
    // build.pending is moved into the listener below, and registered before the message is sent,
    // or a fast reply could arrive ahead of its tag.
    reply->handle.register_garlic_tag(message_id, build.pending.hops().back().session().garlic_tag());
    auto message = serialized(i2np::Message::serialize_short(std::move(build.message)));
    pool.pending_outbound.push(Listener(std::move(build.pending),
                                        build_listener::PoolContextListener{std::move(registration.guard)},
                                        std::move(feedback_rx), std::move(registration.receiver), pool.routing_table,
                                        pool.router_ctx.profile_storage()));
    pool.pending_outbound_ids.insert(tunnel_id);
    pool.metrics().gauge(metrics::kPendingOutboundTunnelCount).increment(1);
    // A refused send is only logged. The listener is already in pending_outbound, so the build
    // keeps counting as in flight until its task finishes, and the id and gauge are not touched
    // here.
    auto sent = pool.routing_table.send_message_with_feedback(build.first_hop, std::move(message), std::move(feedback_tx));
    if (!sent.ok()) KLOG_WARN(kTarget, "failed to send outbound tunnel build message", KV("error", sent.error().debug()));
    return;
  }

  auto [zero_hop, zero_hop_id, reply_rx] = zero_hop::ZeroHopInboundTunnel<R>::create(pool.routing_table);
  // The low 32 bits of the random value become the id. It is not entered as a listener, since the
  // reply comes back on the zero-hop tunnel's own receiver.
  const ids::MessageId message_id(static_cast<std::uint32_t>(R::random_u64()));
  KLOG_TRACE(kTarget, "build outbound tunnel via 0-hop tunnel", KV("name", pool.name()),
             KV("tunnel_id", tunnel_id.value()), KV("gateway", zero_hop_id.value()),
             KV("message_id", message_id.value()), KV("num_hops", num_hops));
  // The reply gateway is this router itself, so its own hash is paired with the zero-hop tunnel's
  // id.
  auto created = Pending::create_outbound(build_parameters(
      pool, std::move(*hops), hop::OutboundBuild{tunnel_id, hash_of(pool.router_ctx.router_id()), zero_hop_id},
      message_id));
  if (!created.ok()) {
    KLOG_WARN(kTarget, "failed to create outbound tunnel", KV("name", pool.name()), KV("tunnel_id", tunnel_id.value()),
              KV("message_id", message_id.value()), KV("error", created.error().debug()));
    // The zero-hop tunnel has not been spawned yet, so its routing table entry is removed by hand.
    pool.routing_table.remove_tunnel(zero_hop_id);
    return;
  }
  auto build = std::move(created).value();
  // Spawned only once the build message exists, and before that message is sent, so the tunnel is
  // running when the reply arrives.
  R::spawn(std::move(zero_hop));
  auto message = serialized(i2np::Message::serialize_short(std::move(build.message)));
  pool.pending_outbound.push(Listener(std::move(build.pending), build_listener::ZeroHop{}, std::move(feedback_rx),
                                      std::move(reply_rx), pool.routing_table, pool.router_ctx.profile_storage()));
  pool.pending_outbound_ids.insert(tunnel_id);
  pool.metrics().gauge(metrics::kPendingOutboundTunnelCount).increment(1);
  auto sent = pool.routing_table.send_message_with_feedback(build.first_hop, std::move(message), std::move(feedback_tx));
  if (!sent.ok()) {
    KLOG_WARN(kTarget, "failed to send outbound tunnel build message (0-hop)", KV("error", sent.error().debug()));
  }
}

// Registers two separate things in the routing table: a listener for the build reply, under the
// message id, and the tunnel itself, under the id its later messages arrive on. Until the build is
// handed to its listener task, a failure must remove both.
template <class R, class Selector>
void build_inbound(PoolState<R, Selector>& pool) {
  using Pending = hop::PendingTunnel<R, ContextHandle>;
  using Listener = typename PoolState<R, Selector>::InboundListener;
  auto request_tunnel = pool.selector.select_outbound_tunnel();
  const auto num_hops = pool.config.num_inbound_hops;
  auto hops = pool.selector.select_hops(num_hops);
  if (!hops) {
    KLOG_WARN(kTarget, "not enough routers for inbound tunnel build", KV("name", pool.name()),
              KV("hops_required", num_hops));
    return;
  }
  auto [message_id, reply_rx] = pool.routing_table.insert_listener(&R::random_u64);
  auto [tunnel_id, tunnel_rx] = pool.routing_table.insert_tunnel(kTunnelChannelCapacity, &R::random_u64);
  auto parameters = build_parameters(pool, std::move(*hops),
                                     hop::InboundBuild{tunnel_id, hash_of(pool.router_ctx.router_id())}, message_id);
  // The finished tunnel reads its messages from tunnel_rx and passes them on through the pool's
  // context handle, so the channel is attached before the tunnel is created.
  parameters.receiver = hop::InboundReceiver<ContextHandle>{std::move(tunnel_rx), pool.context.handle()};
  auto created = Pending::create_inbound(std::move(parameters));
  if (!created.ok()) {
    KLOG_WARN(kTarget, "failed to create inbound tunnel", KV("name", pool.name()), KV("tunnel_id", tunnel_id.value()),
              KV("message_id", message_id.value()), KV("error", created.error().debug()));
    pool.routing_table.remove_tunnel(tunnel_id);
    pool.routing_table.remove_listener(message_id);
    return;
  }
  auto build = std::move(created).value();
  auto [feedback_tx, feedback_rx] = korvalen_base::task::oneshot<korvalen_base::task::Unit>();
  const auto first_hop = build.first_hop;
  auto message = std::move(build.message);
  pool.pending_inbound.push(Listener(std::move(build.pending), build_listener::RoutingTableListener{message_id},
                                     std::move(feedback_rx), std::move(reply_rx), pool.routing_table,
                                     pool.router_ctx.profile_storage()));
  // Lets the PoolState destructor take this id out of the routing table if the pool ends while the
  // build is in flight.
  pool.pending_inbound_ids.insert(tunnel_id);
  pool.metrics().gauge(metrics::kPendingInboundTunnelCount).increment(1);

  if (request_tunnel) {
    const auto& [send_tunnel, handle] = *request_tunnel;
    KLOG_TRACE(kTarget, "send tunnel build request to local outbound tunnel", KV("name", pool.name()),
               KV("tunnel_id", tunnel_id.value()), KV("send_tunnel_id", send_tunnel.value()));
    // A request that travels through a tunnel gets the standard header; the direct send below uses
    // the short one.
    auto bytes = serialized(i2np::Message::serialize_standard(std::move(message)));
    // Recorded before the hand-over and erased if that fails, so an entry stands only for a
    // request that the outbound tunnel's queue accepted.
    pool.inbound_request_tunnels.insert_or_assign(tunnel_id, send_tunnel);
    auto handed = handle.send_via_outbound_tunnel(send_tunnel, first_hop, std::move(bytes), std::move(feedback_tx));
    if (!handed.ok()) {
      pool.inbound_request_tunnels.erase(tunnel_id);
      KLOG_WARN(kTarget, "failed to send message to outbound tunnel", KV("name", pool.name()),
                KV("tunnel_id", tunnel_id.value()), KV("send_tunnel_id", send_tunnel.value()),
                KV("error", error::debug(handed.error())));
    }
    pool.metrics().histogram(metrics::kTunnelNumFragments).record(1);
    return;
  }
  KLOG_DEBUG(kTarget, "no outbound tunnel available, send build request to router", KV("name", pool.name()),
             KV("tunnel_id", tunnel_id.value()));
  auto bytes = serialized(i2np::Message::serialize_short(std::move(message)));
  auto sent = pool.routing_table.send_message_with_feedback(first_hop, std::move(bytes), std::move(feedback_tx));
  if (!sent.ok()) KLOG_WARN(kTarget, "failed to send inbond tunnel build message", KV("error", sent.error().debug()));
}

}  // namespace detail

// Each count is fixed before its loop starts, because every successful build grows the pending set
// that the count is taken from. With 2 outbound tunnels configured and none present, the loop runs
// twice even though the first pass already makes one pending. A build that returns early does not
// stop the remaining ones.
template <class R, class Selector>
void maintain_pool(PoolState<R, Selector>& pool) {
  KLOG_TRACE(kTarget, "maintain tunnel pool", KV("name", pool.name()), KV("num_outbound", pool.outbound_tunnels.size()),
             KV("num_expiring_outbound", pool.expiring_outbound.size()),
             KV("num_inbound", pool.inbound_tunnel_tasks.len()),
             KV("num_expiring_inbound", pool.expiring_inbound.size()));
  const auto outbound = detail::missing(pool.config.num_outbound, pool.expiring_outbound.size(),
                                        pool.outbound_tunnels.size(), pool.pending_outbound.len());
  for (std::size_t i = 0; i < outbound; ++i) detail::build_outbound(pool);
  const auto inbound = detail::missing(pool.config.num_inbound, pool.expiring_inbound.size(),
                                       pool.inbound_tunnel_tasks.len(), pool.pending_inbound.len());
  for (std::size_t i = 0; i < inbound; ++i) detail::build_inbound(pool);
  start_tunnel_tests(pool);
}

}  // namespace korvalen_core::tunnel::pool::task
