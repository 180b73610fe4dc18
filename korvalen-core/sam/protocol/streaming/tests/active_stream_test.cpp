// ActiveStream on the simulated runtime, the test acting as the remote: sending within the
// window, acknowledgements with NACKs, ordering and look-ahead, closing both ways, resets,
// choking, a remote gone silent, what a slow or closed client can make the stream hold, and
// packets the stream must refuse.

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "korvalen-base/log/capture.hpp"
#include "korvalen-core/sam/protocol/streaming/tests/stream_fixture.hpp"

namespace korvalen_core::sam::protocol::streaming {
namespace {

using korvalen_base::log::CaptureLogs;
using namespace testing;

korvalen_base::log::CapturedEvent last(const std::string& message, const CaptureLogs& logs) {
  korvalen_base::log::CapturedEvent found;
  for (auto& e : logs.events()) {
    if (e.message == message) found = e;
  }
  return found;
}

std::vector<std::uint32_t> seqs(const std::vector<StreamFixture::Out>& out) {
  std::vector<std::uint32_t> s;
  for (const auto& o : out) s.push_back(o.packet.seq_nro);
  return s;
}

TEST(ActiveStreamSending, CutsReadsIntoPacketsAndKeepsWithinTheWindow) {
  StreamFixture f;
  CaptureLogs logs;
  f.client_write(filled(5000, 1));
  f.sim.run_for(10ms);
  auto out = f.take_sent();
  ASSERT_EQ(seqs(out), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(out[0].packet.payload.size(), 1812u);
  EXPECT_EQ(out[0].packet.send_stream_id, StreamFixture::kRemoteId);
  EXPECT_EQ(out[0].packet.recv_stream_id, StreamFixture::kLocalId);
  EXPECT_TRUE(std::holds_alternative<destination::MessageTarget::RoutingPath>(out[0].route.value));
  EXPECT_EQ(f.stream->num_pending(), 2u);
  EXPECT_EQ(f.stream->next_seq_nro(), 4u);

  // The window is full and packets wait: the socket is not read.
  f.client_write(filled(100, 2));
  f.sim.run_for(100ms);
  EXPECT_EQ(f.stream->next_seq_nro(), 4u);
  EXPECT_TRUE(f.take_sent().empty());

  f.ack(1);
  f.sim.run_for(10ms);
  out = f.take_sent();
  EXPECT_TRUE(logs.contains("send pending packets"));
  EXPECT_EQ(f.stream->window_size(), 2u);
  ASSERT_EQ(seqs(out), (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(out[1].packet.payload.size(), 1376u);
  ASSERT_TRUE(f.stream->rtt());
  EXPECT_EQ(*f.stream->rtt(), 109ms);  // sent at 2 ms, acknowledged at 111 ms
  EXPECT_EQ(*f.stream->rto(), 218ms);

  // Acknowledged, the socket is read again: the 100 bytes leave as packet 4.
  f.ack(3);
  f.sim.run_for(10ms);
  EXPECT_EQ(seqs(f.take_sent()), (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(f.stream->window_size(), 8u);
}

TEST(ActiveStreamSending, AcksWithNacksAndTheWindowGrowth) {
  StreamFixture f;
  // Warm up to a window of 8 with three packets acknowledged one by one.
  for (std::uint32_t seq = 1; seq <= 3; ++seq) {
    f.client_write(filled(10, 3));
    f.sim.run_for(5ms);
    f.ack(seq);
    f.sim.run_for(5ms);
  }
  ASSERT_EQ(f.stream->window_size(), 8u);
  f.take_sent();
  // Five packets 4..8; ack 8 with NACKs 6 and 7 keeps 6 and 7.
  f.client_write(filled(5 * 1812, 4));
  f.sim.run_for(5ms);
  ASSERT_EQ(seqs(f.take_sent()), (std::vector<std::uint32_t>{4, 5, 6, 7, 8}));
  f.ack(8, {6, 7});
  f.sim.run_for(5ms);
  EXPECT_EQ(f.stream->num_unacked(), 2u);
  EXPECT_EQ(f.stream->window_size(), 64u);  // 8 -> 16 -> 32 -> 64
  // The NACKed ones wait for the timer: nothing is resent at once.
  EXPECT_TRUE(f.take_sent().empty());

  // ack_through equal to next_seq_nro is taken; beyond it, "unexpected ack", rate-limited.
  CaptureLogs logs;
  f.ack(f.stream->next_seq_nro());
  f.sim.run_for(5ms);
  EXPECT_EQ(f.stream->num_unacked(), 0u);
  EXPECT_EQ(f.stream->window_size(), 66u);
  for (int i = 0; i < 5; ++i) f.ack(f.stream->next_seq_nro() + 1);
  f.sim.run_for(5ms);
  EXPECT_EQ(logs.count("unexpected ack"), 1u);
  f.sim.run_for(11s);
  f.ack(f.stream->next_seq_nro() + 1);
  f.sim.run_for(5ms);
  ASSERT_EQ(logs.count("unexpected ack"), 2u);
  EXPECT_EQ(last("unexpected ack", logs).field("suppressed"), "4");
  EXPECT_FALSE(f.done());
}

TEST(ActiveStreamReceiving, OrdersPayloadsAndAcknowledgesOncePerDelay) {
  StreamFixture f;
  f.data(1, {'a'});
  f.data(3, {'c'});
  f.sim.run_for(5ms);
  EXPECT_EQ(f.client_read(), "a");
  EXPECT_EQ(f.stream->missing(), (std::set<std::uint32_t>{2}));
  f.sim.run_for(200ms);
  auto out = f.take_sent();
  ASSERT_EQ(out.size(), 1u);  // one acknowledgement for both
  EXPECT_EQ(out[0].packet.seq_nro, 0u);
  EXPECT_EQ(out[0].packet.ack_through, 3u);
  EXPECT_EQ(out[0].packet.nacks, (std::vector<std::uint32_t>{2}));
  f.data(2, {'b'});
  f.sim.run_for(5ms);
  EXPECT_EQ(f.client_read(), "bc");

  // Copies of delivered data are dropped, and acknowledged again; an ack-only packet is not
  // acknowledged.
  f.sim.run_for(300ms);
  f.take_sent();
  f.data(2, {'X'});
  f.data(3, {'Y'});
  f.sim.run_for(5ms);
  EXPECT_EQ(f.client_read(), "");
  f.sim.run_for(300ms);
  out = f.take_sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].packet.ack_through, 3u);
  f.ack(0);
  f.sim.run_for(300ms);
  EXPECT_TRUE(f.take_sent().empty());
  EXPECT_EQ(f.stream->held_bytes(), 0u);
}

TEST(ActiveStreamReceiving, LookAheadAndChokingWithManyMissing) {
  StreamFixture f;
  CaptureLogs logs;
  for (std::uint32_t seq = 1; seq <= 10; ++seq) f.data(seq, {static_cast<std::uint8_t>('0' + seq % 10)});
  f.data(523, {'z'});
  f.sim.run_for(5ms);
  EXPECT_EQ(f.stream->missing().size(), 512u);
  f.sim.run_for(200ms);
  auto out = f.take_sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].packet.nacks.size(), 255u);
  EXPECT_EQ(out[0].packet.nacks.front(), 11u);
  EXPECT_EQ(out[0].packet.delay, 60'001);
  // Data packets carry the same NACKs and delay.
  f.client_write(filled(10, 5));
  f.sim.run_for(5ms);
  out = f.take_sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].packet.nacks.size(), 255u);
  EXPECT_EQ(out[0].packet.delay, 60'001);

  f.data(524 + 513, {'!'});  // beyond the look-ahead of the highest (523)
  f.sim.run_for(5ms);
  EXPECT_TRUE(f.done());
  EXPECT_TRUE(logs.contains("packet is too far in the future"));
}

TEST(ActiveStreamReceiving, OneStepPastTheLookAheadEndsTheStream) {
  StreamFixture f;
  for (std::uint32_t seq = 1; seq <= 10; ++seq) f.data(seq, {'x'});
  f.data(524, {'z'});
  f.sim.run_for(5ms);
  EXPECT_TRUE(f.done());
}

// More missing than one packet can NACK. The test plays a remote as the protocol has it: a
// packet it sent stays unacknowledged until a packet of ours covers it with `ack_through`
// without NACKing it, and only what stays unacknowledged is ever sent again. Every number a
// packet of ours acknowledges must therefore have arrived or be NACKed, or its data is lost.
TEST(ActiveStreamReceiving, AcknowledgementsCoverOnlyWhatArrivedOrIsNacked) {
  StreamFixture f;
  constexpr std::uint32_t kLast = 600;
  const auto letter = [](std::uint32_t seq) { return static_cast<std::uint8_t>('a' + seq % 26); };
  std::string expected;
  for (std::uint32_t seq = 1; seq <= kLast; ++seq) expected += static_cast<char>(letter(seq));

  std::set<std::uint32_t> unacked;  // the remote's
  std::set<std::uint32_t> arrived;
  const auto send = [&](const std::vector<std::uint32_t>& seqs) {
    for (std::size_t i = 0; i < seqs.size(); ++i) {
      f.data(seqs[i], {letter(seqs[i])});
      arrived.insert(seqs[i]);
      if (i % 64 == 63) f.sim.run_for(1ms);  // within the command queue
    }
  };
  // Checks what the stream sent against what arrived and lets the remote take it as
  // acknowledgements.
  const auto acknowledge = [&](const std::vector<StreamFixture::Out>& out) {
    for (const auto& o : out) {
      const auto& p = o.packet;
      EXPECT_LE(p.nacks.size(), 255u);
      const auto nacks = p.nacks.to_vector();
      const std::set<std::uint32_t> nacked(nacks.begin(), nacks.end());
      std::uint32_t lost = 0;
      for (std::uint32_t n = 1; n <= p.ack_through; ++n) {
        if (arrived.count(n) == 0 && nacked.count(n) == 0) ++lost;
      }
      EXPECT_EQ(lost, 0u) << "acknowledged through " << p.ack_through << " with " << p.nacks.size() << " NACKs";
      for (auto it = unacked.begin(); it != unacked.end() && *it <= p.ack_through;) {
        it = nacked.count(*it) != 0 ? std::next(it) : unacked.erase(it);
      }
    }
  };

  // 1 to 600 go out; only the odd ones arrive, so 299 are missing below the highest (599).
  std::vector<std::uint32_t> odd;
  for (std::uint32_t seq = 1; seq <= kLast; ++seq) {
    unacked.insert(seq);
    if (seq % 2 == 1) odd.push_back(seq);
  }
  send(odd);
  f.sim.run_for(250ms);
  auto out = f.take_sent();
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].packet.nacks.size(), 255u);
  EXPECT_EQ(out[0].packet.nacks.front(), 2u);
  EXPECT_EQ(out[0].packet.nacks[254], 510u);
  EXPECT_EQ(out[0].packet.ack_through, 511u);  // the 256th missing, 512, is not covered
  acknowledge(out);

  // The client ends its direction meanwhile: our CLOSE acknowledges as every packet does, so it
  // too stops short of the 256th missing number.
  f.client_close();
  f.sim.run_for(5ms);
  out = f.take_sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].packet.flags.close());
  EXPECT_EQ(out[0].packet.nacks.size(), 255u);
  EXPECT_EQ(out[0].packet.ack_through, 511u);
  acknowledge(out);

  // The remote sends again whatever stays unacknowledged, until nothing does.
  for (int round = 0; round < 8 && !unacked.empty(); ++round) {
    send(std::vector<std::uint32_t>(unacked.begin(), unacked.end()));
    f.sim.run_for(250ms);
    acknowledge(f.take_sent());
  }
  EXPECT_TRUE(unacked.empty());
  EXPECT_TRUE(f.stream->missing().empty());
  EXPECT_EQ(f.client_read(), expected);
}

TEST(ActiveStreamClosing, LocalCloseIsPostponedAtWindowOneAndCompletesWhenAcknowledged) {
  StreamFixture f;
  CaptureLogs logs;
  f.client_write(filled(100, 6));
  f.sim.run_for(5ms);
  ASSERT_EQ(seqs(f.take_sent()), (std::vector<std::uint32_t>{1}));
  f.client_close();
  f.sim.run_for(5ms);
  EXPECT_TRUE(logs.contains("postponing `CLOSE`, send window is full"));
  EXPECT_TRUE(f.take_sent().empty());

  f.ack(1);
  f.sim.run_for(5ms);
  auto out = f.take_sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].packet.seq_nro, 2u);
  EXPECT_EQ(out[0].packet.to_string(), "flags = [CLOSE, SIG, FROM_INCLUDED]");
  EXPECT_TRUE(verify_signature(out[0].bytes, out[0].packet));

  // The client only ended its own direction: the remote's data still reaches it.
  f.data(1, {'q'});
  f.sim.run_for(300ms);
  out = f.take_sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].packet.ack_through, 1u);
  EXPECT_EQ(f.stream->held_bytes(), 0u);
  EXPECT_EQ(f.client_read(), "q");
  // The stream manager's shutdown sends nothing more and ends the client's direction too: what
  // the remote sends is acknowledged but not written, and the ack of the CLOSE ends the stream.
  f.commands.try_send(ActiveStreamCommand{ActiveStreamCommand::ShutDown{}});
  f.sim.run_for(5ms);
  EXPECT_EQ(logs.count("shutdown stream"), 1u);
  EXPECT_TRUE(f.take_sent().empty());
  f.data(2, {'r'});
  f.sim.run_for(300ms);
  out = f.take_sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].packet.ack_through, 2u);
  EXPECT_EQ(f.stream->held_bytes(), 0u);
  EXPECT_FALSE(f.done());
  f.ack(2);
  f.sim.run_for(5ms);
  EXPECT_TRUE(f.done());
  EXPECT_EQ(f.client_read(), "");
  EXPECT_TRUE(f.client_ended);
  EXPECT_FALSE(f.client_reset);
}

TEST(ActiveStreamClosing, AClientsEndOfDataLeavesTheRemotesDirectionOpen) {
  StreamFixture f;
  CaptureLogs logs;
  f.client_write(filled(100, 6));
  f.client_close();
  f.sim.run_for(5ms);
  ASSERT_EQ(seqs(f.take_sent()), (std::vector<std::uint32_t>{1}));
  f.ack(1);
  f.sim.run_for(5ms);
  auto out = f.take_sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].packet.to_string(), "flags = [CLOSE, SIG, FROM_INCLUDED]");
  f.data(1, {'q'});
  f.sim.run_for(300ms);
  EXPECT_EQ(f.client_read(), "q");
  // The ack of our CLOSE leaves the stream waiting for the remote's.
  f.ack(2);
  f.sim.run_for(5ms);
  EXPECT_FALSE(f.done());
  EXPECT_FALSE(f.client_ended);
  f.take_sent();
  f.data(2, {'r'});
  auto close = f.from_remote(3);
  close.with_close().with_from_included(f.remote).with_signature();
  f.deliver(close.build_and_sign(f.remote_key));
  f.sim.run_for(300ms);
  EXPECT_TRUE(f.done());
  out = f.take_sent();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().packet.ack_through, 3u);  // the remote's CLOSE is acknowledged
  EXPECT_FALSE(out.back().packet.flags.close());
  EXPECT_EQ(f.client_read(), "r");
  EXPECT_TRUE(f.client_ended);
  EXPECT_FALSE(f.client_reset);
}

// The remote closed first and our client then ends too, while our data is still on its way:
// the stream goes on until the remote has acknowledged all of it and our CLOSE, however many
// of the remote's packets it acknowledges meanwhile.
TEST(ActiveStreamClosing, BothClosesSentLeaveTheStreamOpenUntilOurDataIsAcknowledged) {
  StreamFixture f;
  f.client_write(filled(100, 5));
  f.sim.run_for(5ms);
  ASSERT_EQ(seqs(f.take_sent()), (std::vector<std::uint32_t>{1}));
  auto close = f.from_remote(1);
  close.with_close().with_from_included(f.remote).with_signature();
  const auto remote_close = close.build_and_sign(f.remote_key);
  f.deliver(remote_close);
  f.sim.run_for(300ms);
  EXPECT_EQ(f.client_read(), "");
  EXPECT_TRUE(f.client_ended);
  f.client_close();
  f.sim.run_for(5ms);
  ASSERT_TRUE(f.stream->close_sent());
  // The remote sends its CLOSE again and hears our acknowledgement: packet 1 and our CLOSE are
  // still unacknowledged.
  f.deliver(remote_close);
  f.sim.run_for(300ms);
  EXPECT_FALSE(f.done());
  ASSERT_TRUE(f.stream);
  EXPECT_EQ(f.stream->num_unacked() + f.stream->num_pending(), 2u);
  f.take_sent();
  f.ack(1);
  f.sim.run_for(5ms);
  auto out = f.take_sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].packet.seq_nro, 2u);
  EXPECT_TRUE(out[0].packet.flags.close());
  EXPECT_FALSE(f.done());
  f.ack(2);
  f.sim.run_for(5ms);
  EXPECT_TRUE(f.done());
}

TEST(ActiveStreamClosing, RemoteCloseWithAGapIsAnsweredOnceTheGapIsFilled) {
  StreamFixture f;
  for (std::uint32_t seq = 1; seq <= 8; ++seq) {
    if (seq != 7) f.data(seq, {static_cast<std::uint8_t>('0' + seq)});
  }
  auto close = f.from_remote(9);
  close.with_close().with_from_included(f.remote).with_signature();
  f.deliver(close.build_and_sign(f.remote_key));
  f.sim.run_for(250ms);
  auto out = f.take_sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].packet.flags.close());
  EXPECT_EQ(out[0].packet.nacks, (std::vector<std::uint32_t>{7}));
  f.data(7, {'7'});
  f.sim.run_for(250ms);
  out = f.take_sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].packet.seq_nro, 0u);
  EXPECT_EQ(out[0].packet.ack_through, 9u);  // the CLOSE's own number included
  EXPECT_TRUE(out[0].packet.nacks.empty());
  EXPECT_FALSE(out[0].packet.flags.close());
  // The client reads everything, then the end; its own direction stays open.
  EXPECT_EQ(f.client_read(), "12345678");
  EXPECT_TRUE(f.client_ended);
  EXPECT_FALSE(f.client_reset);
  EXPECT_FALSE(f.done());
  f.client_write(filled(10, 3));
  f.sim.run_for(5ms);
  out = f.take_sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].packet.seq_nro, 1u);
  EXPECT_EQ(out[0].packet.payload.size(), 10u);
  f.ack(1);
  f.client_close();
  f.sim.run_for(5ms);
  out = f.take_sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].packet.seq_nro, 2u);
  EXPECT_EQ(out[0].packet.to_string(), "flags = [CLOSE, SIG, FROM_INCLUDED]");
  EXPECT_TRUE(verify_signature(out[0].bytes, out[0].packet));
  EXPECT_FALSE(f.done());
  f.ack(2);
  f.sim.run_for(5ms);
  EXPECT_TRUE(f.done());
}

// Our client ends its data while a packet of the remote's is missing: the CLOSE acknowledges what
// came and NACKs the gap, so that the remote sends it again.
TEST(ActiveStreamClosing, OurCloseNacksWhatTheRemoteHasYetToDeliver) {
  StreamFixture f;
  for (std::uint32_t seq : {1u, 2u, 4u}) f.data(seq, {static_cast<std::uint8_t>('0' + seq)});
  f.client_close();
  f.sim.run_for(5ms);
  auto out = f.take_sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].packet.flags.close());
  EXPECT_EQ(out[0].packet.ack_through, 4u);
  EXPECT_EQ(out[0].packet.nacks, (std::vector<std::uint32_t>{3}));
  EXPECT_TRUE(verify_signature(out[0].bytes, out[0].packet));
  f.data(3, {'3'});
  f.sim.run_for(300ms);
  EXPECT_EQ(f.client_read(), "1234");
}

TEST(ActiveStreamClosing, RemoteCloseLeavesTheClientAllItsDataWhenItReadsLate) {
  StreamFixture f;
  // More than the client socket takes at once (256 KiB), then CLOSE.
  std::string sent;
  std::uint32_t seq = 1;
  for (; seq <= 200; ++seq) {
    auto payload = filled(1812, static_cast<std::uint8_t>(seq));
    sent += text(payload);
    f.data(seq, payload);
  }
  auto close = f.from_remote(seq);
  close.with_close().with_from_included(f.remote).with_signature();
  f.deliver(close.build_and_sign(f.remote_key));
  f.sim.run_for(2s);
  EXPECT_FALSE(f.done());
  std::string got;
  while (!f.client_ended && f.sim.elapsed() < 10s) {
    got += f.client_read();
    f.sim.run_for(10ms);
  }
  EXPECT_TRUE(f.client_ended);
  EXPECT_FALSE(f.client_reset);
  EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes";
  f.client_close();
  f.sim.run_for(5ms);
  f.ack(1);
  f.sim.run_for(5ms);
  EXPECT_TRUE(f.done());
}

// Both CLOSEs are through, but the client never takes the data: after the linger time the
// stream ends, and the client must not read a clean end after part of the data.
TEST(ActiveStreamClosing, DataTheClientNeverTakesEndsInAReset) {
  // The client ends its side before the remote's CLOSE is answered, and after it.
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "client ends after the answer" : "client ends before the answer");
    StreamFixture f;
    for (std::uint32_t seq = 1; seq <= 200; ++seq) f.data(seq, filled(1812, static_cast<std::uint8_t>(seq)));
    auto close = f.from_remote(201);
    close.with_close().with_from_included(f.remote).with_signature();
    f.deliver(close.build_and_sign(f.remote_key));
    if (late) f.sim.run_for(1s);
    f.client_close();
    f.sim.run_for(1s);
    f.ack(1);  // our CLOSE
    f.sim.run_for(1s);
    EXPECT_FALSE(f.done());
    f.sim.run_for(60s);
    EXPECT_TRUE(f.done());
    f.client_read();
    EXPECT_TRUE(f.client_reset);
  }
}

// The same, with a client that takes all the data late: the stream ends then, although no
// packet comes from the remote any more.
TEST(ActiveStreamClosing, BothClosesThroughEndOnceTheClientHasReadAll) {
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "client ends after the answer" : "client ends before the answer");
    StreamFixture f;
    std::string sent;
    for (std::uint32_t seq = 1; seq <= 200; ++seq) {
      auto payload = filled(1812, static_cast<std::uint8_t>(seq));
      sent += text(payload);
      f.data(seq, payload);
    }
    auto close = f.from_remote(201);
    close.with_close().with_from_included(f.remote).with_signature();
    f.deliver(close.build_and_sign(f.remote_key));
    if (late) f.sim.run_for(1s);
    f.client_close();
    f.sim.run_for(1s);
    f.ack(1);  // our CLOSE
    f.sim.run_for(1s);
    std::string got;
    while (!f.client_ended && f.sim.elapsed() < 20s) {
      got += f.client_read();
      f.sim.run_for(10ms);
    }
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes";
    EXPECT_FALSE(f.client_reset);
    f.sim.run_for(1s);
    EXPECT_TRUE(f.done());
  }
}

TEST(ActiveStreamClosing, ResetEndsTheStreamWithoutAnotherPacket) {
  StreamFixture f;
  f.client_write(filled(3000, 7));
  f.data(1, {'a'});
  f.sim.run_for(5ms);
  f.take_sent();
  Bytes reset = f.from_remote(0).build();
  reset[19] |= Flags::kReset;  // the low byte of the flags
  f.deliver(reset);
  f.sim.run_for(5ms);
  EXPECT_TRUE(f.done());
  EXPECT_TRUE(f.take_sent().empty());
  // The stream had read all the client wrote; the client reads the reset, not a clean end.
  f.client_read();
  EXPECT_TRUE(f.client_reset);
}

TEST(ActiveStreamResending, RoundsChangePathAndASilentRemoteEndsTheStream) {
  StreamFixture f;
  CaptureLogs logs;
  f.client_write(filled(100, 8));
  f.sim.run_for(5ms);
  auto first = f.take_sent();
  ASSERT_EQ(first.size(), 1u);
  f.sim.run_for(9s);
  auto again = f.take_sent();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].bytes, first[0].bytes);
  EXPECT_TRUE(logs.contains("routing path recreated"));
  EXPECT_NE(std::get<destination::MessageTarget::RoutingPath>(again[0].route.value).path,
            std::get<destination::MessageTarget::RoutingPath>(first[0].route.value).path);
  EXPECT_EQ(f.stream->window_size(), 1u);
  // Nothing more is heard: after eight rounds the stream gives up, well within 90 s.
  f.sim.run_until([&] { return f.done(); }, 90s);
  EXPECT_TRUE(f.done());
  EXPECT_TRUE(logs.contains("remote stopped acknowledging, closing stream"));
  EXPECT_EQ(logs.count("routing path recreated"), 8u);
  ASSERT_TRUE(f.completed_at);
  EXPECT_LT(*f.completed_at, 90s);
  f.sim.run_for(5ms);
  f.client_read();
  EXPECT_TRUE(f.client_reset);  // the data it wrote is lost: no clean end
}

// Three small packets acknowledged one by one, then five full ones at once: the window doubles
// from 1 to 66.
void open_window_to_66(StreamFixture& f) {
  for (std::uint32_t seq = 1; seq <= 3; ++seq) {
    f.client_write(filled(10, 3));
    f.sim.run_for(5ms);
    f.ack(seq);
    f.sim.run_for(5ms);
  }
  f.client_write(filled(5 * 1812, 4));
  f.sim.run_for(5ms);
  f.ack(f.stream->next_seq_nro() - 1);
  f.sim.run_for(5ms);
  ASSERT_EQ(f.stream->window_size(), 66u);
}

// A window of 66 packets lost whole (a burst that overflowed a queue on the way): the round
// resends the lowest 33 and the window halves. Once the remote acknowledges them, the window
// grows by one per window of acknowledged packets, and the next round, for the rest, comes at
// the timeout measured anew, not 9 s after the first.
TEST(ActiveStreamResending, ARoundHalvesTheWindowAndTheNextComesAtTheMeasuredTimeout) {
  StreamFixture f;
  open_window_to_66(f);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const std::uint32_t first = f.stream->next_seq_nro();
  f.client_write(filled(36 * 1812, 5));  // one read each
  f.sim.run_for(1ms);
  f.client_write(filled(30 * 1812, 6));
  f.sim.run_for(1ms);
  ASSERT_EQ(f.stream->num_unacked(), 66u);
  ASSERT_EQ(f.stream->num_pending(), 0u);
  f.take_sent();
  CaptureLogs logs;
  f.sim.run_until([&] { return logs.contains("routing path recreated"); }, 30s);
  auto round = seqs(f.take_sent());
  ASSERT_EQ(round.size(), 33u);
  EXPECT_EQ(round.front(), first);
  EXPECT_EQ(round.back(), first + 32);
  EXPECT_EQ(f.stream->window_size(), 33u);
  EXPECT_FALSE(f.stream->rto());
  const auto round_at = f.sim.elapsed();
  f.sim.run_for(5ms);
  f.ack(first + 32);
  f.sim.run_for(1ms);
  EXPECT_EQ(f.stream->window_size(), 34u);  // not 98, as doubling from 33 would make it
  f.sim.run_until([&] { return logs.count("routing path recreated") == 2; }, 30s);
  EXPECT_LT(f.sim.elapsed() - round_at, 1s);
  round = seqs(f.take_sent());
  ASSERT_EQ(round.size(), 17u);
  EXPECT_EQ(round.front(), first + 33);
  EXPECT_EQ(round.back(), first + 49);
  EXPECT_EQ(f.stream->window_size(), 17u);
  // A round the remote does not answer leaves the next at the initial timeout.
  const auto second_at = f.sim.elapsed();
  f.sim.run_until([&] { return logs.count("routing path recreated") == 3; }, 30s);
  EXPECT_GE(f.sim.elapsed() - second_at, 9s);
}

// A full window of unacknowledged packets while the manager's queue refuses everything: each
// resend round refuses every packet, and a round comes again every few seconds.
TEST(ActiveStreamResending, RefusedResendsAreLoggedOncePerInterval) {
  StreamFixture f;
  open_window_to_66(f);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  f.client_write(filled(66 * 1812, 5));
  f.sim.run_for(5ms);
  ASSERT_EQ(f.stream->num_unacked(), 66u);
  f.take_sent();
  CaptureLogs logs;
  { auto closed = std::move(f.sent); }
  f.sim.run_until([&] { return logs.contains("routing path recreated"); }, 30s);
  ASSERT_EQ(logs.count("routing path recreated"), 1u);
  EXPECT_EQ(logs.count("failed to send packet"), 1u);
  EXPECT_EQ(f.stream->window_size(), 33u);
  // The next round, 9 s later, is held back whole; the one after carries both rounds' count.
  f.sim.run_for(9500ms);
  EXPECT_EQ(logs.count("routing path recreated"), 2u);
  EXPECT_EQ(logs.count("failed to send packet"), 1u);
  f.sim.run_for(9s);
  EXPECT_EQ(logs.count("routing path recreated"), 3u);
  ASSERT_EQ(logs.count("failed to send packet"), 2u);
  // 32 + 16: each round resends at most the halved window.
  EXPECT_EQ(last("failed to send packet", logs).field("suppressed"), "48");
  EXPECT_EQ(last("failed to send packet", logs).field("error"), "channel closed");
}

TEST(ActiveStreamBounds, ASlowClientHoldsAtMostOneMebibyte) {
  StreamFixture f;
  // 1,000 packets in order; the client reads nothing.
  std::string sent;
  for (std::uint32_t seq = 1; seq <= 1000; ++seq) {
    auto payload = filled(1812, static_cast<std::uint8_t>(seq));
    f.data(seq, payload);
    if (seq % 100 == 0) f.sim.run_for(1ms);
  }
  f.sim.run_for(300ms);
  EXPECT_LE(f.stream->held_bytes(), 1024u * 1024u);
  auto out = f.take_sent();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().packet.delay, 60'001);  // over 512 KiB held: hold off
  const auto acked = out.back().packet.ack_through;
  EXPECT_LT(acked, 1000u);
  EXPECT_EQ(acked, f.stream->highest_received());
  // The client reads; what was dropped is sent again and arrives in order.
  std::string got = f.client_read();
  for (std::uint32_t seq = acked + 1; seq <= 1000; ++seq) f.data(seq, filled(1812, static_cast<std::uint8_t>(seq)));
  for (int i = 0; i < 200; ++i) {
    f.sim.run_for(5ms);
    got += f.client_read();
  }
  for (std::uint32_t seq = 1; seq <= 1000; ++seq) sent += text(filled(1812, static_cast<std::uint8_t>(seq)));
  EXPECT_TRUE(got.size() <= sent.size() && sent.compare(0, got.size(), got) == 0);
  EXPECT_GE(got.size(), 1024u * 1024u);
}

TEST(ActiveStreamBounds, GapFillersBeyondTheBoundWaitWhileTheClientHasData) {
  StreamFixture f;
  // 1 to 9 missing, then out-of-order data up to the bound.
  f.data(10, {'x'});
  for (std::uint32_t seq = 11; seq <= 11 + 600; ++seq) {
    f.data(seq, filled(1812, 9));
    if (seq % 100 == 0) f.sim.run_for(1ms);
  }
  f.sim.run_for(5ms);
  ASSERT_LE(f.stream->held_bytes(), 1024u * 1024u);
  // Large gap fillers: the lowest goes through and lets the rest drain; the others wait once the
  // client socket is full.
  for (std::uint32_t seq = 1; seq <= 9; ++seq) f.data(seq, filled(60'000, 3));
  f.sim.run_for(5ms);
  EXPECT_LE(f.stream->held_bytes(), 1024u * 1024u + 60'000u);
  EXPECT_FALSE(f.stream->missing().empty());  // some wait until the client reads
}

TEST(ActiveStreamBounds, AClosedClientIsAcknowledgedAndHoldsNothing) {
  StreamFixture f;
  f.client->reset();  // the client is gone: nothing more goes to it
  f.sim.run_for(5ms);
  f.take_sent();
  for (std::uint32_t seq = 1; seq <= 400; ++seq) f.data(seq, filled(1812, 1));
  f.sim.run_for(300ms);
  EXPECT_EQ(f.stream->held_bytes(), 0u);
  auto out = f.take_sent();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().packet.ack_through, 400u);
}

TEST(ActiveStreamConstruction, InitialDataAndTheSynReply) {
  {
    SCOPED_TRACE("inbound: the SYN is answered, its payload goes to the client first");
    StreamFixture f(StreamKind{StreamKind::Inbound{{'h', 'i'}}});
    auto out = f.take_sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].packet.to_string(), "flags = [SYN, SIG, FROM_INCLUDED]");
    EXPECT_EQ(out[0].packet.send_stream_id, StreamFixture::kRemoteId);
    EXPECT_NE(out[0].packet.recv_stream_id, 0u);
    EXPECT_EQ(out[0].packet.recv_stream_id, f.stream->send_stream_id());
    EXPECT_TRUE(verify_signature(out[0].bytes, out[0].packet));
    EXPECT_EQ(f.stream->num_unacked(), 0u);
    f.sim.run_for(5ms);
    EXPECT_EQ(f.client_read(), "hi");
    // A repeated SYN is answered each time.
    CaptureLogs logs;
    for (int i = 0; i < 2; ++i) {
      auto syn = f.from_remote(0);
      syn.with_synchronize().with_from_included(f.remote).with_signature();
      f.deliver(syn.build_and_sign(f.remote_key));
    }
    f.sim.run_for(5ms);
    EXPECT_EQ(f.take_sent().size(), 2u);
    EXPECT_EQ(logs.count("received `SYN` to an active session"), 1u);  // rate-limited
  }
  {
    SCOPED_TRACE("pending inbound: preamble then the joined payloads");
    StreamFixture f(StreamKind{StreamKind::InboundPending{{Bytes(10, 'a'), Bytes(), Bytes(5, 'b')}, 77, 3}},
                    Bytes{'O', 'K', '\n'});
    EXPECT_TRUE(f.take_sent().empty());
    f.sim.run_for(5ms);
    EXPECT_EQ(f.client_read(), "OK\naaaaaaaaaabbbbb");
    f.data(4, {'c'});
    f.sim.run_for(5ms);
    EXPECT_EQ(f.client_read(), "c");
  }
}

TEST(ActiveStreamBadInput, RefusedPacketsAreLoggedAndTheStreamGoesOn) {
  StreamFixture f;
  Bytes unsupported(391, 0);
  unsupported[384] = 5;
  unsupported[386] = 4;
  unsupported[388] = 3;
  const auto header = [](std::uint8_t nacks, std::uint16_t flags, std::uint16_t options) {
    Bytes b(17, 0);
    b[16] = nacks;
    if (nacks == 0) {
      b.push_back(0);
      b.push_back(static_cast<std::uint8_t>(flags >> 8));
      b.push_back(static_cast<std::uint8_t>(flags));
      b.push_back(static_cast<std::uint8_t>(options >> 8));
      b.push_back(static_cast<std::uint8_t>(options));
    }
    return b;
  };
  std::vector<Bytes> bad = {Bytes(16, 0), Bytes(21, 0)};
  auto three_nacks = header(3, 0, 0);
  three_nacks.resize(17 + 8, 0);
  bad.push_back(three_nacks);
  bad.push_back(header(0, 0, 10));
  auto offline = header(0, Flags::kOfflineSignature, 100);
  offline.resize(offline.size() + 100, 0);
  bad.push_back(offline);
  auto short_signature = header(0, Flags::kFromIncluded | Flags::kSignatureIncluded, 391 + 63);
  short_signature.insert(short_signature.end(), f.remote.serialized_bytes().begin(), f.remote.serialized_bytes().end());
  short_signature.resize(short_signature.size() + 63, 0);
  bad.push_back(short_signature);
  auto unsupported_from = header(0, Flags::kFromIncluded, 391);
  unsupported_from.insert(unsupported_from.end(), unsupported.begin(), unsupported.end());
  bad.push_back(unsupported_from);

  CaptureLogs logs;
  for (auto& b : bad) {
    f.deliver(b);
    f.sim.run_for(11s);  // past the rate limit, so every one is logged
  }
  EXPECT_EQ(logs.count("failed to handle packet"), bad.size());
  EXPECT_FALSE(f.done());
  f.data(1, {'o', 'k'});
  f.sim.run_for(5ms);
  EXPECT_EQ(f.client_read(), "ok");
}

}  // namespace
}  // namespace korvalen_core::sam::protocol::streaming
