// The two ends of our own tunnels against hops that add their layers as transit hops do: what
// the outbound gateway sends reaches the outbound endpoint as plain tunnel data, and what an
// inbound gateway and its participants send is decoded by the inbound endpoint.
#include <gtest/gtest.h>

#include "korvalen-core/tunnel/fragment/fragment_handler.hpp"
#include "korvalen-core/tunnel/hop/inbound_tunnel.hpp"
#include "korvalen-core/tunnel/hop/outbound_tunnel.hpp"
#include "korvalen-core/tunnel/hop/tests/hop_fixture.hpp"
#include "korvalen-base/log/capture.hpp"
#include "korvalen-base/metrics/recorder.hpp"
#include "korvalen-core/tunnel/testing/sim_pool_tunnels.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"
#include "korvalen-base/task/channel.hpp"

namespace korvalen_core::tunnel::hop {
namespace {

using namespace std::chrono_literals;
using korvalen_base::log::CaptureLogs;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::Simulation;
using testing::TestPoolContext;
using Inbound = InboundTunnel<SimRuntime, TestPoolContext>;

// A fixed simulated start time makes expirations exact: no simulated time passes while a tunnel
// sends, so through_hops can expect precisely kWallClock + 8s.
constexpr auto kWallClock = 1'900'000'000s;

// Builds hops in path order, first hop first, with seeds 1 to n and tunnel ids from 1000 up; only
// the last gets last_role. For n = 3 the ids are 1000, 1001 and 1002. Endpoint calls this twice
// and relies on both results carrying the same keys.
std::vector<TunnelHop> hops_of(std::size_t n, i2np::HopRole last_role) {
  std::vector<TunnelHop> hops;
  for (std::size_t k = 0; k < n; ++k) {
    hops.push_back(testing::fixed_hop(static_cast<std::uint8_t>(k + 1), static_cast<std::uint32_t>(1000 + k),
                                      k + 1 == n ? last_role : i2np::HopRole::Participant));
  }
  return hops;
}

std::vector<std::uint8_t> standard_message(std::size_t payload_len, std::uint32_t id = 31) {
  i2np::Message m;
  m.message_type = i2np::MessageType::Data;
  m.message_id = id;
  m.expiration = kWallClock + 60s;
  // Mixing in the high byte of the index makes neighbouring 256-byte blocks differ: index 0 gives
  // 0 but index 256 gives 1. Fragments joined in the wrong order therefore change the result
  // instead of passing unnoticed.
  for (std::size_t i = 0; i < payload_len; ++i) m.payload.push_back(static_cast<std::uint8_t>(i ^ (i >> 8)));
  return i2np::Message::serialize_standard(m).value();
}

// The plain tunnel data at the outbound endpoint: checksum checked, items parsed and the
// fragments reassembled.
struct AtEndpoint {
  std::vector<std::vector<std::uint8_t>> plain;  // decrypted 1,008-byte areas
  // Stays empty when no item completes a message, so callers assert it before reading it.
  std::optional<CompletedMessage> message;
};

// Plays the whole path behind the gateway: each message gets the hops' layers in path order, then
// is taken apart as an endpoint would. Messages must arrive in sending order only as far as the
// fragment handler needs it; the handler lives for this one call, so a message must complete
// within a single send.
AtEndpoint through_hops(const std::vector<TunnelHop>& hops, OutboundTunnel<SimRuntime>::Messages messages) {
  AtEndpoint out;
  TunnelFragmentHandler<SimRuntime> fragments;
  while (auto next = messages.next()) {
    auto parsed = i2np::Message::parse_short(*next);
    EXPECT_TRUE(parsed);
    EXPECT_EQ(parsed->message_type, i2np::MessageType::TunnelData);
    EXPECT_EQ(parsed->expiration, kWallClock + 8s);
    auto payload = parsed->payload;
    EXPECT_EQ(payload.size(), 1028u);
    // The wire carries the id the first hop knows, 1000 from hops_of, and not the gateway's own
    // id, which the tests set to 9.
    EXPECT_EQ(primitives::wire::load_be32(payload.data()), hops.front().tunnel_id().value());
    // The gateway has undone these layers beforehand, so adding them in path order brings back the
    // plain text. Both the 16-byte IV and the data change in place, and the checksum below
    // therefore uses the IV as it stands after the last hop.
    for (const auto& hop : hops) testing::add_layer(hop.keys(), payload);
    // Skips the 4-byte tunnel id and the 16-byte IV; 1028 - 20 leaves 1,008 bytes, of which the
    // first four are the checksum.
    std::vector<std::uint8_t> data(payload.begin() + 20, payload.end());
    // The search starts after the checksum because those four bytes may contain a zero themselves.
    // The first zero from there on ends the padding, and the items start one byte later.
    const auto zero = std::find(data.begin() + 4, data.end(), 0);
    EXPECT_NE(zero, data.end());
    const auto tail = std::span<const std::uint8_t>(data).subspan(static_cast<std::size_t>(zero - data.begin()) + 1);
    // The checksum is the first four bytes of SHA-256 over the items followed by the IV. Padding
    // and the zero byte are not covered.
    const auto digest = crypto::sha256({tail, std::span<const std::uint8_t>(payload).subspan(4, 16)});
    EXPECT_TRUE(std::equal(digest.begin(), digest.begin() + 4, data.begin())) << "checksum";
    EXPECT_TRUE(std::all_of(data.begin() + 4, zero, [](std::uint8_t b) { return b != 0; }));
    auto items = i2np::tunnel::TunnelData::parse(tail);
    EXPECT_TRUE(items);
    for (const auto& item : items->fragments) {
      namespace kind = i2np::tunnel::kind;
      std::optional<CompletedMessage> done;
      if (auto* w = std::get_if<kind::Unfragmented>(&item.message_kind)) {
        done = CompletedMessage{*i2np::Message::parse_standard(item.payload),
                                i2np::tunnel::OwnedDeliveryInstructions::from_borrowed(w->delivery_instructions)};
      } else if (auto* f = std::get_if<kind::FirstFragment>(&item.message_kind)) {
        done = fragments.first_fragment(f->message_id, f->delivery_instructions, item.payload);
      } else if (auto* m = std::get_if<kind::MiddleFragment>(&item.message_kind)) {
        done = fragments.middle_fragment(m->message_id, m->fragment_number, item.payload);
      } else if (auto* l = std::get_if<kind::LastFragment>(&item.message_kind)) {
        done = fragments.last_fragment(l->message_id, l->fragment_number, item.payload);
      }
      // A fragment handler call gives a value only when its piece completes the message, so
      // earlier fragments leave the result untouched.
      if (done) out.message = std::move(done);
    }
    out.plain.push_back(std::move(data));
  }
  return out;
}

TEST(OutboundTunnel, EachHopsLayerLeavesPlainTunnelDataAtTheEndpoint) {
  Simulation sim{5};
  sim.set_wall_clock_start(kWallClock);
  for (std::size_t n : {1u, 3u}) {
    OutboundTunnel<SimRuntime> tunnel("client", ids::TunnelId(9), hops_of(n, i2np::HopRole::OutboundEndpoint));
    // The endpoint takes the first zero byte as the end of the padding. A zero within the padding
    // would make it read the remaining padding as items.
    EXPECT_TRUE(std::none_of(tunnel.padding().begin(), tunnel.padding().end(), [](std::uint8_t b) { return b == 0; }));
    const auto target = primitives::RouterId::from(testing::filled(0x77));
    for (std::size_t len : {100u, 20'000u, 63'600u}) {
      SCOPED_TRACE(::testing::Message() << n << " hops, " << len);
      const auto message = standard_message(len);
      auto to_router = tunnel.send_to_router(target, message);
      ASSERT_TRUE(to_router.ok());
      // This has to be read before the next statement moves the messages out of to_router.
      EXPECT_EQ(to_router.value().first_hop(), tunnel.hops().front().router_id());
      auto at = through_hops(tunnel.hops(), std::move(to_router).value());
      // Each message has 1,008 - 4 - 1 = 1,003 bytes for items. A first fragment for a router
      // spends 39 on its header and leaves 964; later ones spend 7 and leave 996. With the 16-byte
      // message header, 20,000 becomes 20,016 bytes and needs 1 + 20 messages, while 63,600
      // becomes 63,616 and needs 1 + 63, the most allowed.
      EXPECT_EQ(at.plain.size(), len < 900 ? 1u : len < 30'000 ? 21u : 64u);
      ASSERT_TRUE(at.message);
      EXPECT_EQ(i2np::Message::serialize_standard(at.message->first).value(), message);
      EXPECT_EQ(at.message->second.kind, i2np::tunnel::DeliveryKind::Router);
      EXPECT_EQ(at.message->second.hash, testing::filled(0x77));

      auto to_tunnel = tunnel.send_to_tunnel(target, ids::TunnelId(4321), message);
      ASSERT_TRUE(to_tunnel.ok());
      auto via = through_hops(tunnel.hops(), std::move(to_tunnel).value());
      ASSERT_TRUE(via.message);
      EXPECT_EQ(via.message->second.kind, i2np::tunnel::DeliveryKind::Tunnel);
      EXPECT_EQ(via.message->second.tunnel, 4321u);
    }
  }
}

TEST(OutboundTunnel, AMessageOverSixtyFourTunnelMessagesIsRefused) {
  Simulation sim{5};
  OutboundTunnel<SimRuntime> tunnel("client", ids::TunnelId(9), hops_of(2, i2np::HopRole::OutboundEndpoint));
  const auto target = primitives::RouterId::from(testing::filled(0x77));
  // Zero bytes will do here: only the length decides whether sending is refused, and nothing
  // parses the content.
  const std::vector<std::uint8_t> longest(i2np::tunnel::TunnelDataBuilder::max_message_len(i2np::tunnel::DeliveryKind::Router));
  auto fits = tunnel.send_to_router(target, longest);
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits.value().remaining(), 64u);
  const std::vector<std::uint8_t> too_long(longest.size() + 1);
  auto refused = tunnel.send_to_router(target, too_long);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), Error(Error::InvalidData{}));
  // Delivery to a tunnel also carries a four-byte tunnel id, so a message one byte too long for a
  // router is too long for a tunnel as well.
  EXPECT_FALSE(tunnel.send_to_tunnel(target, ids::TunnelId(1), too_long).ok());
}

// TunnelData as an inbound gateway writes it and its participants layer it.
struct Gateway {
  // Held by reference: the vector must outlive the Gateway, so callers pass a named one and not a
  // temporary.
  const std::vector<TunnelHop>& hops;
  // Must hold no zero byte, since the first zero marks where the items begin.
  std::array<std::uint8_t, 1028> padding;

  explicit Gateway(const std::vector<TunnelHop>& h) : hops(h) { padding.fill(0x5a); }

  // Without a router hash the message is addressed to the endpoint itself. A long message yields
  // several tunnel messages, to be handled in the order returned. The builder's tunnel id of 1
  // differs from the endpoint's 88, which does not matter to handle_tunnel_data.
  std::vector<i2np::Message> send(std::span<const std::uint8_t> message, std::optional<std::array<std::uint8_t, 32>> router = {}) {
    i2np::tunnel::TunnelDataBuilder builder(ids::TunnelId(1));
    if (router) {
      builder.with_router_delivery(*router, message);
    } else {
      builder.with_local_delivery(message);
    }
    std::vector<i2np::Message> out;
    auto payloads = builder.build(padding, &SimRuntime::fill_random).value();
    for (auto& payload : payloads) out.push_back(layered(std::move(payload)));
    return out;
  }
  // Adds the layers gateway first, so the endpoint has to remove them starting from the last hop.
  // The expiration equals the start time, yet tests still get such messages delivered 599 s later:
  // the tunnel does not go by it.
  i2np::Message layered(std::vector<std::uint8_t> payload) const {
    for (const auto& hop : hops) testing::add_layer(hop.keys(), payload);
    return i2np::Message{i2np::MessageType::TunnelData, 5, kWallClock, std::move(payload)};
  }
  // A plain area of the caller's making, checksummed and layered.
  i2np::Message raw(std::vector<std::uint8_t> data, bool fix_checksum = true) const {
    std::vector<std::uint8_t> payload(24, 0x33);  // tunnel id, IV, checksum
    payload.insert(payload.end(), data.begin(), data.end());
    payload.resize(1028, 0);
    if (fix_checksum) {
      // Starts past the 24 header bytes. If the zero is the last byte, the items are empty and the
      // hash covers the IV alone.
      const auto zero = std::find(payload.begin() + 24, payload.end(), 0);
      const auto digest = crypto::sha256({std::span<const std::uint8_t>(payload).subspan(static_cast<std::size_t>(zero - payload.begin()) + 1),
                                          std::span<const std::uint8_t>(payload).subspan(4, 16)});
      std::copy_n(digest.begin(), 4, payload.begin() + 20);
    }
    return layered(std::move(payload));
  }
};

// An inbound tunnel with its simulated clock, metrics and pool, plus the sending end of its
// channel. Tests either call handle_tunnel_data directly or queue messages on tx and poll the
// tunnel.
struct Endpoint {
  Simulation sim{6};
  std::shared_ptr<korvalen_base::metrics::Recorder> recorder = std::make_shared<korvalen_base::metrics::Recorder>();
  std::vector<TunnelHop> hops;
  std::optional<Inbound> tunnel;
  TestPoolContext pool;
  // Must stay the last member: its initializer runs make, which fills sim, recorder, hops, tunnel
  // and pool, and these have to be constructed by then.
  MessageSender tx;

  explicit Endpoint(std::size_t n, std::size_t capacity = 64) : tx(make(n, capacity)) {}
  MessageSender make(std::size_t n, std::size_t capacity) {
    sim.set_wall_clock_start(kWallClock);
    hops = hops_of(n, i2np::HopRole::Participant);
    // A second, equal set goes into the tunnel, while hops remains here for the Gateway that
    // layers messages for it.
    std::vector<TunnelHop> copy = hops_of(n, i2np::HopRole::Participant);
    auto [s, r] = korvalen_base::task::channel<i2np::Message>(capacity);
    tunnel.emplace("exploratory", ids::TunnelId(88), std::move(r), pool, std::move(copy),
                   korvalen_base::metrics::MetricsHandle::for_recorder(recorder));
    // The move is needed: a structured binding is not moved implicitly on return.
    return std::move(s);
  }
  // The counter has no value until something is counted, which reads as zero here.
  std::uint64_t dropped() { return recorder->counter_value(metrics::kDroppedDataCount).value_or(0); }
};

TEST(InboundTunnel, DecodesWhatTheGatewayAndParticipantsSend) {
  for (std::size_t n : {1u, 3u}) {
    SCOPED_TRACE(n);
    Endpoint ep(n);
    Gateway gw(ep.hops);
    for (std::size_t len : {10u, 3'000u, 63'000u}) {
      // Using the length as message id keeps the three messages apart, as they share one endpoint
      // and its fragment store.
      const auto message = standard_message(len, static_cast<std::uint32_t>(len));
      std::vector<i2np::Message> got;
      for (auto& m : gw.send(message)) {
        auto r = ep.tunnel->handle_tunnel_data(m);
        ASSERT_TRUE(r.ok());
        for (auto& x : r.value()) got.push_back(std::move(x));
      }
      // Pieces are gathered over the whole send, so this also shows that no incomplete fragment
      // was handed out early.
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(i2np::Message::serialize_standard(got[0]).value(), message);
    }
  }
  // Layers added in the opposite order do not decode.
  Endpoint ep(3);
  std::vector<TunnelHop> reversed(ep.hops.rbegin(), ep.hops.rend());
  Gateway wrong(reversed);
  CaptureLogs logs;
  auto r = ep.tunnel->handle_tunnel_data(wrong.send(standard_message(10)).front());
  EXPECT_FALSE(r.ok());
  // Either line is right: wrongly decrypted bytes look random, and 1,004 random bytes lack a zero
  // about 2% of the time, (255/256)^1004. Otherwise a zero turns up and the checksum fails.
  EXPECT_TRUE(logs.contains("tunnel data checksum mismatch") ||
              logs.contains("decrypted tunnel data doesn't contain zero byte"));
}

// Writes one item as it stands in tunnel data: flag, the extra header fields, a two-byte
// big-endian length, then the body. A 56-byte body gets the length bytes 0x00 0x38. Flag 0x00 is a
// whole local message, 0x40 adds a router hash and 0x08 marks a first fragment with a message id.
std::vector<std::uint8_t> item(std::uint8_t flag, std::span<const std::uint8_t> extra, std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out{flag};
  out.insert(out.end(), extra.begin(), extra.end());
  out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The area after the checksum: nonzero padding, the zero byte, then `items`.
std::vector<std::uint8_t> area(const std::vector<std::uint8_t>& items) {
  // Items may take at most 1,003 bytes; beyond that the unsigned subtraction wraps around. For one
  // 59-byte item the padding is 1,004 - 1 - 59 = 944 bytes, which puts the item at the very end of
  // the area.
  std::vector<std::uint8_t> out(1004 - 1 - items.size(), 0x01);
  out.push_back(0);
  out.insert(out.end(), items.begin(), items.end());
  return out;
}

TEST(InboundTunnel, EachFailureHasItsOwnLineAndOnlyLocalDeliveriesAreKept) {
  const auto local = standard_message(40, 1);
  const auto hash = testing::filled(0x42);
  const std::array<std::uint8_t, 4> fragment_id{0, 0, 0, 9};
  // Three items in one area: a local message to keep, one for a router to drop with the warning,
  // and 20 bytes of a fragmented one that stays waiting. This gives the row's one kept, one
  // partial and one dropped.
  std::vector<std::uint8_t> mixed = item(0x00, {}, local);
  const auto to_router = item(0x40, hash, local);
  mixed.insert(mixed.end(), to_router.begin(), to_router.end());
  const auto first = item(0x08, fragment_id, std::span(local).first(20));
  mixed.insert(mixed.end(), first.begin(), first.end());
  const std::vector<std::uint8_t> garbage(30, 0x07);

  struct Case {
    std::string name;
    // A function and not a ready message, since layering needs the hops of the endpoint that is
    // created for each case.
    std::function<i2np::Message(const Gateway&)> message;
    std::string line;  // empty: succeeds
    std::size_t kept = 0;
    std::size_t partial = 0;
    // Compared, like kept, only in rows that succeed. For a failed message the counting is left to
    // the task around handle_tunnel_data.
    std::uint64_t dropped = 0;
    std::optional<Error> error = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"1,027 bytes", [](const Gateway&) { return i2np::Message{i2np::MessageType::TunnelData, 5, 0s, std::vector<std::uint8_t>(1027, 1)}; },
       "malformed tunnel data message", 0, 0, 1, Error(Error::InvalidData{})},
      {"a TunnelGateway message is tunnel data too", [](const Gateway&) { return i2np::Message{i2np::MessageType::TunnelGateway, 5, 0s, std::vector<std::uint8_t>(40, 1)}; },
       "malformed tunnel data message", 0, 0, 1, Error(Error::InvalidData{})},
      {"no zero byte", [](const Gateway& g) { return g.raw(std::vector<std::uint8_t>(1004, 0x09), false); },
       "decrypted tunnel data doesn't contain zero byte", 0, 0, 1, Error(error::TunnelError::InvalidMessage{})},
      {"checksum mismatch", [&](const Gateway& g) { return g.raw(area(item(0x00, {}, local)), false); },
       "tunnel data checksum mismatch", 0, 0, 1,
       Error(error::TunnelError::MessageRejected{error::RejectionReason::InvalidChecksum})},
      {"zero byte last", [](const Gateway& g) { return g.raw(area({})); },
       "decrypted tunnel data doesn't contain zero byte", 0, 0, 1, Error(error::TunnelError::InvalidMessage{})},
      {"items do not parse", [](const Gateway& g) { return g.raw(area({0x60, 0x01})); },
       "malformed tunnel data message", 0, 0, 1, Error(error::TunnelError::InvalidMessage{})},
      {"no padding", [&](const Gateway& g) {
         auto a = item(0x00, {}, local);
         std::vector<std::uint8_t> d{0};
         d.insert(d.end(), a.begin(), a.end());
         // Fills the area exactly: 1 zero byte and a 59-byte item make 60, the filler takes a
         // 3-byte header and 941 bytes. Its body does not parse as a message, which is the one
         // drop this row expects next to the one kept.
         auto pad = item(0x00, {}, std::vector<std::uint8_t>(1004 - d.size() - 3, 0x05));
         d.insert(d.end(), pad.begin(), pad.end());
         return g.raw(d); }, "", 1, 0, 1},
      {"local, router and a first fragment", [&](const Gateway& g) { return g.raw(area(mixed)); },
       "unsupported delivery instructions", 1, 1, 1},
      {"a local message that does not parse", [&](const Gateway& g) { return g.raw(area(item(0x00, {}, garbage))); },
       "", 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new endpoint per case starts the drop counter and the waiting fragments at zero.
    Endpoint ep(2);
    Gateway gw(ep.hops);
    CaptureLogs logs;
    auto result = ep.tunnel->handle_tunnel_data(c.message(gw));
    if (c.error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), *c.error);
      // The task adds the count; handle_tunnel_data alone counts what it drops inside.
    } else {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(result.value().size(), c.kept);
      EXPECT_EQ(ep.dropped(), c.dropped);
    }
    if (!c.line.empty()) {
      EXPECT_EQ(logs.count(c.line), 1u) << c.line;
    } else {
      // A local message that fails to parse is counted as dropped but does not bring the warning
      // meant for other destinations.
      EXPECT_EQ(logs.count("unsupported delivery instructions"), 0u);
    }
    EXPECT_EQ(ep.tunnel->fragments().partial_messages(), c.partial);
  }
}

TEST(InboundTunnel, AReassembledMessageForARouterIsDroppedWithTheWarning) {
  Endpoint ep(1);
  Gateway gw(ep.hops);
  CaptureLogs logs;
  const auto messages = gw.send(standard_message(5'000), testing::filled(0x61));
  ASSERT_GT(messages.size(), 1u);
  for (const auto& m : messages) {
    auto r = ep.tunnel->handle_tunnel_data(m);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value().empty());
  }
  // The warning comes once per message and not per fragment, because the destination is judged
  // when reassembly is complete.
  EXPECT_EQ(logs.count("unsupported delivery instructions"), 1u);
  EXPECT_EQ(ep.tunnel->fragments().partial_messages(), 0u);
}

// Later matches overwrite earlier ones, so the last event wins. Without a match the result is an
// empty event, so callers check the count first.
korvalen_base::log::CapturedEvent last_of(const std::string& message, const CaptureLogs& logs) {
  korvalen_base::log::CapturedEvent found;
  for (auto& e : logs.events()) {
    if (e.message == message) found = e;
  }
  return found;
}

// Lets a test poll by hand and see whether the tunnel asked to be polled again; waking it runs
// nothing.
struct CountingTarget : korvalen_base::task::WakeTarget {
  int wakes = 0;
  void wake() noexcept override { ++wakes; }
};

TEST(InboundTunnel, RunsAsATaskThatYieldsAndEndsOnItsDeadlineOrAClosedChannel) {
  // At most 64 messages per wake-up; the task asks to be polled again.
  {
    // Room for all 150 messages, since none is taken out before the first poll.
    Endpoint ep(2, 200);
    Gateway gw(ep.hops);
    for (int i = 0; i < 150; ++i) {
      EXPECT_FALSE(ep.tx.try_send(gw.send(standard_message(20, static_cast<std::uint32_t>(i))).front()));
    }
    auto target = std::make_shared<CountingTarget>();
    korvalen_base::task::Waker waker(target);
    korvalen_base::task::Context cx(waker);
    EXPECT_TRUE(ep.tunnel->poll(cx).is_pending());
    EXPECT_EQ(ep.pool.received->size(), 64u);
    // Nothing is sent between the polls, so no arrival would wake the task for the 86 messages
    // left; it has to wake itself.
    EXPECT_GE(target->wakes, 1);
    EXPECT_TRUE(ep.tunnel->poll(cx).is_pending());
    EXPECT_TRUE(ep.tunnel->poll(cx).is_pending());
    // The three polls take 64, 64 and 22 messages.
    EXPECT_EQ(ep.pool.received->size(), 150u);
    // A refusing pool loses only its own messages.
    *ep.pool.refuse = true;
    CaptureLogs logs;
    EXPECT_FALSE(ep.tx.try_send(gw.send(standard_message(20)).front()));
    EXPECT_TRUE(ep.tunnel->poll(cx).is_pending());
    EXPECT_TRUE(logs.contains("failed to route message"));
    // Closing the channel ends it with its own and the gateway's tunnel ids.
    ep.tx = MessageSender(korvalen_base::task::channel<i2np::Message>(1).first);
    // Replacing tx gave up this channel's sender, so the poll finds it closed and finishes well
    // before any deadline.
    auto done = ep.tunnel->poll(cx);
    ASSERT_TRUE(done.is_ready());
    EXPECT_EQ(done.take(), (Inbound::Output{ids::TunnelId(88), ids::TunnelId(1000)}));
    EXPECT_TRUE(logs.contains("message channel closed"));
  }
  // Steady traffic does not keep it alive past 600 seconds.
  {
    Endpoint ep(1);
    Gateway gw(ep.hops);
    auto finished = std::make_shared<std::optional<korvalen_base::task::Duration>>();
    // From here on the spawned closure polls the tunnel, and ep.tunnel is only a moved-from shell.
    auto tunnel = std::make_shared<Inbound>(std::move(*ep.tunnel));
    ep.sim.spawn(korvalen_base::task::poll_fn([tunnel, finished](korvalen_base::task::Context& cx)
                                                  -> korvalen_base::task::Poll<korvalen_base::task::Unit> {
      if (tunnel->poll(cx).is_pending()) return korvalen_base::task::Pending;
      *finished = SimRuntime::now().since_start();
      return korvalen_base::task::Unit{};
    }));
    // The limit of 700 steps ends the loop even if the tunnel never does.
    for (int s = 0; s < 700 && !*finished; ++s) {
      (void)ep.tx.try_send(gw.send(standard_message(20)).front());
      ep.sim.run_for(1s);
    }
    ASSERT_TRUE(finished->has_value());
    // Exact because the task starts before simulated time has moved, so its 600 s count from zero.
    EXPECT_EQ(**finished, 600s);
    // One message goes out at each second from 0 to 599, 600 in total; the bound leaves room for
    // one to miss the deadline.
    EXPECT_GE(ep.pool.received->size(), 599u);
  }
}

// Any hop can spoil every message of the tunnel: a flood of them is counted each and logged
// once per interval per text, with the count held back.
TEST(InboundTunnel, AFloodOfBadMessagesIsCountedEachAndLoggedOncePerInterval) {
  Endpoint ep(2, 1000);
  Gateway gw(ep.hops);
  const auto spoiled = gw.raw(area(item(0x00, {}, standard_message(40, 1))), false);
  auto target = std::make_shared<CountingTarget>();
  korvalen_base::task::Waker waker(target);
  korvalen_base::task::Context cx(waker);
  CaptureLogs logs;
  // A fatal assertion returns only from this lambda, not from the test. Twenty polls at 64
  // messages each cover 1,280, more than the 1,000 queued.
  const auto flood = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) ASSERT_FALSE(ep.tx.try_send(spoiled));
    for (int polls = 0; polls < 20; ++polls) ASSERT_TRUE(ep.tunnel->poll(cx).is_pending());
  };
  flood(1000);
  EXPECT_EQ(ep.dropped(), 1000u);
  EXPECT_EQ(logs.count("tunnel data checksum mismatch"), 1u);
  // The decoding step and the task around it log different texts, and each text is held back on
  // its own.
  EXPECT_EQ(logs.count("failed to handle tunnel data"), 1u);
  // Longer than the logging interval, so the next bad message is logged again and reports what was
  // held back.
  ep.sim.run_for(11s);
  flood(1);
  EXPECT_EQ(ep.dropped(), 1001u);
  for (const char* line : {"tunnel data checksum mismatch", "failed to handle tunnel data"}) {
    SCOPED_TRACE(line);
    ASSERT_EQ(logs.count(line), 2u);
    // Of the first 1,000 messages one was logged, leaving 999 to report with the next line.
    EXPECT_EQ(last_of(line, logs).field("suppressed"), "999");
  }
}

// Messages still waiting when the 600 s have passed (the task did not get to run, as when its
// worker was busy) leave with the tunnel: none of them reaches the pool.
TEST(InboundTunnel, MessagesWaitingPastTheDeadlineAreNotHandedOn) {
  Endpoint ep(2);
  Gateway gw(ep.hops);
  auto target = std::make_shared<CountingTarget>();
  korvalen_base::task::Waker waker(target);
  korvalen_base::task::Context cx(waker);
  EXPECT_TRUE(ep.tunnel->poll(cx).is_pending());  // the first poll starts the 600 s
  // The tunnel is not spawned, so time passes without it being polled.
  ep.sim.run_for(599s);
  EXPECT_FALSE(ep.tx.try_send(gw.send(standard_message(20, 1)).front()));
  EXPECT_TRUE(ep.tunnel->poll(cx).is_pending());
  ASSERT_EQ(ep.pool.received->size(), 1u);  // still alive, and the messages are usable

  // Forty messages would fit within one poll's limit of 64. If the tunnel emptied its channel
  // before looking at the deadline, they would all reach the pool, and the final count of 1 would
  // fail.
  for (std::uint32_t i = 0; i < 40; ++i) EXPECT_FALSE(ep.tx.try_send(gw.send(standard_message(20, 100 + i)).front()));
  // Brings the clock to 601 s after the first poll, just past the deadline.
  ep.sim.run_for(2s);
  auto done = ep.tunnel->poll(cx);
  ASSERT_TRUE(done.is_ready());
  EXPECT_EQ(done.take(), (Inbound::Output{ids::TunnelId(88), ids::TunnelId(1000)}));
  EXPECT_EQ(ep.pool.received->size(), 1u);
}

}  // namespace
}  // namespace korvalen_core::tunnel::hop
