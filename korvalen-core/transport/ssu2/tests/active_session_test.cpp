// The data-phase session on the simulated runtime, against a test peer that holds the keys:
// what it sends for every message size, what it hands to the subsystems (once, intact), what it
// drops, how it ends, and its timers in virtual time.

#include <map>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "korvalen-core/transport/ssu2/session/active/session.hpp"
#include "korvalen-core/transport/ssu2/tests/data_peer.hpp"
#include "korvalen-base/log/capture.hpp"
#include "korvalen-core/transport/testing/sim_ssu2_session.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace korvalen_core::transport::ssu2 {
namespace {

using namespace std::chrono_literals;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::Simulation;
using korvalen_base::task::Duration;
using Kind = error::TerminationReason::Kind;
using Session = Ssu2Session<SimRuntime>;
using testing::DataPeer;

const auto kPeerAddress = *korvalen_base::net::SocketAddr::parse("10.0.0.2:5000");
constexpr Duration kWallStart = std::chrono::seconds(1'700'000'000);
constexpr Duration kExpiration = kWallStart + 3600s;

// Polls the session on the simulation's root scheduler until it ends.
struct Driver {
  using Output = korvalen_base::task::Unit;
  std::shared_ptr<std::optional<Session>> session;
  std::shared_ptr<std::optional<error::TerminationReason>> ended;
  std::optional<Ssu2SessionContext> context;
  std::optional<korvalen_base::task::Sender<Ssu2Packet>> pkt_tx;
  subsystem::SubsystemHandle subsystems;
  Ssu2SessionOptions options;

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    if (!*session) session->emplace(std::move(*context), std::move(*pkt_tx), subsystems, options);
    auto polled = (*session)->poll(cx);
    if (polled.is_pending()) return korvalen_base::task::Pending;
    *ended = polled.take();
    return Output{};
  }
};

struct Harness {
  void start(Ssu2SessionOptions options = {}, std::optional<crypto::Sha256Digest> confirmed = {},
             std::optional<ReceivedDataPacket> first_pkt = {}) {
    sim_.set_wall_clock_start(kWallStart);
    auto [out_tx, out_rx] = korvalen_base::task::channel<Ssu2Packet>(out_capacity_);
    auto [in_tx, in_rx] = korvalen_base::task::channel<Ssu2Packet>(256);
    auto [ev_tx, ev_rx] = korvalen_base::task::channel<subsystem::InnerSubsystemEvent>(4096);
    out_rx_.emplace(std::move(out_rx));
    inbox_.emplace(std::move(in_tx));
    events_.emplace(std::move(ev_rx));
    subsystem::SubsystemHandle handle;
    handle.add_subsystem(std::move(ev_tx));
    auto context = peer_.context(kPeerAddress, std::move(in_rx));
    context.session_confirmed_digest = confirmed;
    context.first_pkt = std::move(first_pkt);
    sim_.spawn(Driver{session_, ended_, std::move(context), std::move(out_tx), handle, options});
    settle();
  }

  void settle() { sim_.run_for(10ms); }

  // Into the inbox; the simulation then runs briefly.
  void deliver(std::vector<std::uint8_t> datagram) {
    ASSERT_FALSE(inbox_->try_send(Ssu2Packet{std::move(datagram), kPeerAddress}));
    settle();
  }
  void deliver_blocks(const std::vector<std::uint8_t>& payload, std::optional<std::uint32_t> pkt_num = {}) {
    deliver(peer_.seal(payload, pkt_num));
  }
  void deliver_message(std::uint32_t id, std::size_t len = 20, Duration expiration = kExpiration) {
    std::vector<std::uint8_t> payload;
    testing::append_i2np(payload, testing::short_message(id, len, expiration));
    deliver_blocks(payload);
  }

  void queue(const std::vector<std::uint8_t>& serialized) {
    ASSERT_FALSE((*session_)->sender().try_send(serialized));
  }

  std::vector<Ssu2Packet> sent() {
    settle();
    std::vector<Ssu2Packet> out;
    while (auto item = out_rx_->try_recv()) out.push_back(std::move(*item));
    return out;
  }

  // Every message dispatched so far, in order.
  std::vector<i2np::Message> dispatched() {
    std::vector<i2np::Message> out;
    while (auto event = events_->try_recv()) {
      if (auto* batch = std::get_if<subsystem::InnerSubsystemEvent::I2np>(&event->value)) {
        for (auto& [router, message] : batch->messages) out.push_back(std::move(message));
      }
    }
    return out;
  }
  std::vector<std::uint32_t> dispatched_ids() {
    std::vector<std::uint32_t> ids;
    for (const auto& m : dispatched()) ids.push_back(m.message_id);
    return ids;
  }

  const Session& session() const { return **session_; }

  Simulation sim_{7};
  std::size_t out_capacity_ = 8192;  // the socket's outgoing channel
  DataPeer peer_;
  std::shared_ptr<std::optional<Session>> session_ = std::make_shared<std::optional<Session>>();
  std::shared_ptr<std::optional<error::TerminationReason>> ended_ =
      std::make_shared<std::optional<error::TerminationReason>>();
  std::optional<korvalen_base::task::Receiver<Ssu2Packet>> out_rx_;
  std::optional<korvalen_base::task::Sender<Ssu2Packet>> inbox_;
  std::optional<subsystem::EventReceiver> events_;
};

class ActiveSession : public ::testing::Test, public Harness {};

TEST_F(ActiveSession, EveryMessageSizeLeavesInNumberedDatagramsWithinTheIpv4Maximum) {
  start();
  // Every other packet number from the peer, so the session's Ack block has as many ranges as
  // it can hold and must be trimmed to fit beside a full message block.
  for (std::uint32_t n = 1; n < 1024; n += 2) deliver_blocks({0xfe, 0, 1, 0}, n);
  ASSERT_EQ(sent().size(), 0u);

  // Payload sizes around the one-packet limit (a serialized message of 1,200 bytes has 1,189
  // payload bytes) and around multiples of the chunk size.
  const std::vector<std::size_t> sizes = {1, 2, 1188, 1189, 1190, 1195, 1200, 1201, 1211, 2399, 2400, 2401, 3600,
                                          60 * 1024, 65'000};
  std::map<std::uint32_t, std::vector<std::uint8_t>> expected;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto id = static_cast<std::uint32_t>(100 + i);
    auto serialized = testing::short_message(id, sizes[i], kExpiration);
    expected[id] = i2np::Message::parse_short(serialized)->payload;
    queue(serialized);
  }
  std::uint32_t next_pkt_num = 1;
  std::map<std::uint32_t, std::vector<std::uint8_t>> got;
  std::map<std::uint32_t, std::size_t> packets;
  std::set<std::uint32_t> closed;
  for (auto& packet : sent()) {
    EXPECT_EQ(packet.address, kPeerAddress);
    EXPECT_LE(packet.pkt.size(), kMaxDatagramLen);
    auto opened = peer_.open(packet.pkt);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->pkt_num, next_pkt_num++);
    const Block::Ack* ack = nullptr;
    for (const auto& b : opened->blocks) {
      if (const auto* a = b.get<Block::Ack>()) ack = a;
      if (const auto* m = b.get<Block::I2NP>()) {
        EXPECT_LE(m->message.payload.size(), 1189u);
        got[m->message.message_id] = m->message.payload;
        packets[m->message.message_id] = 1;
        closed.insert(m->message.message_id);
      }
      if (const auto* f = b.get<Block::FirstFragment>()) {
        EXPECT_FALSE(f->fragment.empty());
        EXPECT_LE(f->fragment.size(), kMaxMessageChunk);
        EXPECT_FALSE(got.contains(f->message_id));
        got[f->message_id] = f->fragment;
        packets[f->message_id] = 1;
      }
      if (const auto* f = b.get<Block::FollowOnFragment>()) {
        EXPECT_FALSE(f->fragment.empty());
        EXPECT_LE(f->fragment.size(), kMaxMessageChunk);
        EXPECT_FALSE(closed.contains(f->message_id)) << "fragment after the last";
        EXPECT_EQ(f->fragment_num, packets[f->message_id]) << "fragments out of order";
        auto& bytes = got[f->message_id];
        bytes.insert(bytes.end(), f->fragment.begin(), f->fragment.end());
        ++packets[f->message_id];
        if (f->last) closed.insert(f->message_id);
      }
    }
    ASSERT_NE(ack, nullptr) << "every packet carries an Ack block";
    EXPECT_EQ(ack->ack_through, 1023u);
    EXPECT_GT(ack->ranges.size(), 100u);
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(closed.size(), expected.size()) << "every fragmented message has its marked last fragment";
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto id = static_cast<std::uint32_t>(100 + i);
    const std::size_t serialized = sizes[i] + i2np::kShortHeaderLen;
    const std::size_t want = serialized <= 1200 ? 1 : std::max<std::size_t>(2, (sizes[i] + 1199) / 1200);
    EXPECT_EQ(packets[id], want) << "payload " << sizes[i];
  }
  EXPECT_FALSE(ended_->has_value());
}

TEST_F(ActiveSession, HandsOnWhatArrivesOnceAndIntact) {
  start();
  deliver_message(1);
  // The same datagram again, and the same message in a new packet.
  auto replay = peer_.seal([] {
    std::vector<std::uint8_t> p;
    testing::append_i2np(p, testing::short_message(2, 30, kExpiration));
    return p;
  }());
  deliver(replay);
  deliver(replay);
  deliver_message(2);
  // Fragments out of order and duplicated: last first, a copy of it, then 0 and 1.
  const auto a = testing::pattern_bytes(1200, 1), b = testing::pattern_bytes(1200, 2), c = testing::pattern_bytes(5, 3);
  std::vector<std::uint8_t> p;
  testing::append_follow_on(p, 3, 2, true, c);
  deliver_blocks(p);
  deliver_blocks(p);
  p.clear();
  testing::append_first_fragment(p, i2np::MessageType::Data, 3, 1'700'003'600, a);
  deliver_blocks(p);
  p.clear();
  testing::append_follow_on(p, 3, 1, false, b);
  deliver_blocks(p);
  // Fragments of a message the filter already holds.
  p.clear();
  testing::append_first_fragment(p, i2np::MessageType::Data, 1, 1'700'003'600, a);
  deliver_blocks(p);
  p.clear();
  testing::append_follow_on(p, 1, 1, true, c);
  deliver_blocks(p);
  // A fragment of message 3 again, now that it is whole: dropped before it is stored, although
  // 3 was the last id found missing.
  p.clear();
  testing::append_first_fragment(p, i2np::MessageType::Data, 3, 1'700'003'600, a);
  deliver_blocks(p);
  EXPECT_EQ(session().fragments().len(), 0u);
  // A datagram whose tag does not verify, then one that does.
  auto forged = peer_.seal(std::vector<std::uint8_t>{0xfe, 0, 1, 0});
  forged[20] ^= 1;
  deliver(forged);
  // An expired message does not mark its id; unexpired it goes through. The clock is a few
  // milliseconds into the second the first copy expires at.
  deliver_message(4, 20, kWallStart);
  deliver_message(4);
  // A jump of the packet number by 2^31, then the next number.
  peer_.next_pkt_num += 0x80000000u;
  deliver_message(5);
  deliver_message(6);
  // Numbers far below the window after the jump are replays of nothing we can tell: dropped.
  std::vector<std::uint8_t> old;
  testing::append_i2np(old, testing::short_message(7, 20, kExpiration));
  deliver_blocks(old, 3);

  const auto messages = dispatched();
  std::vector<std::uint32_t> ids;
  for (const auto& m : messages) ids.push_back(m.message_id);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
  std::vector<std::uint8_t> whole = a;
  whole.insert(whole.end(), b.begin(), b.end());
  whole.insert(whole.end(), c.begin(), c.end());
  EXPECT_EQ(messages[2].payload, whole);
  EXPECT_EQ(messages[2].expiration, std::chrono::seconds(1'700'003'600));
  EXPECT_EQ(session().stats().replayed, 2u);
  EXPECT_EQ(session().stats().unauthenticated, 1u);
  EXPECT_EQ(sent().size(), 0u) << "nothing is sent of the session's own accord";
  EXPECT_FALSE(ended_->has_value());
}

TEST_F(ActiveSession, FloodsAndPartialMessagesStayWithinTheLimits) {
  start();
  // Acknowledgement-only packets: no answer, nothing kept.
  for (int i = 0; i < 10'000; ++i) {
    std::vector<std::uint8_t> p;
    testing::append_ack(p, 5, 0);
    ASSERT_FALSE(inbox_->try_send(Ssu2Packet{peer_.seal(p), kPeerAddress}));
    if (i % 200 == 0) settle();
  }
  settle();
  EXPECT_EQ(sent().size(), 0u);
  // Ten thousand partial messages and a 70 KiB fragmented one.
  const auto chunk = testing::pattern_bytes(1000, 9);
  for (std::uint32_t id = 1000; id < 11'000; ++id) {
    std::vector<std::uint8_t> p;
    testing::append_first_fragment(p, i2np::MessageType::Data, id, 1'700'003'600, chunk);
    ASSERT_FALSE(inbox_->try_send(Ssu2Packet{peer_.seal(p), kPeerAddress}));
    if (id % 200 == 0) settle();
    ASSERT_LE(session().fragments().len(), FragmentLimits{}.max_partial_messages);
    ASSERT_LE(session().fragments().total_bytes(), FragmentLimits{}.max_total_bytes);
  }
  const auto big = testing::pattern_bytes(1200, 4);
  for (std::uint8_t n = 0; n < 60; ++n) {
    std::vector<std::uint8_t> p;
    if (n == 0) {
      testing::append_first_fragment(p, i2np::MessageType::Data, 77, 1'700'003'600, big);
    } else {
      testing::append_follow_on(p, 77, n, n == 59, big);
    }
    deliver_blocks(p);
    ASSERT_LE(session().fragments().total_bytes(), FragmentLimits{}.max_total_bytes);
  }
  EXPECT_GT(session().fragments().stats().evicted, 9'000u);
  EXPECT_GE(session().fragments().stats().refused, 1u);
  // The session keeps working.
  deliver_message(9);
  EXPECT_EQ(dispatched_ids(), (std::vector<std::uint32_t>{9}));
  EXPECT_FALSE(ended_->has_value());
}

TEST_F(ActiveSession, TerminationEndsTheSessionAndWhatFollowsItIsNotHandled) {
  struct Case {
    std::uint8_t code;
    error::TerminationReason reason;
  };
  const std::vector<Case> cases = {{3, Kind::RouterShutdown},
                                   {1, Kind::TerminationReceived},
                                   {14, Kind::IntraFrameReadTimeout},
                                   {12, error::TerminationReason::ssu2_handshake_error(2)},
                                   {16, Kind::InvalidRouterInfo},
                                   {0, Kind::Unspecified},
                                   {23, Kind::Unspecified}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    Harness fixture;
    fixture.start();
    std::vector<std::uint8_t> p;
    testing::append_i2np(p, testing::short_message(1, 10, kExpiration));
    testing::append_termination(p, c.code);
    testing::append_i2np(p, testing::short_message(2, 10, kExpiration));
    fixture.deliver_blocks(p);
    ASSERT_TRUE(fixture.ended_->has_value());
    EXPECT_EQ(**fixture.ended_, c.reason);
    EXPECT_EQ(fixture.dispatched_ids(), (std::vector<std::uint32_t>{1}));
    auto context = (*fixture.session_)->into_termination_context(**fixture.ended_);
    EXPECT_TRUE(context.peer_terminated);
    EXPECT_EQ(context.pkt_num, 1u);
    EXPECT_EQ(context.num_valid_pkts, 1u);
  }
}

TEST_F(ActiveSession, EndsWhenThePeerStaysSilentForTheIdleTime) {
  start({.idle_timeout = 5min});
  sim_.run_for(4min);
  deliver_message(1);
  // Garbage does not count as hearing from the peer.
  auto forged = peer_.seal(std::vector<std::uint8_t>{0xfe, 0, 1, 0});
  forged[20] ^= 1;
  sim_.run_for(4min);
  deliver(forged);
  sim_.run_for(50s);
  EXPECT_FALSE(ended_->has_value());
  sim_.run_for(20s);
  ASSERT_TRUE(ended_->has_value());
  EXPECT_EQ(**ended_, error::TerminationReason(Kind::IdleTimeout));
}

TEST_F(ActiveSession, DuplicateFilterForgetsAfterTwoRotations) {
  start({.idle_timeout = 1h});
  deliver_message(1);
  sim_.run_for(50s);
  deliver_message(1);
  sim_.run_for(75s);
  deliver_message(1);
  EXPECT_EQ(dispatched_ids(), (std::vector<std::uint32_t>{1, 1}));
}

TEST_F(ActiveSession, ResentSessionConfirmedGetsOneAcknowledgementEach) {
  std::vector<std::uint8_t> confirmed = testing::pattern_bytes(700, 3);
  start({}, crypto::sha256(confirmed));
  deliver_message(1);
  deliver(confirmed);
  deliver(confirmed);
  auto other = confirmed;
  other[400] ^= 1;
  deliver(other);
  const auto out = sent();
  ASSERT_EQ(out.size(), 2u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto opened = peer_.open(out[i].pkt);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->pkt_num, i + 1);
    ASSERT_EQ(opened->blocks.size(), 1u);
    const auto* ack = opened->blocks[0].get<Block::Ack>();
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(ack->ack_through, 1u);
  }
  EXPECT_EQ(dispatched_ids(), (std::vector<std::uint32_t>{1}));
}

TEST_F(ActiveSession, QueuedMessageThatDoesNotParseIsDroppedAndPerPacketWarningsAreRateLimited) {
  korvalen_base::log::CaptureLogs logs;
  start({.idle_timeout = 1h});
  queue({0x00, 0x05, 0x01});                           // shorter than a header
  queue(std::vector<std::uint8_t>(20, 0xff));           // an unknown message type
  queue(testing::short_message(1, 10, kExpiration));
  const auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(peer_.open(out[0].pkt)->pkt_num, 1u);
  EXPECT_EQ(session().stats().unparsable_queued, 2u);

  // A thousand forged datagrams within seconds: one warning, the rest counted.
  for (int i = 0; i < 1000; ++i) {
    auto forged = peer_.seal(std::vector<std::uint8_t>(8));
    forged[20] ^= 1;
    ASSERT_FALSE(inbox_->try_send(Ssu2Packet{std::move(forged), kPeerAddress}));
    if (i % 100 == 0) settle();
  }
  settle();
  EXPECT_EQ(session().stats().unauthenticated, 1000u);
  EXPECT_EQ(logs.count("encryption/decryption failure, shutting down session"), 1u);
  sim_.run_for(11s);
  auto forged = peer_.seal(std::vector<std::uint8_t>(8));
  forged[20] ^= 1;
  deliver(std::move(forged));
  EXPECT_EQ(logs.count("encryption/decryption failure, shutting down session"), 2u);
  EXPECT_FALSE(ended_->has_value());
}

// The socket's channel has room for only some of the packets one poll built: those go out in
// the order built, the rest are dropped and counted, one warning for them; their packet numbers
// are spent, so the next packets never reuse a nonce.
TEST_F(ActiveSession, PacketsTheSocketHasNoRoomForAreDroppedCountedAndWarnedOnce) {
  korvalen_base::log::CaptureLogs logs;
  out_capacity_ = 3;
  start({.idle_timeout = 1h});
  for (std::uint32_t id = 1; id <= 5; ++id) queue(testing::short_message(id, 100, kExpiration));
  auto out = sent();
  ASSERT_EQ(out.size(), 3u);
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(peer_.open(out[i].pkt)->pkt_num, i + 1);
  EXPECT_EQ(session().stats().send_refused, 2u);
  EXPECT_EQ(session().stats().pkts_sent, 5u);
  EXPECT_EQ(logs.count("failed to send packet"), 1u);

  // With room again, the next messages go out under fresh numbers.
  queue(testing::short_message(6, 100, kExpiration));
  queue(testing::short_message(7, 100, kExpiration));
  out = sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(peer_.open(out[0].pkt)->pkt_num, 6u);
  EXPECT_EQ(peer_.open(out[1].pkt)->pkt_num, 7u);
  EXPECT_EQ(session().stats().send_refused, 2u);
}

// A peer's packets full of blocks we ignore: one line per payload at most, and across payloads
// one per interval, carrying the count held back; the packets still count as valid.
TEST_F(ActiveSession, PacketsFullOfIgnoredBlocksLogOneLinePerInterval) {
  korvalen_base::log::CaptureLogs logs;
  start({.idle_timeout = 1h});
  std::vector<std::uint8_t> payload;
  for (int i = 0; i < 300; ++i) payload.insert(payload.end(), {static_cast<std::uint8_t>(BlockType::RelayTag), 0, 0});
  // The session's own line per block is DEBUG, off at the default level.
  const auto warnings = [&] {
    std::vector<korvalen_base::log::CapturedEvent> out;
    for (auto& event : logs.events()) {
      if (event.level >= korvalen_base::log::Level::Info) out.push_back(std::move(event));
    }
    return out;
  };
  for (int i = 0; i < 200; ++i) deliver_blocks(payload);
  EXPECT_EQ(session().stats().valid_pkts, 200u);
  auto lines = warnings();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "ignoring block");
  EXPECT_EQ(lines[0].field("num_blocks"), "300");
  EXPECT_EQ(lines[0].field("block_type"), "RelayTag");
  sim_.run_for(11s);
  logs.clear();
  deliver_blocks(payload);
  lines = warnings();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("suppressed"), "199");
}

TEST_F(ActiveSession, FirstDataPacketOfTheHandshakeIsHandledOnce) {
  std::vector<std::uint8_t> payload;
  testing::append_i2np(payload, testing::short_message(5, 30, kExpiration));
  start({}, std::nullopt, ReceivedDataPacket{1, payload});
  EXPECT_EQ(dispatched_ids(), (std::vector<std::uint32_t>{5}));
  // The same packet again, as the peer's socket could repeat it: a replay.
  deliver_blocks(payload, 1);
  peer_.next_pkt_num = 2;
  deliver_message(6);
  EXPECT_EQ(dispatched_ids(), (std::vector<std::uint32_t>{6}));
  EXPECT_EQ(session().stats().replayed, 1u);
}

// The responder's packet 0 is a Data packet like any other: when its packet 1 completes our
// handshake first, a late packet 0 is still handled, once.
TEST_F(ActiveSession, LatePacketZeroOfTheResponderIsHandledOnce) {
  std::vector<std::uint8_t> first;
  testing::append_i2np(first, testing::short_message(5, 30, kExpiration));
  start({}, std::nullopt, ReceivedDataPacket{1, first});
  std::vector<std::uint8_t> zero;
  testing::append_i2np(zero, testing::short_message(6, 30, kExpiration));
  deliver_blocks(zero, 0);
  deliver_blocks(zero, 0);
  EXPECT_EQ(dispatched_ids(), (std::vector<std::uint32_t>{5, 6}));
  EXPECT_EQ(session().stats().replayed, 1u);
}

TEST(ActiveSessionNumbers, FragmentLengthsAndNumberBudget) {
  struct Case {
    std::size_t payload;
    std::vector<std::size_t> lengths;
  };
  const std::vector<Case> cases = {{1190, {595, 595}},
                                   {1195, {598, 597}},
                                   {1200, {600, 600}},
                                   {1201, {1200, 1}},
                                   {2400, {1200, 1200}},
                                   {2401, {1200, 1200, 1}}};
  for (const auto& c : cases) EXPECT_EQ(fragment_lengths(c.payload), c.lengths) << c.payload;
  EXPECT_EQ(ack_ranges_room(1 + 1200), 115u);
  EXPECT_EQ(ack_ranges_room(0), AckManager::kMaxRanges);
  // The last number is kept for the Termination packet.
  EXPECT_TRUE(packet_numbers_left(1, 3));
  EXPECT_TRUE(packet_numbers_left(kTerminationPktNum - 3, 3));
  EXPECT_FALSE(packet_numbers_left(kTerminationPktNum - 2, 3));
  EXPECT_FALSE(packet_numbers_left(kTerminationPktNum, 1));
}

}  // namespace
}  // namespace korvalen_core::transport::ssu2
