// The pool context: where messages leaving the pool's inbound tunnels go, listeners and their
// guards, garlic tags, and the owner-facing warnings' limit.
#include "korvalen-core/tunnel/pool/context.hpp"

#include <gtest/gtest.h>

#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::tunnel::pool {
namespace {

using i2np::MessageType;
using korvalen_base::log::CaptureLogs;
using korvalen_base::task::Context;
using korvalen_base::task::Duration;
using korvalen_base::task::Waker;
using primitives::TunnelId;

Duration g_now{std::chrono::seconds(1'700'000'000)};
Duration now() { return g_now; }
std::uint64_t g_next = 100;
std::uint64_t next_id() { return g_next++; }

i2np::Message message(MessageType type, std::uint32_t id, std::vector<std::uint8_t> payload = {1, 2, 3}) {
  i2np::Message m;
  m.message_type = type;
  m.message_id = id;
  m.payload = std::move(payload);
  return m;
}

// A garlic payload whose tag (bytes 4 to 11) is `tag`.
std::vector<std::uint8_t> garlic_payload(GarlicTag tag) {
  std::vector<std::uint8_t> p(48, 0xee);
  p[0] = p[1] = p[2] = 0;
  p[3] = 44;
  std::copy(tag.begin(), tag.end(), p.begin() + 4);
  return p;
}

enum class Went { Listener, Owner, Pool };

// Where one routed message went: the listener (of `listener_id`), the owner's events or the
// pool's channel.
struct Pool {
  Pool() : parts(TunnelPoolContext::create(TunnelPoolConfig{"test"}, &now)) {}

  std::optional<Went> next_destination(ListenerReceiver& listener) {
    Context cx(Waker::noop());
    if (auto got = listener.poll(cx); got.is_ready() && got.take()) return Went::Listener;
    if (auto event = parts.handle.poll_next(cx); event.is_ready()) {
      auto e = event.take();
      if (e && std::holds_alternative<TunnelPoolEvent::Message>(e->value)) return Went::Owner;
    }
    if (auto m = parts.context.poll_message(cx); m.is_ready()) {
      auto taken = m.take();
      if (taken && std::holds_alternative<TunnelPoolMessage::Message>(taken->value)) return Went::Pool;
    }
    return std::nullopt;
  }

  TunnelPoolParts parts;
};

TEST(TunnelPoolContext, RoutesByTypeTagAndListener) {
  const GarlicTag tag{1, 2, 3, 4, 5, 6, 7, 8};
  const GarlicTag other_tag{9, 9, 9, 9, 9, 9, 9, 9};
  struct Case {
    const char* name;
    MessageType type;
    bool sent_under_listener_id;  // else under an id nobody listens to
    bool tag_registered;          // the listener's id has `tag`
    bool payload_has_tag;         // garlic only
    Went expected;
    bool listener_stays;
  };
  const std::vector<Case> cases = {
      {"database store under a listener's id goes to the owner", MessageType::DatabaseStore, true, false, false,
       Went::Owner, true},
      {"database lookup", MessageType::DatabaseLookup, false, false, false, Went::Owner, true},
      {"search reply", MessageType::DatabaseSearchReply, true, false, false, Went::Owner, true},
      {"garlic under its listener's id", MessageType::Garlic, true, false, false, Went::Listener, false},
      {"garlic with a registered tag reaches the tag's listener", MessageType::Garlic, false, true, true,
       Went::Listener, false},
      {"garlic, tag first although its own id has a listener too", MessageType::Garlic, true, true, true,
       Went::Listener, false},
      {"unclaimed garlic goes to the owner", MessageType::Garlic, false, false, false, Went::Owner, true},
      {"unclaimed delivery status goes to the pool", MessageType::DeliveryStatus, false, false, false, Went::Pool, true},
      {"delivery status under a listener's id", MessageType::DeliveryStatus, true, false, false, Went::Listener, false},
      {"build reply under its listener's id", MessageType::OutboundTunnelBuildReply, true, true, false, Went::Listener,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pool pool;
    auto& context = pool.parts.context;
    auto listener = context.insert_listener(&next_id);
    listener.guard.keep();
    if (c.tag_registered) context.register_garlic_tag(listener.message_id, tag);
    const auto id = c.sent_under_listener_id ? listener.message_id.value() : 7u;
    auto payload = c.type == MessageType::Garlic ? garlic_payload(c.payload_has_tag ? tag : other_tag)
                                                 : std::vector<std::uint8_t>{1, 2, 3};
    ASSERT_TRUE(context.route_message(message(c.type, id, payload)).ok());
    EXPECT_EQ(pool.next_destination(listener.receiver), std::optional<Went>(c.expected));
    EXPECT_EQ(context.listener_count(), c.listener_stays ? 1u : 0u);
    if (c.expected == Went::Listener && c.tag_registered) {
      EXPECT_EQ(context.garlic_tag_count(), 0u);
      EXPECT_EQ(context.message_tag_count(), 0u);
    }
  }
}

TEST(TunnelPoolContext, TagsAndListenersLeaveTogether) {
  const GarlicTag tag{1, 1, 1, 1, 2, 2, 2, 2};
  Pool pool;
  auto& context = pool.parts.context;
  Context cx(Waker::noop());

  // A build reply clears its tag before the listener lookup; without a listener it is the pool's.
  auto a = context.insert_listener(&next_id);
  context.register_garlic_tag(a.message_id, tag);
  context.remove_listener(a.message_id);
  EXPECT_EQ(context.garlic_tag_count(), 0u);
  EXPECT_EQ(context.message_tag_count(), 0u);
  auto gone = a.receiver.poll(cx);
  ASSERT_TRUE(gone.is_ready());
  EXPECT_FALSE(gone.take());  // the waiting side sees it closed

  auto b = context.insert_listener(&next_id);
  b.guard.keep();
  context.register_garlic_tag(b.message_id, tag);
  context.remove_listener(b.message_id);
  context.register_garlic_tag(b.message_id, tag);
  ASSERT_TRUE(context.route_message(message(MessageType::Garlic, 5, garlic_payload(tag))).ok());
  EXPECT_EQ(pool.next_destination(b.receiver), std::optional<Went>(Went::Pool));
  EXPECT_EQ(context.garlic_tag_count(), 0u);

  // A listener whose receiver is gone: ChannelClosed, and the entry is removed.
  auto c = context.insert_listener(&next_id);
  c.guard.keep();
  { auto dropped = std::move(c.receiver); }
  auto closed = context.route_message(message(MessageType::DeliveryStatus, c.message_id.value()));
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(std::holds_alternative<error::detail::RoutingErrorCases::ChannelClosed>(closed.error().value()));
  EXPECT_EQ(context.listener_count(), 0u);

  // Garlic without a whole tag is refused, and routing goes on.
  auto short_garlic = context.route_message(message(MessageType::Garlic, 1, std::vector<std::uint8_t>(11, 1)));
  ASSERT_FALSE(short_garlic.ok());
  EXPECT_TRUE(std::holds_alternative<error::detail::RoutingErrorCases::FailedToParseRoute>(short_garlic.error().value()));
  auto d = context.insert_listener(&next_id);
  ASSERT_TRUE(context.route_message(message(MessageType::Garlic, d.message_id.value(), garlic_payload(tag))).ok());
  EXPECT_EQ(pool.next_destination(d.receiver), std::optional<Went>(Went::Listener));
}

// Tags claimed by garlic messages, then new tags registered in their place (more rounds than the
// context keeps spare room for): every claimed tag is gone for good, every new one reaches its own
// listener, and the counts stay those of the registered tags.
TEST(TunnelPoolContext, TagsRegisteredAfterClaimedOnesRouteOnlyToTheirOwnListeners) {
  Pool pool;
  auto& context = pool.parts.context;
  constexpr std::size_t kPerRound = 40;
  auto tag_of = [](std::size_t round, std::size_t i) {
    return GarlicTag{static_cast<std::uint8_t>(round), static_cast<std::uint8_t>(i), 7, 7, 7, 7, 7, 7};
  };
  for (std::size_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<ListenerRegistration> listeners;
    for (std::size_t i = 0; i < kPerRound; ++i) {
      listeners.push_back(context.insert_listener(&next_id));
      listeners.back().guard.keep();
      context.register_garlic_tag(listeners.back().message_id, tag_of(round, i));
    }
    EXPECT_EQ(context.garlic_tag_count(), kPerRound);
    EXPECT_EQ(context.message_tag_count(), kPerRound);
    // A tag of the round before was claimed: unclaimed now, so the owner's.
    if (round > 0) {
      ASSERT_TRUE(context.route_message(message(MessageType::Garlic, 7, garlic_payload(tag_of(round - 1, 0)))).ok());
      ListenerReceiver nobody;
      EXPECT_EQ(pool.next_destination(nobody), std::optional<Went>(Went::Owner));
    }
    // In reverse order, so that a tag whose storage was taken over by another cannot pass.
    for (std::size_t i = kPerRound; i-- > 0;) {
      ASSERT_TRUE(context.route_message(message(MessageType::Garlic, 7, garlic_payload(tag_of(round, i)))).ok());
      EXPECT_EQ(pool.next_destination(listeners[i].receiver), std::optional<Went>(Went::Listener)) << i;
    }
    EXPECT_EQ(context.garlic_tag_count(), 0u);
    EXPECT_EQ(context.message_tag_count(), 0u);
    EXPECT_EQ(context.listener_count(), 0u);
  }
}

TEST(TunnelPoolContext, AGuardDroppedBeforeDeliveryLeavesNothingRegistered) {
  Pool pool;
  auto handle = pool.parts.context.handle();
  const GarlicTag tag{3, 3, 3, 3, 3, 3, 3, 3};
  {
    auto listener = handle.insert_listener(&next_id);
    handle.register_garlic_tag(listener.message_id, tag);
    EXPECT_EQ(handle.listener_count(), 1u);
  }
  EXPECT_EQ(handle.listener_count(), 0u);
  EXPECT_EQ(handle.garlic_tag_count(), 0u);
  EXPECT_EQ(handle.message_tag_count(), 0u);

  // Delivered first: the guard leaves a later listener drawn under the same id alone.
  static std::uint64_t same = 0;
  same = 42;
  auto first = handle.insert_listener([] { return same; });
  ASSERT_TRUE(handle.route_message(message(MessageType::DeliveryStatus, 42)).ok());
  auto second = handle.insert_listener([] { return same; });
  EXPECT_EQ(second.message_id, first.message_id);
  { auto done = std::move(first.guard); }
  EXPECT_EQ(handle.listener_count(), 1u);
  // Registration draws again while an id is taken.
  static std::vector<std::uint64_t> draws;
  draws = {42, 42, 43};
  auto third = handle.insert_listener([] {
    auto v = draws.front();
    draws.erase(draws.begin());
    return v;
  });
  EXPECT_EQ(third.message_id.value(), 43u);
}

TEST(TunnelPoolContext, FullOwnerChannelWarnsWithinALimitAndHandsTheMessageBack) {
  CaptureLogs logs;
  Pool pool;
  auto& context = pool.parts.context;
  for (std::size_t i = 0; i < kPoolEventCapacity; ++i) {
    ASSERT_TRUE(context.send_event(TunnelPoolEvent{TunnelPoolEvent::OutboundTunnelBuilt{TunnelId(1)}}).ok());
  }
  EXPECT_EQ(context.send_event(TunnelPoolEvent{TunnelPoolEvent::OutboundTunnelBuilt{TunnelId(1)}}).error(),
            error::ChannelError::Full);

  auto refused = context.route_message(message(MessageType::DatabaseStore, 77, {9, 8, 7}));
  ASSERT_FALSE(refused.ok());
  const auto* full = std::get_if<error::detail::RoutingErrorCases::ChannelFull>(&refused.error().value());
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->message.message()->message_id, 77u);
  EXPECT_EQ(full->message.message()->payload, (std::vector<std::uint8_t>{9, 8, 7}));
  auto warning = logs.find("failed to route netdb message");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->target, "korvalen::tunnel::context");
  EXPECT_EQ(warning->field("message_id"), "77");
  EXPECT_EQ(warning->field("error"), "Full");

  // Remote traffic cannot make a line per message: the rest of the window is counted, and the
  // first line of the next window says how many were held back.
  for (int i = 0; i < 50; ++i) (void)context.route_message(message(MessageType::Garlic, 1, garlic_payload({})));
  EXPECT_EQ(logs.count("failed to route netdb message") + logs.count("failed to route garlic message to client destination"),
            kWarningsPerWindow);
  g_now += kWarningWindow;
  (void)context.route_message(message(MessageType::DatabaseLookup, 2));
  const auto events = logs.events();
  EXPECT_EQ(events.back().message, "failed to route netdb message");
  EXPECT_EQ(events.back().field("suppressed"), std::to_string(51 - kWarningsPerWindow));
}

TEST(TunnelPoolContext, TheMessageChannelNeverClosesUnderThePool) {
  Pool pool;
  auto& parts = pool.parts;
  Context cx(Waker::noop());
  { auto owner_gone = std::move(parts.handle); }
  { auto handle_gone = std::move(parts.context_handle); }
  EXPECT_TRUE(parts.context.poll_message(cx).is_pending());
  // The three senders at the start: a fourth copy and the three drop; still open.
  auto handle = parts.context.handle();
  ASSERT_TRUE(handle.send_via_outbound_tunnel(TunnelId(3), primitives::RouterId::from(std::vector<std::uint8_t>(32, 1)),
                                              {1}, korvalen_base::task::oneshot<korvalen_base::task::Unit>().first)
                  .ok());
  auto got = parts.context.poll_message(cx);
  ASSERT_TRUE(got.is_ready());
  auto element = got.take();
  ASSERT_TRUE(element);
  const auto* with_feedback = std::get_if<TunnelPoolMessage::RouterDeliveryWithFeedback>(&element->value);
  ASSERT_NE(with_feedback, nullptr);
  EXPECT_EQ(with_feedback->tunnel_id, TunnelId(3));
}

}  // namespace
}  // namespace korvalen_core::tunnel::pool
