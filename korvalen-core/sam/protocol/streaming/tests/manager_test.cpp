#include <gtest/gtest.h>

#include <set>

#include "korvalen-base/log/capture.hpp"
#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/sam/protocol/streaming/tests/manager_fixture.hpp"

namespace korvalen_core::sam::protocol::streaming::testing {
namespace {

using korvalen_base::log::CaptureLogs;
using E = error::StreamingError;

std::string remote_preamble(const primitives::Destination& d) { return crypto::base64_encode(d.serialized_bytes()) + "\n"; }

TEST(StreamManagerOptions, PortsAndSilent) {
  const std::vector<std::pair<std::string, std::uint16_t>> ports{
      {"80", 80}, {"+80", 80}, {"0", 0}, {"65535", 65535}, {"65536", 0}, {"-1", 0}, {"abc", 0}, {"", 0}, {"+", 0}, {"8 0", 0},
      {"99999999999", 0}};
  for (const auto& [text, port] : ports) EXPECT_EQ(parse_port(text), port) << text;
  for (const auto& [value, silent] : std::vector<std::pair<std::string, bool>>{{"true", true}, {"TRUE", false}, {"1", false}, {"", false}}) {
    EXPECT_EQ(connect_options({{"SILENT", value}}).silent, silent) << value;
  }
  const auto opts = connect_options({{"FROM_PORT", "+80"}, {"TO_PORT", "abc"}});
  EXPECT_EQ(opts.src_port, 80);
  EXPECT_EQ(opts.dst_port, 0);
  EXPECT_FALSE(connect_options({}).silent);
}

TEST(StreamManagerIds, LocalStreamIdsAreNeverZeroNorTaken) {
  std::vector<std::uint64_t> draws{0, 0x1'0000'0000ULL, 5, 6};
  std::size_t at = 0;
  auto draw = [&] { return draws.at(at++); };
  EXPECT_EQ(draw_local_stream_id(draw, [](std::uint32_t id) { return id == 5; }), 6u);
  EXPECT_EQ(at, 4u);
}

// Our SYN is signed, names the remote in its 8 NACK words, carries our destination and a
// non-zero id; the remote's answer opens the stream, whose client reads the status and then data.
TEST(StreamManager, OutboundStreamOpensOnTheRemotesAnswer) {
  for (const bool silent : {false, true}) {
    ManagerFixture f;
    auto [client, socket] = f.client();
    std::optional<Manager_::CreatedStream> created;
    f.on_host([&] {
      created = f.manager->create_stream(f.remote.id(), f.paths->handle(f.remote.id()), std::move(socket),
                                         {{"SILENT", silent ? "true" : "false"}, {"FROM_PORT", "+80"}, {"TO_PORT", "22"}});
    });
    ASSERT_TRUE(created);
    EXPECT_NE(created->stream_id, 0u);
    EXPECT_EQ(created->src_port, 80);
    EXPECT_EQ(created->dst_port, 22);
    EXPECT_TRUE(std::holds_alternative<destination::MessageTarget::RoutingPath>(created->route.value));
    const auto syn = *Packet::parse(created->packet, 1'800'000'000);
    EXPECT_TRUE(syn.flags.synchronize());
    EXPECT_EQ(syn.send_stream_id, 0u);
    EXPECT_EQ(syn.recv_stream_id, created->stream_id);
    ASSERT_EQ(syn.nacks.size(), 8u);
    const auto hash = f.remote.id().to_bytes();
    for (std::size_t i = 0; i < 8; ++i) {
      EXPECT_EQ(syn.nacks[i], primitives::wire::load_be32(&hash[4 * i]));
    }
    ASSERT_TRUE(syn.from);
    EXPECT_EQ(syn.from->id(), f.local.id());
    EXPECT_TRUE(verify_signature(created->packet, syn).ok());

    EXPECT_TRUE(f.deliver(f.remote_answer(created->stream_id, 555)).ok());
    f.sim.run_for(10ms);
    ASSERT_EQ(f.count<Event::StreamOpened>(), 1u);
    EXPECT_TRUE(std::get<Event::StreamOpened>(f.events.front().value).outbound);
    // The event names the stream by the id its SYN carried, so that the session settles that one.
    EXPECT_EQ(std::get<Event::StreamOpened>(f.events.front().value).stream_id, created->stream_id);
    EXPECT_EQ(f.manager->num_outbound_syns(), 0u);
    EXPECT_EQ(f.manager->num_active(), 1u);
    EXPECT_TRUE(f.deliver(ManagerFixture::remote_data(created->stream_id, 555, 1, Bytes{'h', 'i'})).ok());
    f.sim.run_for(10ms);
    EXPECT_EQ(ManagerFixture::read(client), std::string(silent ? "" : "STREAM STATUS RESULT=OK\n") + "hi");
    // The stream's packets leave through the manager with the connect's ports.
    f.sim.run_for(300ms);
    auto sent = f.take_sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().src_port, 80);
    EXPECT_EQ(sent.back().dst_port, 22);
    EXPECT_EQ(sent.back().packet().ack_through, 1u);
  }
}

// No answer: the SYN goes out at 0, 10 and 20 s, each resend on a path of its own, and at 30 s
// the client reads CANT_REACH_PEER (SILENT or not) and its socket closes.
TEST(StreamManager, UnansweredSynIsResentTwiceThenRejected) {
  for (const bool silent : {false, true}) {
    ManagerFixture f;
    auto [client, socket] = f.client();
    std::optional<Manager_::CreatedStream> created;
    f.on_host([&] {
      created = f.manager->create_stream(f.remote.id(), f.paths->handle(f.remote.id()), std::move(socket),
                                         {{"SILENT", silent ? "true" : "false"}});
    });
    std::vector<destination::routing_path::RoutingPath> paths{std::get<destination::MessageTarget::RoutingPath>(created->route.value).path};
    std::vector<std::int64_t> at;
    for (int s = 1; s <= 31; ++s) {
      f.sim.run_for(1s);
      for (auto& sent : f.take_sent()) {
        EXPECT_EQ(sent.bytes, created->packet);
        paths.push_back(std::get<destination::MessageTarget::RoutingPath>(sent.route.value).path);
        at.push_back(s);
      }
    }
    EXPECT_EQ(at, (std::vector<std::int64_t>{10, 20}));
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_NE(paths[0], paths[1]);
    EXPECT_NE(paths[1], paths[2]);
    ASSERT_EQ(f.count<Event::StreamRejected>(), 1u);
    for (const auto& event : f.events) {
      if (const auto* rejected = std::get_if<Event::StreamRejected>(&event.value)) {
        EXPECT_EQ(rejected->stream_id, created->stream_id);
      }
    }
    bool closed = false;
    EXPECT_EQ(ManagerFixture::read(client, &closed), "STREAM STATUS RESULT=CANT_REACH_PEER\n");
    EXPECT_TRUE(closed);
    EXPECT_EQ(f.manager->num_outbound_syns(), 0u);
    EXPECT_EQ(f.manager->num_indexed(), 0u);
  }
}

// A SYN whose remote has no usable path, or whose handle has given up, still counts its tries:
// the client hears CANT_REACH_PEER 30 s after the connect, not never. So does a client whose
// SYN `remove_session` drops.
TEST(StreamManager, SynWithoutPathAndDroppedSynStillAnswerTheClient) {
  ManagerFixture f;
  auto stranger = destination_of(signing_key(9)).id();
  auto [client, socket] = f.client();
  auto [client2, socket2] = f.client();
  std::optional<Manager_::CreatedStream> created;
  f.on_host([&] {
    created = f.manager->create_stream(stranger, f.paths->handle(stranger), std::move(socket), {});
    (void)f.manager->create_stream(f.remote.id(), f.paths->handle(f.remote.id()), std::move(socket2), {});
  });
  EXPECT_TRUE(std::holds_alternative<destination::MessageTarget::Destination>(created->route.value));
  f.sim.run_for(1s);
  f.on_host([&] { f.manager->remove_session(f.remote.id()); });
  f.sim.run_for(1s);
  bool closed2 = false;
  EXPECT_EQ(ManagerFixture::read(client2, &closed2), "STREAM STATUS RESULT=CANT_REACH_PEER\n");
  EXPECT_TRUE(closed2);
  f.sim.run_for(28s);
  EXPECT_EQ(ManagerFixture::read(client), "");
  f.sim.run_for(2s);
  bool closed = false;
  EXPECT_EQ(ManagerFixture::read(client, &closed), "STREAM STATUS RESULT=CANT_REACH_PEER\n");
  EXPECT_TRUE(closed);
  EXPECT_EQ(f.manager->num_outbound_syns(), 0u);
  EXPECT_EQ(f.manager->num_indexed(), 0u);
}

// One unanswered SYN dropped by its id (its remote's lease set was not found): its client reads
// CANT_REACH_PEER and is closed, while another SYN and an established stream to the same remote
// go on.
TEST(StreamManager, RejectOutboundStreamDropsOnlyThatSyn) {
  ManagerFixture f;
  auto [open_client, open_socket] = f.client();
  auto [dropped_client, dropped_socket] = f.client();
  auto [waiting_client, waiting_socket] = f.client();
  std::optional<Manager_::CreatedStream> open, dropped, waiting;
  f.on_host([&] {
    open = f.manager->create_stream(f.remote.id(), f.paths->handle(f.remote.id()), std::move(open_socket), {});
    dropped = f.manager->create_stream(f.remote.id(), f.paths->handle(f.remote.id()), std::move(dropped_socket), {});
    waiting = f.manager->create_stream(f.remote.id(), f.paths->handle(f.remote.id()), std::move(waiting_socket), {});
  });
  EXPECT_TRUE(f.deliver(f.remote_answer(open->stream_id, 555)).ok());
  f.sim.run_for(10ms);
  ASSERT_EQ(f.manager->num_active(), 1u);
  f.on_host([&] {
    f.manager->reject_outbound_stream(dropped->stream_id);
    f.manager->reject_outbound_stream(dropped->stream_id);  // a second time: nothing left to drop
    f.manager->reject_outbound_stream(12345);               // an id never drawn
  });
  f.sim.run_for(1s);
  bool closed = false;
  EXPECT_EQ(ManagerFixture::read(dropped_client, &closed), "STREAM STATUS RESULT=CANT_REACH_PEER\n");
  EXPECT_TRUE(closed);
  EXPECT_EQ(f.manager->num_active(), 1u);
  EXPECT_EQ(f.manager->num_outbound_syns(), 1u);
  EXPECT_EQ(ManagerFixture::read(open_client), "STREAM STATUS RESULT=OK\n");
  EXPECT_EQ(ManagerFixture::read(waiting_client), "");
  EXPECT_TRUE(f.deliver(f.remote_answer(waiting->stream_id, 556)).ok());
  f.sim.run_for(10ms);
  EXPECT_EQ(f.manager->num_active(), 2u);
  EXPECT_EQ(ManagerFixture::read(waiting_client), "STREAM STATUS RESULT=OK\n");
  // No refusal event: the session that asked knows already.
  EXPECT_EQ(f.count<Event::StreamRejected>(), 0u);
}

// An answer signed by anyone but the destination the stream was opened to is dropped: no stream,
// and the SYN goes on being resent; the genuine answer still opens it.
TEST(StreamManager, AnswerFromAnotherDestinationIsDropped) {
  ManagerFixture f;
  auto [client, socket] = f.client();
  std::optional<Manager_::CreatedStream> created;
  f.on_host([&] { created = f.manager->create_stream(f.remote.id(), f.paths->handle(f.remote.id()), std::move(socket), {}); });
  const auto third_key = signing_key(3);
  const auto third = destination_of(third_key);
  auto forged = PacketBuilder()
                    .with_send_stream_id(created->stream_id)
                    .with_recv_stream_id(777)
                    .with_synchronize()
                    .with_from_included(third)
                    .with_signature()
                    .build_and_sign(third_key);
  auto result = f.deliver(forged);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is<E::StreamIdMismatch>());
  EXPECT_EQ(f.count<Event::StreamOpened>(), 0u);
  EXPECT_EQ(f.manager->num_outbound_syns(), 1u);
  EXPECT_EQ(f.manager->counters().forged_answers, 1u);
  f.sim.run_for(10s);
  EXPECT_EQ(f.take_sent().size(), 1u);  // resent
  EXPECT_TRUE(f.deliver(f.remote_answer(created->stream_id, 778)).ok());
  EXPECT_EQ(f.count<Event::StreamOpened>(), 1u);
  f.sim.run_for(10ms);
  EXPECT_EQ(ManagerFixture::read(client), "STREAM STATUS RESULT=OK\n");
}

// Every SYN check refuses with its error, sends nothing and keeps nothing.
TEST(StreamManager, BadSynsAreRefusedWithoutStateOrAnswer) {
  ManagerFixture f;
  const auto third_key = signing_key(3);
  const auto third = destination_of(third_key);
  auto nacks7 = [&] {
    const auto h = f.local.id().to_bytes();
    std::vector<std::uint32_t> words;
    for (std::size_t i = 0; i < 7; ++i) words.push_back(primitives::wire::load_be32(&h[4 * i]));
    return words;
  }();
  auto unsigned_syn = PacketBuilder().with_send_stream_id(0).with_recv_stream_id(11).with_replay_protection(f.local.id()).with_synchronize().with_from_included(f.remote).build();
  auto no_from = PacketBuilder().with_send_stream_id(0).with_recv_stream_id(12).with_replay_protection(f.local.id()).with_synchronize().with_signature().build_and_sign(f.remote_key);
  auto bad_sig = f.remote_syn(13);
  bad_sig[bad_sig.size() - 1] ^= 1;
  auto seven = PacketBuilder().with_send_stream_id(0).with_recv_stream_id(14).with_nacks(nacks7).with_synchronize().with_from_included(f.remote).with_signature().build_and_sign(f.remote_key);
  auto other_hash = ManagerFixture::syn_builder(f.remote, 15, third.id()).build_and_sign(f.remote_key);
  auto signed_by_other = ManagerFixture::syn_builder(f.remote, 16, f.local.id()).build_and_sign(third_key);
  Bytes short19(19, 0);
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t which;
  };
  const std::vector<Case> cases{
      {"unsigned", unsigned_syn, E::Value(E::SignatureMissing{}).index()},
      {"no from", no_from, E::Value(E::DestinationMissing{}).index()},
      {"bad signature", bad_sig, E::Value(E::InvalidSignature{}).index()},
      {"signed by another key", signed_by_other, E::Value(E::InvalidSignature{}).index()},
      {"seven words", seven, E::Value(E::ReplayProtectionCheckFailed{}).index()},
      {"another hash", other_hash, E::Value(E::ReplayProtectionCheckFailed{}).index()},
      {"19 bytes", short19, E::Value(E::Malformed{}).index()},
  };
  for (const auto& c : cases) {
    auto result = f.deliver(c.bytes);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().value().index(), c.which) << c.name;
  }
  // The remote-caused warnings are limited per manager, the next one carrying the count.
  CaptureLogs logs;
  for (int i = 0; i < 50; ++i) (void)f.deliver(unsigned_syn);
  EXPECT_EQ(logs.count("signature missing from syn packet"), 1u);
  f.sim.run_for(10s);
  (void)f.deliver(unsigned_syn);
  ASSERT_EQ(logs.count("signature missing from syn packet"), 2u);
  EXPECT_EQ(logs.events().back().field("suppressed"), "49");
  EXPECT_TRUE(f.take_sent().empty());
  EXPECT_TRUE(f.events.empty());
  EXPECT_EQ(f.manager->num_pending(), 0u);
  EXPECT_EQ(f.manager->num_indexed(), 0u);
}

// An inbound SYN with no socket waiting is answered (signed, ports swapped) and held; the pending
// stream takes only the next payload, so after 1, 2, 2, 4 the lost 3 is not acknowledged over;
// an ACCEPT later reads the remote's destination, then the payloads in order.
TEST(StreamManager, PendingStreamHoldsOnlyTheNextPayloadUntilAnAcceptTakesIt) {
  ManagerFixture f;
  EXPECT_TRUE(f.deliver(f.remote_syn(4242, Bytes{'s', 'y', 'n', '.'}), 1111, 2222).ok());
  auto sent = f.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto answer = sent[0].packet();
  EXPECT_TRUE(answer.flags.synchronize());
  EXPECT_EQ(answer.send_stream_id, 4242u);
  EXPECT_NE(answer.recv_stream_id, 0u);
  EXPECT_EQ(answer.nacks.size(), 0u);
  EXPECT_TRUE(verify_signature(sent[0].bytes, answer).ok());
  EXPECT_EQ(sent[0].src_port, 2222);
  EXPECT_EQ(sent[0].dst_port, 1111);
  EXPECT_EQ(sent[0].route.destination_id(), f.remote.id());
  const std::uint32_t ours = answer.recv_stream_id;
  EXPECT_EQ(f.manager->num_pending(), 1u);

  // A resent SYN has no new payload: nothing.
  EXPECT_TRUE(f.deliver(f.remote_syn(4242)).ok());
  EXPECT_TRUE(f.take_sent().empty());
  std::vector<std::uint32_t> acks;
  for (const std::uint32_t seq : {1u, 2u, 2u, 4u}) {
    EXPECT_TRUE(f.deliver(ManagerFixture::remote_data(ours, 4242, seq, Bytes{static_cast<std::uint8_t>('0' + seq)}), 1111, 2222).ok());
    for (auto& s : f.take_sent()) {
      EXPECT_EQ(s.src_port, 2222);
      acks.push_back(s.packet().ack_through);
    }
  }
  EXPECT_EQ(acks, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(f.manager->pending(4242)->payloads.size(), 3u);
  // 3 and then 4 again, as the remote resends them.
  for (const std::uint32_t seq : {3u, 4u}) {
    EXPECT_TRUE(f.deliver(ManagerFixture::remote_data(ours, 4242, seq, Bytes{static_cast<std::uint8_t>('0' + seq)})).ok());
  }
  EXPECT_EQ(f.take_sent().size(), 2u);

  auto [client, socket] = f.client();
  f.on_host([&] {
    auto registered = f.manager->register_listener(ListenerKind::ephemeral(), true, std::move(socket), f.paths->request_sender());
    ASSERT_TRUE(registered.ok());
    EXPECT_TRUE(*registered);
    f.manager->on_listener_ready();
  });
  f.sim.run_for(50ms);
  EXPECT_EQ(f.manager->num_pending(), 0u);
  EXPECT_EQ(f.manager->num_inbound(), 1u);
  EXPECT_EQ(f.count<Event::StreamOpened>(), 1u);
  // SILENT: no preamble.
  EXPECT_EQ(ManagerFixture::read(client), "syn.1234");
  // A non-silent ACCEPT reads the remote's destination first.
  EXPECT_TRUE(f.deliver(f.remote_syn(4343, Bytes{'x'})).ok());
  auto [client2, socket2] = f.client();
  f.on_host([&] {
    auto registered = f.manager->register_listener(ListenerKind::ephemeral(), false, std::move(socket2), f.paths->request_sender());
    ASSERT_TRUE(registered.ok());
    EXPECT_FALSE(*registered);
  });
  f.sim.run_for(50ms);
  EXPECT_EQ(ManagerFixture::read(client2), "STREAM STATUS RESULT=OK\n" + remote_preamble(f.remote) + "x");
}

// Six payloads at most: the seventh resets the stream, and later packets of it are ignored.
// CLOSE destroys a pending stream. Every pending stream that goes leaves the index.
TEST(StreamManager, PendingStreamEndsOnItsSeventhPayloadOrClose) {
  ManagerFixture f;
  EXPECT_TRUE(f.deliver(f.remote_syn(50)).ok());
  const std::uint32_t ours = f.take_sent().at(0).packet().recv_stream_id;
  for (std::uint32_t seq = 1; seq <= 6; ++seq) EXPECT_TRUE(f.deliver(ManagerFixture::remote_data(ours, 50, seq, Bytes{1})).ok());
  EXPECT_EQ(f.take_sent().size(), 6u);
  EXPECT_TRUE(f.deliver(ManagerFixture::remote_data(ours, 50, 7, Bytes{1})).ok());
  auto reset = f.take_sent();
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_TRUE(reset[0].packet().flags.reset());
  EXPECT_EQ(f.manager->num_pending(), 0u);
  CaptureLogs logs;
  EXPECT_TRUE(f.deliver(ManagerFixture::remote_data(ours, 50, 8, Bytes{1})).ok());
  EXPECT_TRUE(logs.contains("ignoring unrecognized packet"));

  EXPECT_TRUE(f.deliver(f.remote_syn(51)).ok());
  const std::uint32_t ours51 = f.take_sent().at(0).packet().recv_stream_id;
  EXPECT_TRUE(f.deliver(PacketBuilder().with_send_stream_id(ours51).with_recv_stream_id(51).with_close().build()).ok());
  EXPECT_EQ(f.manager->num_pending(), 0u);
  EXPECT_TRUE(f.take_sent().empty());
  EXPECT_EQ(f.manager->num_indexed(), 0u);
  EXPECT_EQ(f.manager->num_indexed_remotes(), 0u);
}

// `remove_session` ends only that remote's streams, even when another remote's stream has come
// to use an id the first one used before.
TEST(StreamManager, RemoveSessionTouchesOnlyThatRemote) {
  ManagerFixture f;
  const auto other_key = signing_key(4);
  const auto other = destination_of(other_key);
  EXPECT_TRUE(f.deliver(f.remote_syn(60)).ok());
  const std::uint32_t ours = f.take_sent().at(0).packet().recv_stream_id;
  EXPECT_TRUE(f.deliver(PacketBuilder().with_send_stream_id(ours).with_recv_stream_id(60).with_reset().build()).ok());
  // The other remote picks 60 too, and the first remote keeps one stream of its own.
  EXPECT_TRUE(f.deliver(ManagerFixture::syn_builder(other, 60, f.local.id()).build_and_sign(other_key)).ok());
  EXPECT_TRUE(f.deliver(f.remote_syn(61)).ok());
  EXPECT_EQ(f.manager->num_pending(), 2u);
  f.on_host([&] { f.manager->remove_session(f.remote.id()); });
  EXPECT_EQ(f.manager->num_pending(), 1u);
  ASSERT_NE(f.manager->pending(60), nullptr);
  EXPECT_EQ(f.manager->pending(60)->destination_id, other.id());
  EXPECT_EQ(f.manager->num_indexed(), 1u);
  // Nothing for a destination without streams.
  f.on_host([&] { f.manager->remove_session(destination_of(signing_key(8)).id()); });
  EXPECT_EQ(f.manager->num_pending(), 1u);
}

// A pending stream made 29 s before a tick survives it and goes at the next; one older than 30 s
// at a tick goes.
TEST(StreamManager, MaintenancePrunesPendingStreamsOlderThanThirtySeconds) {
  ManagerFixture f;
  f.sim.run_for(1s);  // ticks at 30, 60, 90 s after the manager's start
  EXPECT_TRUE(f.deliver(f.remote_syn(70)).ok());
  f.sim.run_for(29s);  // 30 s: 29 s old
  EXPECT_EQ(f.manager->num_pending(), 1u);
  EXPECT_TRUE(f.deliver(f.remote_syn(71)).ok());
  f.sim.run_for(30s);  // 60 s: 59 and 30 s old
  EXPECT_EQ(f.manager->num_pending(), 1u);
  EXPECT_NE(f.manager->pending(71), nullptr);
  f.sim.run_for(30s);
  EXPECT_EQ(f.manager->num_pending(), 0u);
  EXPECT_EQ(f.manager->counters().pruned, 2u);
  EXPECT_EQ(f.manager->num_indexed(), 0u);
}

// Shutdown: two streams that end give StreamClosed twice, then ShutDown; with none, ShutDown
// comes at 60 s with the WARN. SYNs meanwhile are ignored.
TEST(StreamManager, ShutdownAfterTheLastStreamOrAtSixtySeconds) {
  {
    ManagerFixture f;
    std::vector<SimTcpStream> clients;
    for (std::uint32_t id : {80u, 81u}) {
      auto [client, socket] = f.client();
      clients.push_back(std::move(client));
      f.on_host([&] { (void)f.manager->register_listener(ListenerKind::ephemeral(), true, std::move(socket), f.paths->request_sender()); });
      EXPECT_TRUE(f.deliver(f.remote_syn(id)).ok());
    }
    f.sim.run_for(100ms);
    EXPECT_EQ(f.manager->num_active(), 2u);
    f.events.clear();
    CaptureLogs logs;
    f.on_host([&] { f.manager->shutdown(); });
    EXPECT_TRUE(f.deliver(f.remote_syn(82)).ok());
    EXPECT_TRUE(logs.contains("ignoring unrecognized packet"));
    // The streams send CLOSE; the remote answers each.
    f.sim.run_for(100ms);
    for (auto& s : f.take_sent()) {
      const auto p = s.packet();
      if (!p.flags.close()) continue;
      EXPECT_TRUE(f.deliver(PacketBuilder().with_send_stream_id(p.recv_stream_id).with_recv_stream_id(p.send_stream_id)
                                .with_ack_through(p.seq_nro).with_close().with_from_included(f.remote).with_signature()
                                .build_and_sign(f.remote_key)).ok());
    }
    f.sim.run_for(5s);
    f.take_sent();
    EXPECT_EQ(f.kinds(), (std::vector<std::size_t>{1, 1, 4}));
    EXPECT_EQ(logs.count("stream manager has been shut down"), 1u);
    EXPECT_TRUE(f.manager->is_shut_down());
  }
  {
    ManagerFixture f;
    CaptureLogs logs;
    f.on_host([&] { f.manager->shutdown(); });
    f.sim.run_for(59s);
    EXPECT_EQ(f.count<Event::ShutDown>(), 0u);
    f.sim.run_for(1s);
    EXPECT_EQ(f.count<Event::ShutDown>(), 1u);
    auto warn = logs.find("forcibly shutting down stream manager");
    ASSERT_TRUE(warn);
    EXPECT_EQ(warn->field("num_active"), "0");
  }
}

}  // namespace
}  // namespace korvalen_core::sam::protocol::streaming::testing
