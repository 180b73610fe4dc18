// The inbound session on the simulated runtime against our own initiator's state machine, with
// the test standing between them: it sees every datagram the session sends at the virtual time
// it leaves, and delivers, drops, repeats or alters what the initiator sends.

#include <memory>

#include <gtest/gtest.h>

#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/transport/ssu2/message/data_packet.hpp"
#include "korvalen-core/transport/ssu2/session/pending/inbound.hpp"
#include "korvalen-core/transport/ssu2/tests/fixtures.hpp"
#include "korvalen-core/transport/ssu2/tests/forwarded.hpp"
#include "korvalen-core/transport/ssu2/tests/test_bytes.hpp"
#include "korvalen-base/log/capture.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace korvalen_core::transport::ssu2 {
namespace {

using namespace std::chrono_literals;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::Simulation;
using korvalen_base::task::Duration;
using Session = InboundSsu2Session<SimRuntime>;
using Status = PendingSsu2SessionStatus;

const auto kAliceAddress = *korvalen_base::net::SocketAddr::parse("10.0.0.1:4001");
constexpr std::uint64_t kBobId = 0xb0b;     // the TokenRequest's destination id: Bob's id
constexpr std::uint64_t kAliceId = 0xa11ce;  // its source id
// Alice's state machine gets this fixed value at every step; it does not advance with the virtual
// clock.
constexpr std::uint32_t kNow = 1'700'000'000;

// One datagram from Bob's session, with the virtual time since the simulation began.
struct Sent {
  Duration at;
  std::vector<std::uint8_t> pkt;
};

// The token of a Retry, read as the initiator reads it.
std::uint64_t token_of(std::vector<std::uint8_t> retry, const std::array<std::uint8_t, 32>& intro_key) {
  auto reader = HeaderReader::create(retry, intro_key);
  (void)reader->dst_id();
  auto kind = reader->parse(intro_key);
  return kind->get<HeaderKind::Retry>()->token;
}

// Alice's side: our initiator's state machine with fixed inputs.
OutboundHandshake make_alice(const testing::TestRouter& alice, const testing::TestRouter& bob, std::uint8_t net_id = 2,
                             std::optional<crypto::StaticPrivateKey> static_key = std::nullopt) {
  // Fixed entropy makes Alice's datagrams the same in each run.
  PacketEntropy token_request{0x11, kNow, std::vector<std::uint8_t>(20, 7)};
  SessionRequestEntropy request{crypto::EphemeralPrivateKey(testing::key_of(40)), 0x22,
                                std::vector<std::uint8_t>(9, 1)};
  // static_key replaces only the key Alice uses in the handshake; alice.bytes still publishes the
  // router's own. Both sides start from a noise state derived from Bob's public key, as start()
  // does for the session.
  return OutboundHandshake(
      OutboundHandshakeParams{bob.info.identity.id(), kBobId, kAliceId, initial_noise_state(bob.static_key.public_key()),
                              static_key.value_or(alice.static_key), bob.static_key.public_key(), bob.intro_key,
                              alice.intro_key, alice.bytes, net_id},
      token_request, std::move(request));
}

// Runs the session as a simulated task. The first poll creates it, later polls forward to it, and
// the outcome goes into one of two shared slots that the test watches: creation_error if create
// failed, status once the session has ended.
struct Driver {
  using Output = korvalen_base::task::Unit;
  // Moved out by the first poll, so it is good for one creation.
  std::optional<InboundSsu2SessionArgs> args;
  // Declared before session and therefore destroyed after it, so the bytes outlive the session
  // that was created from them.
  std::vector<std::uint8_t> token_request;
  std::optional<Session> session;
  std::shared_ptr<std::optional<Status>> status;
  std::shared_ptr<std::optional<Error>> creation_error;
  // The limits the socket shares with its handshakes; one of the session's own if none.
  std::shared_ptr<SharedTypeLog<SimRuntime>> shared_log = nullptr;

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    // Creation is attempted once: a failure finishes the task, and a success leaves session set.
    if (!session) {
      // start() leaves this field empty in the arguments; it is filled here from the driver's own
      // buffer.
      args->token_request = token_request;
      auto created = Session::create(std::move(*args), shared_log);
      if (!created) {
        *creation_error = created.error();
        return Output{};
      }
      session.emplace(std::move(*created));
    }
    auto polled = session->poll(cx);
    if (polled.is_pending()) return korvalen_base::task::Pending;
    *status = polled.take();
    return Output{};
  }
};

// Holds both ends of the link. A test calls start(), then alternates next(), which runs the clock
// until Bob sends, with deliver(), which queues Alice's reply. Virtual time moves only while the
// simulation is run, so between those calls the session stands still.
class InboundSim : public ::testing::Test {
 protected:
  // Starts Bob's session with Alice's TokenRequest, unmasked as the socket leaves it.
  void start(std::vector<std::uint8_t> token_request) {
    // Does the socket's part: the id is unmasked, the header parsed with Bob's intro key, and the
    // same buffer, now with its header in clear, goes on to the session.
    auto reader = HeaderReader::create(token_request, bob_.intro_key);
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->dst_id(), kBobId);
    auto kind = reader->parse(bob_.intro_key);
    ASSERT_TRUE(kind);
    const auto* request = kind->get<HeaderKind::TokenRequest>();
    ASSERT_NE(request, nullptr);
    auto [out_tx, out_rx] = korvalen_base::task::channel<Ssu2Packet>(64);
    auto [in_tx, in_rx] = korvalen_base::task::channel<Ssu2Packet>(256);
    // Starting again replaces both channel ends, so a test can run several handshakes one after
    // the other.
    out_rx_.emplace(std::move(out_rx));
    inbox_.emplace(std::move(in_tx));
    // The driver shares the slots that status_ and shared_log_ point to at this moment, so a test
    // that wants fresh ones must replace them before calling start().
    sim_.spawn(Driver{InboundSsu2SessionArgs{kAliceAddress, kBobId, request->src_id, {}, request->pkt_num,
                                             std::move(out_tx), std::move(in_rx), bob_.intro_key, bob_.static_key,
                                             initial_noise_state(bob_.static_key.public_key()), 2},
                      std::move(token_request), std::nullopt, status_, creation_error_, shared_log_});
  }
  void start() { start(alice_.take_token_request()); }

  // Returns the next datagram from Bob, or nothing once the session has ended, its creation has
  // failed or the limit has passed. Tests use the empty result to stop the clock exactly when a
  // session times out.
  std::optional<Sent> next(Duration limit = 60s) {
    std::optional<Sent> got;
    sim_.run_until(
        [&] {
          // The queue is looked at before the end conditions, so a datagram sent just before the
          // session ended is still returned.
          auto item = out_rx_->try_recv();
          if (item) got = Sent{sim_.elapsed(), std::move(item->pkt)};
          return got.has_value() || status_->has_value() || creation_error_->has_value();
        },
        limit);
    return got;
  }

  // As the socket forwards it: bytes 0-7 unmasked with Bob's intro key.
  void deliver(std::vector<std::uint8_t> pkt) {
    // A datagram too short for the reader is passed on unchanged.
    if (auto reader = HeaderReader::create(pkt, bob_.intro_key)) (void)reader->dst_id();
    EXPECT_FALSE(inbox_->try_send(Ssu2Packet{std::move(pkt), kAliceAddress}));
  }

  // Alice's answer to one of Bob's datagrams.
  std::vector<std::uint8_t> alice_answers(std::vector<std::uint8_t> pkt) {
    pkt = testing::forwarded(std::move(pkt), alice_router_.intro_key, bob_.intro_key, kAliceId);
    // Each call advances Alice's state, so Bob's datagrams have to be fed to her in order, the
    // Retry before the SessionCreated.
    auto step = alice_.on_packet(pkt, kNow);
    EXPECT_TRUE(step) << step.error().debug();
    auto* send = std::get_if<OutboundHandshake::Send>(&*step);
    EXPECT_NE(send, nullptr);
    // If Alice's step is not a send, the expectation above fails and the caller gets an empty
    // packet.
    return send != nullptr ? send->packet : std::vector<std::uint8_t>();
  }

  // Runs the session to its end and discards whatever it sends on the way. The limit starts afresh
  // after each datagram, so it bounds the silence between them, not the total time.
  const Status& finish(Duration limit = 60s) {
    while (!status_->has_value()) {
      // An empty result without a status means that the limit passed or creation failed; waiting
      // longer would not help.
      if (!next(limit) && !status_->has_value()) break;
    }
    EXPECT_TRUE(status_->has_value());
    return **status_;
  }

  Simulation sim_{11};
  testing::TestRouter alice_router_ = testing::make_router(1);
  testing::TestRouter bob_ = testing::make_router(2);
  // Built from the two routers, so it has to be declared after them.
  OutboundHandshake alice_ = make_alice(alice_router_, bob_);
  std::shared_ptr<std::optional<Status>> status_ = std::make_shared<std::optional<Status>>();
  std::shared_ptr<std::optional<Error>> creation_error_ = std::make_shared<std::optional<Error>>();
  std::optional<korvalen_base::task::Receiver<Ssu2Packet>> out_rx_;
  std::optional<korvalen_base::task::Sender<Ssu2Packet>> inbox_;
  // Stays null unless a test sets it before start().
  std::shared_ptr<SharedTypeLog<SimRuntime>> shared_log_;
};

// Handshakes whose SessionConfirmed carries a router info that does not verify: what the
// handshake and the parsers below it log goes out once per interval across all of them, as the
// socket's handshakes share their limits, and the next line carries the count held back.
TEST_F(InboundSim, BadRouterInfosInSessionConfirmedAreLoggedOncePerIntervalAcrossHandshakes) {
  korvalen_base::log::CaptureLogs logs;
  shared_log_ = SharedTypeLog<SimRuntime>::create();
  auto tampered = alice_router_;
  // Flipping one bit keeps the length but breaks the signature, so the fault shows only when Bob
  // reads the SessionConfirmed.
  tampered.bytes.back() ^= 1;
  const char* const lines[] = {"invalid signature for router info", "malformed router info",
                               "failed to parse message blocks of `SessionConfirmed`"};
  const auto handshake = [&] {
    // Each round needs a new Alice, whose state machine serves one handshake, and a new status
    // slot. With the old slot still filled, next() could stop at once and finish() would report
    // the previous round.
    alice_ = make_alice(tampered, bob_);
    status_ = std::make_shared<std::optional<Status>>();
    start();
    auto retry = next();
    ASSERT_TRUE(retry);
    deliver(alice_answers(retry->pkt));
    auto created = next();
    ASSERT_TRUE(created);
    deliver(alice_answers(created->pkt));
    const auto& status = finish();
    EXPECT_NE(status.get<Status::SessionTerminated>(), nullptr);
  };
  constexpr int kHandshakes = 20;
  for (int i = 0; i < kHandshakes; ++i) handshake();
  for (const char* line : lines) EXPECT_EQ(logs.count(line), 1u) << line;
  // The first handshake logs each of the three lines and the other 19 are held back: 3 x 19 = 57.
  EXPECT_EQ(shared_log_->suppressed_lines(), 3u * (kHandshakes - 1));

  // Must exceed the limiter's interval, so that the next handshake may log again.
  sim_.run_for(11s);
  logs.clear();
  handshake();
  for (const char* line : lines) {
    ASSERT_EQ(logs.count(line), 1u) << line;
    // The count is kept per line, so each reports 19 and not the total of 57.
    EXPECT_EQ(logs.find(line)->field("suppressed"), std::to_string(kHandshakes - 1)) << line;
  }
}

// A lost first Data packet and a resent SessionCreated: the handshake still completes on both
// sides with the same keys, Bob receiving with ab and sending with ba.
TEST_F(InboundSim, CompletesWithOurInitiatorAndHandsOverTheDataPhase) {
  start();
  auto retry = next();
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->at, 0s);
  const auto request = alice_answers(retry->pkt);
  deliver(request);
  auto created = next();
  ASSERT_TRUE(created);
  // Nothing was delivered, so the clock runs on to the first resend, one second after
  // SessionCreated.
  auto resent = next();  // Alice's SessionConfirmed is late
  ASSERT_TRUE(resent);
  EXPECT_EQ(resent->at, 1s);
  EXPECT_EQ(resent->pkt, created->pkt);
  // Alice answers the first copy only. Since the resent one is identical, Bob cannot tell which
  // she received.
  const auto confirmed = alice_answers(created->pkt);
  deliver(confirmed);
  const auto& status = finish();
  const auto* done = status.get<Status::NewInboundSession>();
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->target, kAliceAddress);
  const auto& context = done->context;
  EXPECT_EQ(context.dst_id, kAliceId);
  EXPECT_EQ(context.address, kAliceAddress);
  EXPECT_EQ(context.intro_key, alice_router_.intro_key);
  EXPECT_EQ(context.router_id, alice_router_.info.identity.id());
  ASSERT_TRUE(context.session_confirmed_digest);
  // The digest covers the datagram as the session got it, with bytes 0-7 already unmasked. Hashing
  // the bytes Alice sent would give another value, so the same unmasking is repeated here.
  auto as_delivered = confirmed;
  (void)HeaderReader::create(as_delivered, bob_.intro_key)->dst_id();
  EXPECT_EQ(*context.session_confirmed_digest, crypto::sha256(as_delivered));

  // The first Data packet comes with the final status instead of through the outgoing channel, so
  // it is handed to Alice from there.
  auto first_data = testing::forwarded(done->pkt, alice_router_.intro_key, bob_.intro_key, kAliceId);
  auto step = alice_.on_packet(first_data, kNow);
  ASSERT_TRUE(step);
  auto* complete = std::get_if<OutboundHandshake::Complete>(&*step);
  ASSERT_NE(complete, nullptr);
  EXPECT_EQ(complete->first_pkt.pkt_num, 0u);
  EXPECT_EQ(context.recv_k_data, complete->keys.ab.cipher_key);
  EXPECT_EQ(context.recv_k_header_2, complete->keys.ab.header_key);
  EXPECT_EQ(context.send_k_data, complete->keys.ba.cipher_key);
  EXPECT_EQ(context.send_k_header_2, complete->keys.ba.header_key);
  auto blocks = Block::parse_multiple(complete->first_pkt.payload);
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 1u);
  const Block& first_block = blocks->front();
  const auto* ack_block = first_block.get<Block::Ack>();
  ASSERT_NE(ack_block, nullptr);
  // Acknowledged through 0 with no further ones below it: packet 0 alone.
  EXPECT_EQ(ack_block->ack_through, 0u);
  EXPECT_EQ(ack_block->num_acks, 0u);
}

TEST_F(InboundSim, SilenceAfterTheTokenRequestTimesOutAt15sWithoutResend) {
  start();
  ASSERT_TRUE(next());
  // The wait ends with the session and not at its own 60 s limit, so elapsed() below is the moment
  // of the time-out.
  EXPECT_FALSE(next());
  EXPECT_EQ(sim_.elapsed(), 15s);
  const auto* timeout = status_->value().get<Status::Timeout>();
  ASSERT_NE(timeout, nullptr);
  EXPECT_EQ(timeout->connection_id, kBobId);
  EXPECT_FALSE(timeout->router_id);
}

// SessionCreated resent at 1, 3 and 7 s, byte for byte, past a stray datagram; time-out at 12 s.
TEST_F(InboundSim, SessionCreatedIsResentAt137AndTimesOutAt12) {
  start();
  auto retry = next();
  // The delay shows that the resend timers count from SessionCreated and not from the start of the
  // session.
  sim_.run_for(2s);
  deliver(alice_answers(retry->pkt));
  auto created = next();
  ASSERT_TRUE(created);
  EXPECT_EQ(created->at, 2s);
  // A datagram that does not parse must neither end the handshake nor shift the resend times.
  deliver(testing::pattern_bytes(90, 4));
  // SessionCreated left at 2 s, so the resends after 1, 3 and 7 s fall at 3, 5 and 9 s, and the
  // time-out after 12 s at 14 s.
  for (auto at : {3s, 5s, 9s}) {
    auto resend = next();
    ASSERT_TRUE(resend);
    EXPECT_EQ(resend->at, at);
    EXPECT_EQ(resend->pkt, created->pkt);
  }
  EXPECT_FALSE(next());
  EXPECT_EQ(sim_.elapsed(), 14s);
  EXPECT_NE(status_->value().get<Status::Timeout>(), nullptr);
}

// A duplicated or resent TokenRequest gets a Retry with the same token, so the SessionRequest
// built from either Retry is accepted.
TEST_F(InboundSim, RepeatedTokenRequestsAreAnsweredWithTheSameToken) {
  // Kept in a variable because the same bytes are sent three times: once to start the session and
  // twice as repeats.
  const auto token_request = alice_.take_token_request();
  start(token_request);
  auto first = next();
  ASSERT_TRUE(first);
  deliver(token_request);
  deliver(token_request);
  auto second = next();
  auto third = next();
  ASSERT_TRUE(second && third);
  EXPECT_EQ(token_of(second->pkt, bob_.intro_key), token_of(first->pkt, bob_.intro_key));
  EXPECT_EQ(token_of(third->pkt, bob_.intro_key), token_of(first->pkt, bob_.intro_key));
  // Until the token comes back the sender's address is unproven, so the answer is held to three
  // times the size of the request.
  EXPECT_LE(second->pkt.size(), 3 * token_request.size());
  deliver(alice_answers(first->pkt));  // Alice keeps the first Retry she reads
  auto created = next();
  ASSERT_TRUE(created);
  deliver(alice_answers(created->pkt));
  EXPECT_NE(finish().get<Status::NewInboundSession>(), nullptr);
}

TEST_F(InboundSim, AClosedInboxEndsWithSocketClosed) {
  start();
  ASSERT_TRUE(next());
  // Dropping the sender closes the channel; the session notices when finish() next runs it.
  inbox_.reset();
  EXPECT_NE(finish().get<Status::SocketClosed>(), nullptr);
}

TEST_F(InboundSim, TokenRequestThatDoesNotOpenCreatesNoSession) {
  auto token_request = alice_.take_token_request();
  // Byte 40 lies behind the 32-byte header, so start() still reads the header and only the
  // encrypted payload fails to open.
  token_request[40] ^= 1;
  start(token_request);
  // Creation happens in the task's first poll, so the simulation must run before the error can be
  // seen.
  sim_.run_for(1s);
  ASSERT_TRUE(creation_error_->has_value());
  EXPECT_EQ(**creation_error_, Error(error::Ssu2Error::Chacha{}));
  EXPECT_FALSE(out_rx_->try_recv());
}

// Each failure ends the handshake with SessionTerminated under Bob's id and no router id.
enum class Fault { OtherToken, OtherNetId, UnexpectedKind, PublishedKeyDiffers };
// A null log means that no line beyond the general one is checked.
struct FailureCase {
  const char* name;
  Fault fault;
  const char* log;  // besides "failed to handle packet"
};

class InboundFailure : public InboundSim, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(InboundFailure, EndsTheHandshake) {
  const auto& c = GetParam();
  // Must happen before start(), which takes the TokenRequest from alice_. Alice then proves
  // possession of one static key while her router info publishes another.
  if (c.fault == Fault::PublishedKeyDiffers) {
    alice_ = make_alice(alice_router_, bob_, 2, testing::make_router(9).static_key);
  }
  korvalen_base::log::CaptureLogs logs;
  start();
  auto retry = next();
  ASSERT_TRUE(retry);
  switch (c.fault) {
    case Fault::OtherToken:
      // The ids, address and intro key are right, so Alice accepts this Retry and returns its
      // token, one higher than the token Bob issued.
      deliver(alice_answers(RetryBuilder()
                                .with_dst_id(kAliceId)
                                .with_src_id(kBobId)
                                .with_token(token_of(retry->pkt, bob_.intro_key) + 1)
                                .with_address(kAliceAddress)
                                .with_intro_key(bob_.intro_key)
                                .build()));
      break;
    case Fault::OtherNetId:
      // A second Alice on network 3 sends a TokenRequest into a session that was set up for
      // network 2.
      deliver(make_alice(alice_router_, bob_, 3).take_token_request());
      break;
    case Fault::UnexpectedKind:
      deliver(retry->pkt);  // opens under Bob's intro key, but as a Retry
      break;
    // This fault needs the full exchange, because Alice's router info reaches Bob only in the
    // SessionConfirmed.
    case Fault::PublishedKeyDiffers: {
      deliver(alice_answers(retry->pkt));
      auto created = next();
      ASSERT_TRUE(created);
      deliver(alice_answers(created->pkt));
      break;
    }
  }
  const auto& status = finish();
  const auto* terminated = status.get<Status::SessionTerminated>();
  ASSERT_NE(terminated, nullptr) << c.name;
  EXPECT_EQ(terminated->connection_id, kBobId);
  // Holds for PublishedKeyDiffers as well, although that handshake got as far as Alice's router
  // info.
  EXPECT_FALSE(terminated->router_id);
  EXPECT_TRUE(logs.contains("failed to handle packet"));
  if (c.log != nullptr) {
    EXPECT_TRUE(logs.contains(c.log)) << c.name;
  }
}

// The case names become part of the test names, so they must be unique and, as GoogleTest
// requires, free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, InboundFailure,
                         ::testing::Values(FailureCase{"OtherToken", Fault::OtherToken, "token mismatch"},
                                           FailureCase{"OtherNetId", Fault::OtherNetId, nullptr},
                                           FailureCase{"UnexpectedKind", Fault::UnexpectedKind,
                                                       "unexpected message, expected `SessionRequest`"},
                                           FailureCase{"PublishedKeyDiffers", Fault::PublishedKeyDiffers, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvalen_core::transport::ssu2
