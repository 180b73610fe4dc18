// A pool's plumbing through tunnels really built among five routers on the simulated runtime:
// router A builds its inbound tunnel D -> E -> A and its outbound tunnel A -> B -> C through the
// other routers' own transit managers, the inbound tunnel's task running with a real pool
// context. The test is both the pool's owner (its TunnelPoolHandle and TunnelSender) and the pool
// (it takes each element off the context's message channel); every message leaves A through the
// pool's send loop and A's routing table, and the shutdown confirmation works on that table.
#include <gtest/gtest.h>

#include "korvalen-core/profile/profile_storage.hpp"
#include "korvalen-core/tunnel/hop/pending_tunnel.hpp"
#include "korvalen-core/tunnel/metrics.hpp"
#include "korvalen-core/tunnel/pool/build_listener/tunnel_build_listener.hpp"
#include "korvalen-core/tunnel/pool/context.hpp"
#include "korvalen-core/tunnel/pool/send_loop.hpp"
#include "korvalen-core/tunnel/pool/shutdown.hpp"
#include "korvalen-core/tunnel/hop/tests/running_listener.hpp"
#include "korvalen-core/tunnel/testing/sim_pool_tunnels.hpp"
#include "korvalen-core/tunnel/testing/sim_routers.hpp"
#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::tunnel::hop {
namespace {

using namespace std::chrono_literals;
using i2np::MessageType;
using korvalen_base::task::Context;
using korvalen_base::task::Poll;
using korvalen_base::task::Unit;
using R = korvalen_runtime::sim::SimRuntime;
using PoolContext = pool::TunnelPoolContextHandle;
using Pending = PendingTunnel<R, PoolContext>;
using InboundListener = pool::build_listener::InboundBuildListener<R, PoolContext>;
using OutboundListener = pool::build_listener::OutboundBuildListener<R, PoolContext>;
using pool::TunnelPoolMessage;

// Positions in the network of five, used as indices throughout, so the values must stay between 0
// and 4. B and C carry the outbound tunnel, D and E the inbound one.
constexpr std::size_t A = 0, B = 1, C = 2, D = 3, E = 4;

// How many 1,028-byte tunnel messages carry one message of `len` bytes for router delivery:
// each holds 1,003 bytes of delivery instructions and data after its IV, checksum and zero byte;
// router delivery instructions take 35 bytes for a whole message, 39 for a first fragment (with
// the message id), a follow-on fragment's 7.
std::size_t router_delivery_fragments(std::size_t len) {
  // A whole message fits up to 1003 - 35 = 968 bytes. Beyond that the first fragment takes 964
  // bytes and each later one up to 996, so 969 bytes already need two.
  constexpr std::size_t kRoom = 1003;
  if (len <= kRoom - 35) return 1;
  const std::size_t rest = len - (kRoom - 39);
  // Rounds up. For 5,136 bytes the rest is 4,172, which takes five follow-on fragments, six in
  // all.
  return 1 + (rest + (kRoom - 7) - 1) / (kRoom - 7);
}

using test_support::Running;

// Where the messages that left A's inbound tunnel went.
struct Arrivals {
  std::optional<i2np::Message> at_listener;  // nothing: none came, or the listener is gone
  std::vector<i2np::Message> at_owner;  // TunnelPoolEvent::Message
  std::vector<i2np::Message> at_pool;   // TunnelPoolMessage::Message
  // Counted so that a test can also show that nothing unexpected came.
  std::size_t other_owner_events = 0;
  std::size_t other_pool_messages = 0;
};

// Builds both tunnels in its constructor, where ASSERT macros cannot be used, so a problem is kept
// as text. A test has to check `failure` before anything else: after a failed build the outbound
// tunnel and the ids may be unset. Sending then takes two steps, an owner call that queues and
// `pool_sends`, and the test runs the simulation before it looks for arrivals.
class BuiltTunnels {
 public:
  // Declared first and therefore destroyed last, after the pool, the profiles and the tunnel that
  // were made on it.
  tunnel::testing::SimRouters net{5};
  // Optional because the pool is made inside a callback on router A and not while the members are
  // initialized. The same holds for the profiles.
  std::optional<pool::TunnelPoolParts> pool;
  std::optional<profile::ProfileStorage<R>> profiles;
  std::optional<OutboundTunnel<R>> outbound;
  ids::TunnelId gateway_tunnel;  // D's id of A's inbound tunnel
  ids::TunnelId inbound_local;   // the id A receives it under

  // The router infos are collected first and then given to A's profile storage, which both build
  // listeners receive. The build comes last, as it uses the pool and the profiles.
  BuiltTunnels() {
    std::vector<std::vector<std::uint8_t>> infos;
    for (std::size_t i = 0; i < net.size(); ++i) infos.push_back(net.router_info(i));
    net.on(A, [&](Context&) {
      pool.emplace(pool::TunnelPoolContext::create<R>(pool::TunnelPoolConfig{"client"}));
      profiles.emplace(profile::ProfileStorage<R>::create(infos, {}));
    });
    failure_ = build();
  }

  // Empty when both tunnels were built, else what went wrong.
  const std::string& failure() const { return failure_; }

  // Asked for anew on each use. Listeners inserted through one returned table still get messages
  // that come in later, so the returned tables work on the same routes.
  TunnelRoutingTable table() const { return net.routing_table(A); }

  // The owner's messages: queued on the pool's channel through the owner's handle (the build
  // request form through the context, as maintenance queues it), then sent by `pool_sends`.
  bool owner_to_router(primitives::RouterId router, std::vector<std::uint8_t> bytes) {
    // The result leaves the callback through this variable. True means only that the message is on
    // the pool's channel; nothing leaves A before `pool_sends` takes it.
    bool queued = false;
    net.on(A, [&](Context&) {
      queued = pool::TunnelSender::create(pool->handle, std::move(bytes)).router_delivery(std::move(router)).try_send().ok();
    });
    return queued;
  }
  // Sends A's message round to itself: out through B and C, then to D under the gateway's tunnel
  // id, and by way of E back to A. It can be used only once the build has set `gateway_tunnel`.
  bool owner_to_inbound_tunnel(std::vector<std::uint8_t> bytes) {
    bool queued = false;
    net.on(A, [&](Context&) {
      queued = pool::TunnelSender::create(pool->handle, std::move(bytes))
                   .tunnel_delivery(net.router_id(D), gateway_tunnel)
                   .try_send()
                   .ok();
    });
    return queued;
  }
  // Names the outbound tunnel itself and hands over the feedback sender, which travels with the
  // message until the request to B is either sent or given up.
  bool with_feedback_to_router(primitives::RouterId router, std::vector<std::uint8_t> bytes, Feedback feedback) {
    bool queued = false;
    net.on(A, [&](Context&) {
      queued = pool->context_handle
                   .send_via_outbound_tunnel(outbound->tunnel_id(), std::move(router), std::move(bytes), std::move(feedback))
                   .ok();
    });
    return queued;
  }

  // The pool's side: the next element of its channel, through the send loop and `table`.
  pool::SendOutcome pool_sends() { return pool_sends_with(table()); }
  // The table is a template parameter so that a test can put its own in place of A's and refuse
  // single messages.
  template <class Table>
  pool::SendOutcome pool_sends_with(const Table& table) {
    pool::SendOutcome outcome;
    net.on(A, [&](Context& cx) {
      auto next = pool->context.poll_message(cx);
      // The element must already be queued, since this polls once and does not wait. On a failure
      // the caller gets a default outcome besides the recorded error.
      if (!next.is_ready()) {
        ADD_FAILURE() << "nothing on the pool's channel";
        return;
      }
      auto element = next.take();
      // An empty element means that the channel has ended, and a Message is one that came in
      // unclaimed. Neither can go out through the tunnel.
      if (!element || std::holds_alternative<TunnelPoolMessage::Message>(element->value)) {
        ADD_FAILURE() << "no message to send on the pool's channel";
        return;
      }
      outcome = pool::send_through_tunnel("client", *outbound, std::move(*element), table);
    });
    return outcome;
  }

  // Polls a one-shot on A: nothing yet, or whether a value (rather than the sender's end) came.
  template <class T>
  std::optional<std::optional<T>> poll_once(korvalen_base::task::OneshotReceiver<T>& rx) {
    std::optional<std::optional<T>> got;
    net.on(A, [&](Context& cx) {
      if (auto polled = rx.poll(cx); polled.is_ready()) got = polled.take();
    });
    return got;
  }

  // Empties all three places where a message can end up, so one that went astray is seen too. It
  // also takes elements still waiting to be sent and merely counts them, so `pool_sends` has to
  // come first. Without a listener, pass null and that part is skipped.
  Arrivals arrivals(pool::ListenerReceiver* listener) {
    Arrivals out;
    net.on(A, [&](Context& cx) {
      if (listener) {
        if (auto polled = listener->poll(cx); polled.is_ready()) out.at_listener = polled.take();
      }
      // Polls until the channel has nothing ready. An empty event marks its end and must leave the
      // loop as well.
      for (auto event = pool->handle.poll_next(cx); event.is_ready(); event = pool->handle.poll_next(cx)) {
        auto e = event.take();
        if (!e) break;
        if (auto* m = std::get_if<pool::TunnelPoolEvent::Message>(&e->value)) {
          out.at_owner.push_back(std::move(m->message));
        } else {
          ++out.other_owner_events;
        }
      }
      for (auto next = pool->context.poll_message(cx); next.is_ready(); next = pool->context.poll_message(cx)) {
        auto m = next.take();
        if (!m) break;
        if (auto* unclaimed = std::get_if<TunnelPoolMessage::Message>(&m->value)) {
          out.at_pool.push_back(std::move(unclaimed->message));
        } else {
          ++out.other_pool_messages;
        }
      }
    });
    return out;
  }

  // Runs up over the router's whole life, so tests compare a value before with one after. A
  // counter that was never raised is absent and reads as 0.
  std::uint64_t messages_taken_by(std::size_t i) {
    return net.metrics(i).counter_value(metrics::kTunnelMessageCount).value_or(0);
  }
  std::uint64_t tunnel_data_dropped_by(std::size_t i) {
    return net.metrics(i).counter_value(metrics::kDroppedDataCount).value_or(0);
  }

 private:
  // Fills in what both builds share. The kind is only a placeholder here, and the caller has to
  // set it, and for an inbound build the receiver too, before creating the request. The path runs
  // from the first hop to the last.
  TunnelBuildParameters<R, PoolContext> parameters(std::uint32_t id, const std::vector<std::size_t>& path) {
    TunnelBuildParameters<R, PoolContext> p{"client", {}, OutboundBuild{}, net.noise(A), std::nullopt, id, {}};
    for (std::size_t i : path) {
      HopSpec hop{{}, net.static_public_key(i)};
      std::copy(net.router_hash(i).begin(), net.router_hash(i).end(), hop.router_hash.begin());
      p.hops.push_back(hop);
    }
    return p;
  }

  std::array<std::uint8_t, 32> hash_of(std::size_t i) const {
    std::array<std::uint8_t, 32> h;
    std::copy(net.router_hash(i).begin(), net.router_hash(i).end(), h.begin());
    return h;
  }

  // Returns an empty string when both tunnels stand. The inbound tunnel has to come first, because
  // the outbound build's reply returns through it.
  std::string build() {
    for (std::size_t i = 0; i < net.size(); ++i)
      if (!net.started(i)) return "router " + std::to_string(i) + " did not start";
    const auto& context = pool->context_handle;
    // A return inside the callbacks below leaves only the callback, so they note the reason here
    // and it is checked after each of them.
    std::string failed;

    // Inbound D -> E -> A: the request goes to the gateway D, E's reply to A's routing-table
    // listener.
    Running<InboundListener> inbound_build;
    net.on(A, [&](Context&) {
      auto table = net.routing_table(A);
      // The table picks the id under which A receives the tunnel's messages and returns the end on
      // which they arrive. The id must exist before the request, which tells E where to forward.
      auto [tunnel_id, rx] = table.insert_tunnel(kTunnelChannelCapacity, &R::random_u64);
      inbound_local = tunnel_id;
      // Registered before the request goes out, so that the reply finds its listener. The id it
      // gets is also the message id of the build.
      auto [message_id, reply_rx] = table.insert_listener(&R::random_u64);
      auto p = parameters(message_id.value(), {D, E});
      p.kind = InboundBuild{tunnel_id, hash_of(A)};
      // Joins the tunnel to the pool: messages come off the routing table's channel, and what they
      // contain is handed to the pool's context.
      p.receiver = InboundReceiver<PoolContext>{std::move(rx), context};
      auto created = Pending::create_inbound(std::move(p));
      if (!created.ok()) {
        failed = "inbound request: " + created.error().to_string();
        return;
      }
      auto [feedback_tx, feedback_rx] = korvalen_base::task::oneshot<Unit>();
      auto bytes = i2np::Message::serialize_short(created.value().message).value();
      // The listener gets the other end of this feedback and so learns what became of the request,
      // beside waiting for the reply.
      if (!table.send_message_with_feedback(created.value().first_hop, std::move(bytes), std::move(feedback_tx)).ok()) {
        failed = "inbound request refused";
        return;
      }
      // The pending tunnel is moved out only now, after the message and the first hop have been
      // used.
      inbound_build.spawn(net.host(A), InboundListener(std::move(created.value().pending),
                                                       pool::build_listener::RoutingTableListener{message_id},
                                                       std::move(feedback_rx), std::move(reply_rx), table, *profiles));
    });
    if (!failed.empty()) return failed;
    // The limit is 30 seconds of simulated time, so a build that hangs ends in a message and not
    // in an endless run.
    net.sim.run_until([&] { return inbound_build.outcome->has_value(); }, 30s);
    if (!*inbound_build.outcome) return "the inbound build's listener did not finish";
    auto& in_tunnel = (**inbound_build.outcome).second;
    if (!in_tunnel.ok()) return "inbound build: " + in_tunnel.error().to_string();
    // The first hop is D, and its id is what others must put on messages for this tunnel. A's own
    // id for it is `inbound_local`.
    gateway_tunnel = in_tunnel.value().hops().front().tunnel_id();
    // Shared so that the task spawned below owns the tunnel and keeps it alive after this function
    // has returned.
    auto inbound = std::make_shared<std::optional<InboundTunnel<R, PoolContext>>>();
    inbound->emplace(std::move(in_tunnel).value());
    net.host(A).spawn(korvalen_base::task::poll_fn([inbound](Context& cx) -> Poll<Unit> {
      if ((*inbound)->poll(cx).is_pending()) return korvalen_base::task::Pending;
      return Unit{};
    }));

    // Outbound A -> B -> C: C's garlic reply comes back through the inbound tunnel to the
    // pool context's listener its tag names.
    Running<OutboundListener> outbound_build;
    net.on(A, [&](Context&) {
      auto table = net.routing_table(A);
      // This listener is registered with the pool's context and not with the routing table,
      // because the reply comes out of the inbound tunnel.
      auto registration = context.insert_listener(&R::random_u64);
      auto p = parameters(registration.message_id.value(), {B, C});
      // Tells C to send its reply to D under the inbound tunnel's gateway id. A's own id for the
      // outbound tunnel is drawn at random.
      p.kind = OutboundBuild{ids::TunnelId(static_cast<std::uint32_t>(R::random_u64())), hash_of(D), gateway_tunnel};
      auto created = Pending::create_outbound(std::move(p));
      if (!created.ok()) {
        failed = "outbound request: " + created.error().to_string();
        return;
      }
      // Links the tag of the last hop, C, to the listener, since the garlic reply is recognised by
      // its tag. It has to happen before the request is sent, and before the pending tunnel is
      // moved away below.
      context.register_garlic_tag(registration.message_id,
                                  created.value().pending.hops().back().session().garlic_tag());
      auto [feedback_tx, feedback_rx] = korvalen_base::task::oneshot<Unit>();
      auto bytes = i2np::Message::serialize_short(created.value().message).value();
      if (!table.send_message_with_feedback(created.value().first_hop, std::move(bytes), std::move(feedback_tx)).ok()) {
        failed = "outbound request refused";
        return;
      }
      // The guard goes along with the listener, so the registration lasts no longer than the build
      // that waits on it.
      outbound_build.spawn(net.host(A),
                           OutboundListener(std::move(created.value().pending),
                                            pool::build_listener::PoolContextListener{std::move(registration.guard)},
                                            std::move(feedback_rx), std::move(registration.receiver), table, *profiles));
    });
    if (!failed.empty()) return failed;
    net.sim.run_until([&] { return outbound_build.outcome->has_value(); }, 30s);
    if (!*outbound_build.outcome) return "the outbound build's listener did not finish";
    auto& out_tunnel = (**outbound_build.outcome).second;
    if (!out_tunnel.ok()) return "outbound build: " + out_tunnel.error().to_string();
    outbound.emplace(std::move(out_tunnel).value());
    // The reply must have used up both the listener and its tag. The tests rely on this when they
    // count registrations from zero.
    if (context.listener_count() != 0 || context.garlic_tag_count() != 0) return "the build left registrations";
    return {};
  }

  std::string failure_;
};

// Gives the message a life of 60 seconds, well beyond the 5 or 10 seconds that the plain delivery
// tests let pass. The header adds 16 bytes to the payload.
std::vector<std::uint8_t> standard(MessageType type, std::uint32_t id, std::vector<std::uint8_t> payload) {
  return i2np::Message::serialize_standard(
             i2np::Message{type, id, R::time_since_epoch() + 60s, std::move(payload)})
      .value();
}

// Bytes step by 7 and repeat after 256: seed 0x17 gives 23, 30, 37. A follow-on fragment's 996
// bytes are not a multiple of 256, so a piece that was lost or put in the wrong place changes the
// result.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return bytes;
}

// A garlic message's payload: its 4-byte length, then `tag`, then the rest.
std::vector<std::uint8_t> garlic_payload(pool::GarlicTag tag, std::size_t size = 96) {
  // For 96 bytes the length is 92, written with the highest byte first, and the tag takes bytes 4
  // to 11. The size must therefore be at least 12.
  auto bytes = pattern(size, 0x31);
  const auto len = static_cast<std::uint32_t>(size - 4);
  bytes[0] = static_cast<std::uint8_t>(len >> 24);
  bytes[1] = static_cast<std::uint8_t>(len >> 16);
  bytes[2] = static_cast<std::uint8_t>(len >> 8);
  bytes[3] = static_cast<std::uint8_t>(len);
  std::copy(tag.begin(), tag.end(), bytes.begin() + 4);
  return bytes;
}

// Sends each message into the inbound tunnel from outside and sees where it comes out. The type
// decides first: garlic may go to a listener by id or by tag, a database store goes to the owner
// even when its id has a listener, and an unclaimed delivery status is left to the pool.
TEST(PoolThroughBuiltTunnels, WhatLeavesTheInboundTunnelGoesToItsListenerTheOwnerOrThePool) {
  korvalen_base::log::CaptureLogs logs;
  BuiltTunnels w;
  ASSERT_EQ(w.failure(), "");
  const auto& context = w.pool->context_handle;

  enum class Went { Listener, Owner, Pool, Nowhere };
  struct Case {
    const char* name;
    MessageType type;
    bool under_listener_id;      // else under an id nobody registered
    bool tag_for_listener;       // the listener's id has the payload's tag
    std::size_t payload_size;
    Went expected;
    // A listener is used up by the message it gets. In the other cases it must still be
    // registered.
    bool listener_stays;
  };
  // In order on one inbound tunnel: what follows the refused garlic still arrives.
  const std::vector<Case> cases = {
      {"garlic under its listener's id", MessageType::Garlic, true, false, 96, Went::Listener, false},
      {"garlic whose tag names the listener J", MessageType::Garlic, false, true, 96, Went::Listener, false},
      {"database store under a listener's id", MessageType::DatabaseStore, true, false, 40, Went::Owner, true},
      {"garlic of 11 bytes", MessageType::Garlic, true, false, 11, Went::Nowhere, true},
      {"unclaimed delivery status", MessageType::DeliveryStatus, false, false, 12, Went::Pool, true},
  };
  // Raised after each use, so that no two cases share an id.
  std::uint32_t next_other_id = 0x4242;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<pool::ListenerRegistration> listener;
    pool::GarlicTag tag{};
    // Every case has a listener and a random tag, but the tag is registered in one case only.
    // Elsewhere the garlic carries a tag that the context does not know.
    w.net.on(A, [&](Context&) {
      listener.emplace(context.insert_listener(&R::random_u64));
      R::fill_random(tag);
      if (c.tag_for_listener) context.register_garlic_tag(listener->message_id, tag);
    });
    const std::uint32_t id = c.under_listener_id ? listener->message_id.value() : next_other_id++;
    // The 11-byte garlic cannot hold a length and a tag, so it gets plain pattern bytes and cannot
    // be parsed for a route.
    auto payload = c.type == MessageType::Garlic && c.payload_size >= 12 ? garlic_payload(tag, c.payload_size)
                                                                         : pattern(c.payload_size, 0x51);
    ASSERT_TRUE(w.owner_to_inbound_tunnel(standard(c.type, id, payload)));
    const auto sent = w.pool_sends();
    EXPECT_EQ(sent.fragments, 1u);
    // Time for the whole way round through B, C, D and E.
    w.net.sim.run_for(5s);

    auto got = w.arrivals(&listener->receiver);
    EXPECT_EQ(got.other_owner_events, 0u);
    EXPECT_EQ(got.other_pool_messages, 0u);
    std::vector<const i2np::Message*> found;
    if (got.at_listener) found.push_back(&*got.at_listener);
    for (const auto& m : got.at_owner) found.push_back(&m);
    for (const auto& m : got.at_pool) found.push_back(&m);
    // Takes the first place that has something. The size check below then catches a message that
    // was delivered in two places.
    const Went went = got.at_listener                   ? Went::Listener
                      : !got.at_owner.empty()             ? Went::Owner
                      : !got.at_pool.empty()              ? Went::Pool
                                                          : Went::Nowhere;
    EXPECT_EQ(went, c.expected);
    ASSERT_EQ(found.size(), c.expected == Went::Nowhere ? 0u : 1u);
    if (!found.empty()) {
      EXPECT_EQ(found[0]->message_type, c.type);
      EXPECT_EQ(found[0]->message_id, id);
      EXPECT_EQ(found[0]->payload, payload);
    }
    // Counts one when the listener got nothing and is still held by this round, and zero when its
    // message has taken it out.
    EXPECT_EQ(context.listener_count(), c.listener_stays ? 1u : 0u);
    EXPECT_EQ(context.garlic_tag_count(), 0u);
    EXPECT_EQ(context.message_tag_count(), 0u);
    // Only one case ends here, so the first matching line belongs to it although the capture spans
    // the whole test.
    if (c.expected == Went::Nowhere) {
      const auto line = logs.find("failed to route message");
      ASSERT_TRUE(line);
      EXPECT_NE(line->field("error").value_or("").find("FailedToParseRoute"), std::string::npos);
    }
  }
  // The guards took the listeners that got nothing with them.
  EXPECT_EQ(context.listener_count(), 0u);
}

// A sends to itself as a router: the message leaves through B and C, and C delivers it to A, where
// the routing table finds the listener by message id. The large case shows that fragments are put
// together again and that one feedback covers them all.
TEST(PoolThroughBuiltTunnels, RouterDeliveryToAReachesTheRoutingTableListenerWholeAndTheFeedbackFires) {
  BuiltTunnels w;
  ASSERT_EQ(w.failure(), "");
  struct Case {
    const char* name;
    std::size_t payload_size;
    bool with_feedback;
  };
  const std::vector<Case> cases = {
      {"router delivery in one fragment", 900, false},
      {"5 KiB with feedback", 5 * 1024, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ListenerReceiver> at_a;
    ids::MessageId id;
    w.net.on(A, [&](Context&) {
      auto [listener_id, rx] = w.table().insert_listener(&R::random_u64);
      // Copied to the outer variable because the bindings end with the callback.
      id = listener_id;
      at_a.emplace(std::move(rx));
    });
    const auto payload = pattern(c.payload_size, 0x17);
    auto bytes = standard(MessageType::OutboundTunnelBuildReply, id.value(), payload);
    // Worked out before the bytes are moved into the send below.
    const auto expected_fragments = router_delivery_fragments(bytes.size());
    auto [feedback, feedback_rx] = korvalen_base::task::oneshot<Unit>();
    // B's counter goes on from the case before, so only the difference counts.
    const auto taken_by_b = w.messages_taken_by(B);
    ASSERT_TRUE(c.with_feedback ? w.with_feedback_to_router(w.net.router_id(A), std::move(bytes), std::move(feedback))
                                : w.owner_to_router(w.net.router_id(A), std::move(bytes)));
    const auto sent = w.pool_sends();
    EXPECT_EQ(sent.fragments, expected_fragments);
    // False means that the sender went out with the message and was not handed back.
    EXPECT_FALSE(sent.unused_feedback);

    w.net.sim.run_for(10s);
    EXPECT_EQ(w.messages_taken_by(B) - taken_by_b, expected_fragments);
    if (c.with_feedback) {
      const auto fired = w.poll_once(feedback_rx);
      ASSERT_TRUE(fired);
      // A value and not a closed channel, so the feedback was really fired.
      EXPECT_TRUE(fired->has_value());
    }
    auto got = w.poll_once(*at_a);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->message_id, id.value());
    EXPECT_EQ((*got)->payload, payload);
  }
  // Ties the helper to a number: 5 KiB and the 16-byte header are 964 + 4 * 996 + 188 bytes, hence
  // six messages.
  EXPECT_EQ(router_delivery_fragments(5 * 1024 + 16), 6u);
}

// The two cases differ in whether B takes the new connection. The feedback must be settled in
// both, with a value or by its sender going away, so that whoever waits on it is not left hanging.
TEST(PoolThroughBuiltTunnels, WithNoSessionToBTheFeedbackFiresOnceBAnswersTheDialAndReadsAsClosedWhenItDoesNot) {
  struct Case {
    const char* name;
    bool b_answers;
  };
  for (const auto& c : std::vector<Case>{{"B answers the new dial", true}, {"B silent", false}}) {
    SCOPED_TRACE(c.name);
    BuiltTunnels w;
    ASSERT_EQ(w.failure(), "");
    // The build left A with a session to B; it ends.
    EXPECT_GT(w.net.sim.reset_connections(w.net.host(A).ip(), w.net.host(B).ip()), 0u);
    // Lets the routers notice that the connection is gone before the next message is sent.
    w.net.sim.run_for(2s);
    // Only now, as B had to answer while the tunnels were being built.
    if (!c.b_answers) w.net.host(B).stop_answering();

    std::optional<ListenerReceiver> at_a;
    ids::MessageId id;
    w.net.on(A, [&](Context&) {
      auto [listener_id, rx] = w.table().insert_listener(&R::random_u64);
      id = listener_id;
      at_a.emplace(std::move(rx));
    });
    const auto payload = pattern(200, 0x23);
    auto [feedback, feedback_rx] = korvalen_base::task::oneshot<Unit>();
    ASSERT_TRUE(w.with_feedback_to_router(w.net.router_id(A),
                                          standard(MessageType::OutboundTunnelBuildReply, id.value(), payload),
                                          std::move(feedback)));
    const auto sent = w.pool_sends();
    // The send loop counts the fragment although there is no session: the table has accepted it,
    // and the dial follows later.
    EXPECT_EQ(sent.fragments, 1u);
    // The simulation has not run since the send, so there can be no answer yet.
    EXPECT_FALSE(w.poll_once(feedback_rx));

    // Long enough for the dial to a silent B to be given up, which is what closes the feedback.
    w.net.sim.run_for(90s);
    const auto feedback_outcome = w.poll_once(feedback_rx);
    ASSERT_TRUE(feedback_outcome) << "the feedback is still open";
    EXPECT_EQ(feedback_outcome->has_value(), c.b_answers);
    auto got = w.poll_once(*at_a);
    // The message and the feedback must agree: it arrives exactly when the feedback has a value.
    EXPECT_EQ(got && *got, c.b_answers);
    if (got && *got) {
      EXPECT_EQ((*got)->payload, payload);
    }
  }
}

// A's routing table, except that it refuses the second message handed to it, as a full channel
// towards the tunnel manager would.
struct RefusingSecond {
  TunnelRoutingTable table;
  // Mutable because the send loop takes the table as const. Both send methods share the count, so
  // the second call is refused whichever method it uses.
  mutable std::size_t calls = 0;
  mutable std::size_t passed_and_taken = 0;

  RoutingResult pass(RoutingResult result) const {
    if (result.ok()) ++passed_and_taken;
    return result;
  }
  // The error carries an empty message, as the tests look only at its kind.
  RoutingResult refused() const {
    return err(error::RoutingError(
        error::detail::RoutingErrorCases::ChannelFull{error::UndeliveredMessage(i2np::Message{})}));
  }
  // On a refusal the bytes go no further. The first call and those from the third on reach the
  // real table.
  RoutingResult send_message(const primitives::RouterId& to, std::vector<std::uint8_t> bytes) const {
    if (++calls == 2) return refused();
    return pass(table.send_message(to, std::move(bytes)));
  }
  RoutingResult send_message_with_feedback(const primitives::RouterId& to, std::vector<std::uint8_t> bytes,
                                           Feedback feedback) const {
    if (++calls == 2) return refused();
    return pass(table.send_message_with_feedback(to, std::move(bytes), std::move(feedback)));
  }
};

// Losing one fragment must cost that one message and nothing else: the loop goes on to the third
// fragment, writes a single warning, and the next message through the same tunnel arrives whole.
TEST(PoolThroughBuiltTunnels, ARefusedMiddleFragmentIsOneWarningTheThirdStillReachesBAndTheTunnelCarriesOn) {
  korvalen_base::log::CaptureLogs logs;
  BuiltTunnels w;
  ASSERT_EQ(w.failure(), "");
  std::optional<ListenerReceiver> at_a;
  ids::MessageId id;
  w.net.on(A, [&](Context&) {
    auto [listener_id, rx] = w.table().insert_listener(&R::random_u64);
    id = listener_id;
    at_a.emplace(std::move(rx));
  });
  auto bytes = standard(MessageType::OutboundTunnelBuildReply, id.value(), pattern(2400, 0x61));
  // 2,400 bytes and the header make 2,416. After the first 964 there are 1,452 left, which need
  // two more fragments, so there is a middle one to refuse.
  ASSERT_EQ(router_delivery_fragments(bytes.size()), 3u);
  const auto taken_by_b = w.messages_taken_by(B);
  RefusingSecond seam{w.table()};
  ASSERT_TRUE(w.owner_to_router(w.net.router_id(A), bytes));
  const auto sent = w.pool_sends_with(seam);
  // Counts the fragments handed to the table, the refused one included.
  EXPECT_EQ(sent.fragments, 3u);
  EXPECT_EQ(seam.calls, 3u);
  EXPECT_EQ(seam.passed_and_taken, 2u);
  EXPECT_EQ(logs.count("failed to send tunnel message to router"), 1u);
  const auto line = logs.find("failed to send tunnel message to router");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->field("outbound_gateway"), std::to_string(w.outbound->tunnel_id().value()));
  EXPECT_NE(line->field("error").value_or("").find("ChannelFull"), std::string::npos);

  w.net.sim.run_for(10s);
  EXPECT_EQ(w.messages_taken_by(B) - taken_by_b, 2u);
  // Its middle lost, the message never completes; the next one through the same tunnel arrives.
  EXPECT_FALSE(w.poll_once(*at_a));
  // A second listener under its own id, so that the new message cannot be taken for the late
  // completion of the first.
  std::optional<ListenerReceiver> again;
  ids::MessageId again_id;
  w.net.on(A, [&](Context&) {
    auto [listener_id, rx] = w.table().insert_listener(&R::random_u64);
    again_id = listener_id;
    again.emplace(std::move(rx));
  });
  const auto payload = pattern(2400, 0x62);
  ASSERT_TRUE(
      w.owner_to_router(w.net.router_id(A), standard(MessageType::OutboundTunnelBuildReply, again_id.value(), payload)));
  // Goes through A's real table this time, and the first listener must stay empty afterwards.
  EXPECT_EQ(w.pool_sends().fragments, 3u);
  w.net.sim.run_for(10s);
  auto got = w.poll_once(*again);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->payload, payload);
  EXPECT_FALSE(w.poll_once(*at_a));
  EXPECT_EQ(logs.count("failed to send tunnel message to router"), 1u);
}

// With no room left on the owner's channel, neither the database store nor the shutdown
// confirmation can be delivered. The shutdown must take the inbound tunnel out of A's table all
// the same.
TEST(PoolThroughBuiltTunnels, WithTheOwnerFullADatabaseStoreIsRefusedAndTheShutdownStillTakesTheInboundTunnelOut) {
  korvalen_base::log::CaptureLogs logs;
  BuiltTunnels w;
  ASSERT_EQ(w.failure(), "");
  const auto& context = w.pool->context_handle;
  w.net.on(A, [&](Context&) {
    for (std::size_t i = 0; i < pool::kPoolEventCapacity; ++i) {
      // Uses an event that `arrivals` counts apart from messages, so a store that did slip through
      // would stand out in `at_owner`.
      ASSERT_TRUE(context.send_event(pool::TunnelPoolEvent{pool::TunnelPoolEvent::OutboundTunnelBuilt{w.outbound->tunnel_id()}}).ok());
    }
  });

  const std::uint32_t store_id = 0x5151;
  // The id has no listener, and a database store is meant for the owner in any case, so it meets
  // the full channel.
  ASSERT_TRUE(w.owner_to_inbound_tunnel(standard(MessageType::DatabaseStore, store_id, pattern(40, 0x71))));
  EXPECT_EQ(w.pool_sends().fragments, 1u);
  w.net.sim.run_for(5s);
  // The refusal is logged twice: first by the pool's context with the id and the cause, then by
  // the inbound tunnel that tried to pass the message on.
  const auto warning = logs.find("failed to route netdb message");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->target, "korvalen::tunnel::context");
  EXPECT_EQ(warning->field("message_id"), std::to_string(store_id));
  EXPECT_EQ(warning->field("error"), "Full");
  // The inbound tunnel got the message back inside the error.
  const auto refused = logs.find("failed to route message");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->field("error").value_or("").find("ChannelFull"), std::string::npos);

  w.net.on(A, [&](Context&) {
    auto table = w.table();
    // Given the ids under which A receives its inbound tunnels, and the table they are to be
    // removed from.
    pool::confirm_shutdown(context, "client", {w.inbound_local}, table);
  });
  EXPECT_TRUE(logs.contains("tunnel pool shutting down"));
  EXPECT_TRUE(logs.contains("failed to sent shutdown confirmation to tunnel pool owner"));
  // Tunnel data for the inbound tunnel now stops at A's routing table.
  const auto dropped = w.tunnel_data_dropped_by(A);
  // A delivery status would have gone to the pool, as the first test shows. It still travels all
  // the way to A and is dropped there, because its tunnel id is no longer in the table.
  ASSERT_TRUE(w.owner_to_inbound_tunnel(standard(MessageType::DeliveryStatus, 0x5152, pattern(12, 0x72))));
  EXPECT_EQ(w.pool_sends().fragments, 1u);
  w.net.sim.run_for(5s);
  EXPECT_EQ(w.tunnel_data_dropped_by(A) - dropped, 1u);
  // This test registered no listener, so there is none to poll.
  const auto got = w.arrivals(nullptr);
  EXPECT_TRUE(got.at_owner.empty());
  EXPECT_TRUE(got.at_pool.empty());
  EXPECT_EQ(got.other_owner_events, pool::kPoolEventCapacity);  // the filling events, no confirmation
  EXPECT_EQ(got.other_pool_messages, 0u);
}

}  // namespace
}  // namespace korvalen_core::tunnel::hop
