// The outbound session on the production runtime, over UDP on 127.0.0.1, against the test
// responder on a socket of its own; then a 3,000-byte message crosses in three Data packets.

#include <deque>
#include <memory>

#include <gtest/gtest.h>

#include "korvalen-core/transport/ssu2/session/pending/outbound.hpp"
#include "korvalen-core/transport/ssu2/tests/fixtures.hpp"
#include "korvalen-core/transport/ssu2/tests/forwarded.hpp"
#include "korvalen-core/transport/ssu2/tests/test_bytes.hpp"
#include "korvalen-core/transport/ssu2/tests/test_responder.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"
#include "korvalen-runtime/runtime/executor.hpp"
#include "korvalen-base/task/async.hpp"

namespace korvalen_core::transport::ssu2 {
namespace {

using R = korvalen_runtime::runtime::AsyncRuntime;
using korvalen_base::net::SocketAddr;
using korvalen_base::task::Context;
using korvalen_base::task::Poll;
using Session = OutboundSsu2Session<R>;

// The 3,000-byte payload splits into 1,200, 1,200 and 600 bytes, the sizes named in the expected
// blocks of the test. A chunk plus its packet overhead must also fit the 2,048-byte receive
// buffer.
constexpr std::size_t kChunk = 1200;

// An empty failure together with a set context means the handshake went through. Both vectors grow
// in the order Bob's socket delivers, so comparing them checks order as well as content.
struct Outcome {
  std::string failure;
  std::optional<Ssu2SessionContext> context;
  std::vector<std::string> received_blocks;
  std::vector<std::uint8_t> reassembled;
};

// Both ends in one task: Alice's socket feeds the session, Bob's socket the responder; once
// the handshake completes Alice sends the fragments and Bob puts them together.
struct Loopback {
  using Output = Outcome;

  R::UdpSocket alice_sock;
  R::UdpSocket bob_sock;
  SocketAddr bob_addr;
  std::optional<OutboundSsu2SessionArgs> args;
  korvalen_base::task::Receiver<Ssu2Packet> out_rx;
  korvalen_base::task::Sender<Ssu2Packet> inbox_tx;
  testing::TestResponder* responder;
  const i2np::Message* message;

  std::optional<Session> session;
  // Each side has one slot for a datagram its socket has not taken yet. While bob_pending is full,
  // Bob's socket is not read, so an answer is not overwritten before it leaves.
  std::optional<Ssu2Packet> alice_pending;
  std::optional<Ssu2Packet> bob_pending;
  std::deque<std::vector<std::uint8_t>> data_queue;
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(2048);
  Outcome outcome;
  bool last_seen = false;

  // Repeats passes over the sockets, the channel and the session until one pass moves nothing, and
  // then returns Pending. Stopping after a single pass could strand work: a datagram put in the
  // inbox now may make the session queue a packet that the next pass has to send.
  Poll<Outcome> poll(Context& cx) {
    if (!session) session.emplace(Session::create(std::move(*args)));
    for (bool progress = true; progress;) {
      progress = false;
      if (!alice_pending) {
        auto next = out_rx.poll_recv(cx);
        if (next.is_ready() && *next) alice_pending = std::move(**next);
        // Packets from the session go first; a queued fragment gets the slot when the channel had
        // nothing to offer.
        if (!alice_pending && !data_queue.empty()) {
          alice_pending = Ssu2Packet{std::move(data_queue.front()), bob_addr};
          data_queue.pop_front();
        }
      }
      if (alice_pending) {
        auto sent = alice_sock.poll_send_to(cx, alice_pending->pkt, alice_pending->address);
        // A pending send keeps the datagram in its slot for the next poll. A ready one frees the
        // slot, and the result inside is not examined.
        if (sent.is_ready()) {
          alice_pending.reset();
          progress = true;
        }
      }
      if (auto got = alice_sock.poll_recv_from(cx, buf); got.is_ready() && *got) {
        // Bob's receive below reuses buf, so the bytes are copied out here, cut to the received
        // length.
        std::vector<std::uint8_t> d(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>((*got)->first));
        (void)inbox_tx.try_send(Ssu2Packet{
            testing::forwarded(std::move(d), args->local_intro_key, responder->bob_intro_key(), args->src_id),
            (*got)->second});
        progress = true;
      }
      if (!bob_pending) {
        if (auto got = bob_sock.poll_recv_from(cx, buf); got.is_ready() && *got) {
          std::vector<std::uint8_t> d(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>((*got)->first));
          on_bob_datagram(std::move(d), (*got)->second);
          progress = true;
        }
      }
      if (bob_pending) {
        auto sent = bob_sock.poll_send_to(cx, bob_pending->pkt, bob_pending->address);
        if (sent.is_ready()) {
          bob_pending.reset();
          progress = true;
        }
      }
      // The session is polled until it yields its final status and not again after that. Its turn
      // comes after Alice's receive, so a datagram that arrived in this pass is already in its
      // inbox.
      if (!outcome.context) {
        auto status = session->poll(cx);
        if (status.is_ready()) {
          auto done = status.take();
          auto* established = done.get<PendingSsu2SessionStatus::NewOutboundSession>();
          if (established == nullptr) {
            outcome.failure = "handshake did not complete: " + responder->last_error();
            return std::move(outcome);
          }
          // The context has to be stored before the next call, because queue_fragments reads its
          // ids and keys from the outcome.
          outcome.context = std::move(established->context);
          queue_fragments();
          progress = true;
        }
      }
      if (last_seen) return std::move(outcome);
    }
    return korvalen_base::task::Pending;
  }

  // Once the responder is complete, a datagram is first tried as a Data packet. One that does not
  // open falls through to the responder, which may still have an answer for it.
  void on_bob_datagram(std::vector<std::uint8_t> d, SocketAddr from) {
    if (responder->complete()) {
      // Opening works on a copy, so the responder gets the datagram unchanged if the attempt
      // fails.
      auto copy = d;
      auto opened = open_data_packet(copy, responder->bob_intro_key(), responder->keys().ab);
      if (opened) {
        auto blocks = Block::parse_multiple(opened->payload);
        if (!blocks) return;
        for (const auto& b : *blocks) {
          outcome.received_blocks.push_back(b.debug());
          if (const auto* first = b.get<Block::FirstFragment>()) {
            outcome.reassembled.insert(outcome.reassembled.end(), first->fragment.begin(), first->fragment.end());
          }
          if (const auto* follow = b.get<Block::FollowOnFragment>()) {
            // Fragments are appended as they arrive, without sorting by number, and the one marked
            // last ends the run. The result is right when they arrive complete and in order, and
            // the payload comparison in the test would show otherwise.
            outcome.reassembled.insert(outcome.reassembled.end(), follow->fragment.begin(), follow->fragment.end());
            last_seen = last_seen || follow->last;
          }
        }
        return;
      }
    }
    if (auto answer = responder->on_datagram(std::move(d))) bob_pending = Ssu2Packet{std::move(*answer), from};
  }

  // One FirstFragment and FollowOnFragments of at most 1,200 bytes each, numbered upwards.
  void queue_fragments() {
    const auto& c = *outcome.context;
    // Alice's sending keys; Bob opens these packets with his ab keys, so the two pairs must be
    // equal.
    const DataKeys send{c.send_k_data, c.send_k_header_2};
    const auto& body = message->payload;
    const auto expiration =
        static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(message->expiration).count());
    // Packet numbers and fragment numbers are separate counters, though both run 0, 1, 2 here
    // because each packet carries one fragment.
    std::uint32_t pkt_num = 0;
    // For 3,000 bytes the offsets are 0, 1200 and 2400; the third chunk has 600 bytes, and 2400 +
    // 600 equals the body size, so it is marked last. The first fragment is given no such mark, so
    // the body must exceed 1,200 bytes for the receiving side to see an end.
    for (std::size_t offset = 0, number = 0; offset < body.size(); offset += kChunk, ++number) {
      const auto chunk = std::span(body).subspan(offset, std::min(kChunk, body.size() - offset));
      DataMessageBuilder builder;
      builder.with_dst_id(c.dst_id).with_pkt_num(pkt_num++).with_intro_key(c.intro_key).with_keys(send);
      if (number == 0) {
        builder.with_first_fragment(message->message_type, message->message_id, expiration, chunk);
      } else {
        builder.with_follow_on_fragment(message->message_id, static_cast<std::uint8_t>(number),
                                        offset + chunk.size() == body.size(), chunk);
      }
      data_queue.push_back(builder.build());
    }
  }
};

TEST(Ssu2Loopback, HandshakeCompletesAndAFragmentedMessageCrosses) {
  korvalen_runtime::runtime::Executor executor(2);
  const auto alice = testing::make_router(21);
  const auto bob = testing::make_router(22);
  const i2np::Message message{i2np::MessageType::Data, 0x5eed, std::chrono::seconds(1'800'000'000),
                              testing::pattern_bytes(3000, 0x17)};

  // Port 0 lets the system pick free ports. The real ones are read back after binding, and the
  // responder and session arguments are built from those.
  const SocketAddr loopback(korvalen_base::net::IpAddr::loopback_v4(), 0);
  auto alice_sock = executor.block_on(R::UdpSocket::bind(loopback));
  auto bob_sock = executor.block_on(R::UdpSocket::bind(loopback));
  ASSERT_TRUE(alice_sock && *alice_sock && bob_sock && *bob_sock);
  const auto alice_addr = *(*alice_sock)->local_address();
  const auto bob_addr = *(*bob_sock)->local_address();
  testing::TestResponder responder(bob, alice_addr, testing::default_responder_inputs(4));
  // The channel ends are crossed: the session gets the sender of out and the receiver of in, and
  // Loopback holds the opposite two.
  auto out = korvalen_base::task::channel<Ssu2Packet>(64);
  auto in = korvalen_base::task::channel<Ssu2Packet>(256);
  OutboundSsu2SessionArgs args{primitives::RouterId::from(bob.info.identity.hash()), bob_addr, 0x11, 0x22,
                               initial_noise_state(bob.static_key.public_key()), alice.static_key,
                               bob.static_key.public_key(), bob.intro_key, alice.intro_key, alice.bytes, 2,
                               std::move(out.first), std::move(in.second)};
  // The responder and the message are passed as pointers to locals, which outlive this blocking
  // call.
  auto outcome = executor.block_on(Loopback{std::move(**alice_sock), std::move(**bob_sock), bob_addr, std::move(args),
                                            std::move(out.second), std::move(in.first), &responder, &message,
                                            {}, {}, {}, {}, std::vector<std::uint8_t>(2048), {}, false});
  if (outcome && outcome->failure.empty() && outcome->context) {
    const auto& c = *outcome->context;
    // What Alice sends with must be what Bob receives with, hence send against ab and recv against
    // ba.
    if (!(c.send_k_data == responder.keys().ab.cipher_key && c.send_k_header_2 == responder.keys().ab.header_key &&
          c.recv_k_data == responder.keys().ba.cipher_key && c.recv_k_header_2 == responder.keys().ba.header_key)) {
      outcome->failure = "the two sides hold different data keys";
    }
  }
  // Shutdown comes before the assertions because a failing ASSERT returns from the test at once.
  executor.shutdown();
  ASSERT_TRUE(outcome);
  ASSERT_EQ(outcome->failure, "");
  EXPECT_EQ(outcome->reassembled, message.payload);
  const std::vector<std::string> expected{
      "Block::FirstFragment { message_type: Data, message_id: 24301, expiration: 1800000000, fragment_len: 1200 }",
      "Block::FollowOnFragment { last: false, message_id: 24301, fragment_num: 1, fragment_len: 1200 }",
      "Block::FollowOnFragment { last: true, message_id: 24301, fragment_num: 2, fragment_len: 600 }"};
  // Whole-list equality also rejects extra, repeated or reordered blocks. The id 24301 is 0x5eed
  // in decimal.
  EXPECT_EQ(outcome->received_blocks, expected);
}

}  // namespace
}  // namespace korvalen_core::transport::ssu2
