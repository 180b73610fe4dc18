// The SSU2 socket on simulated hosts: against raw UDP peers that send junk, replayed and altered
// handshake packets and floods of TokenRequests, and against a second socket for dials,
// rejections and handshakes that fail. What it answers, what it keeps and what it reports.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "korvalen-core/events/event_manager.hpp"
#include "korvalen-core/transport/ssu2/message/handshake.hpp"
#include "korvalen-core/transport/ssu2/session/pending/outbound_handshake.hpp"
#include "korvalen-core/transport/ssu2/socket/socket.hpp"
#include "korvalen-core/transport/ssu2/tests/fixtures.hpp"
#include "korvalen-core/transport/ssu2/tests/test_bytes.hpp"
#include "korvalen-base/log/capture.hpp"
#include "korvalen-base/metrics/recorder.hpp"
#include "korvalen-core/transport/testing/sim_ssu2.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace korvalen_core::transport::ssu2 {
namespace {

using namespace std::chrono_literals;
using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;
using korvalen_runtime::sim::Host;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::Simulation;
using korvalen_base::task::Async;
using korvalen_base::task::Context;
using korvalen_base::task::Duration;
using korvalen_base::task::Poll;
using korvalen_base::task::Unit;
using R = SimRuntime;
using Datagrams = std::vector<std::vector<std::uint8_t>>;

constexpr std::uint16_t kPort = 9000;

// One socket with the events it yielded, polled by a task of its host.
struct Box {
  std::optional<Ssu2Socket<R>> socket;
  std::vector<TransportEvent> events;
  bool ended = false;
};

struct DriveSocket {
  using Output = Unit;
  std::shared_ptr<Box> box;
  Poll<Unit> poll(Context& cx) {
    for (;;) {
      auto next = box->socket->poll_next(cx);
      if (next.is_pending()) return korvalen_base::task::Pending;
      if (!next->has_value()) {
        box->ended = true;
        return Unit{};
      }
      box->events.push_back(std::move(**next));
    }
  }
};

template <class F>
struct RunOnce {
  using Output = Unit;
  F f;
  Poll<Unit> poll(Context&) {
    f();
    return Unit{};
  }
};

// Sends the datagrams to `target` from a fresh socket of the calling host, then collects what
// comes back for `listen`.
Async<Datagrams> exchange(SocketAddr local, SocketAddr target, Datagrams datagrams, Duration listen) {
  auto bind = R::UdpSocket::bind(local);
  auto socket = co_await bind;
  if (!socket) throw std::runtime_error("bind failed");
  for (auto& d : datagrams) {
    auto send = korvalen_base::task::poll_fn([&](Context& cx) { return socket->poll_send_to(cx, d, target); });
    co_await send;
  }
  Datagrams replies;
  std::vector<std::uint8_t> buffer(4096);
  auto timer = R::timer(listen);
  auto collect = korvalen_base::task::poll_fn([&](Context& cx) -> Poll<Unit> {
    for (;;) {
      auto got = socket->poll_recv_from(cx, buffer);
      if (got.is_pending() || !got->has_value()) break;
      replies.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>((*got)->first));
    }
    if (timer.poll(cx).is_pending()) return korvalen_base::task::Pending;
    return Unit{};
  });
  co_await collect;
  co_return replies;
}

class SocketSim : public ::testing::Test {
 protected:
  struct Node {
    Host* host;
    testing::TestRouter router;
    std::shared_ptr<Box> box = std::make_shared<Box>();
    std::optional<profile::ProfileStorage<R>> storage;
    std::optional<events::EventManager<R>> events;
    std::shared_ptr<korvalen_base::metrics::Recorder> recorder = std::make_shared<korvalen_base::metrics::Recorder>();
  };

  Node& add_node(std::uint8_t last_octet, std::uint8_t seed, bool allow_local = true, Ssu2Limits limits = {}) {
    auto& host = sim_.add_host(IpAddr::v4(10, 0, 0, last_octet));
    auto node = std::make_unique<Node>(Node{&host, testing::make_router(seed, SocketAddr(host.ip(), kPort)),
                                            std::make_shared<Box>(), std::nullopt, std::nullopt,
                                            std::make_shared<korvalen_base::metrics::Recorder>()});
    auto socket = host.block_on([](SocketAddr at) -> Async<std::optional<R::UdpSocket>> {
      auto bind = R::UdpSocket::bind(at);
      co_return co_await bind;
    }(SocketAddr(host.ip(), kPort)));
    EXPECT_TRUE(socket && *socket);
    node->storage.emplace(profile::ProfileStorage<R>::create({}, {}));
    auto events = events::EventManager<R>::create(std::nullopt);
    node->events.emplace(std::move(events.manager));
    auto context = router_context::RouterContext<R>::create(
        *node->storage, node->router.info.identity.id(), node->router.bytes, node->router.static_key,
        node->router.signing_key, 2, events.handle, korvalen_base::metrics::MetricsHandle::for_recorder(node->recorder));
    node->box->socket.emplace(std::move(**socket), node->router.static_key, node->router.intro_key,
                              subsystem::SubsystemHandle(), context, allow_local, limits);
    host.spawn(DriveSocket{node->box});
    nodes_.push_back(std::move(node));
    return *nodes_.back();
  }

  template <class F>
  void on(Node& node, F f) {
    node.host->block_on(RunOnce<F>{std::move(f)});
  }

  Datagrams send_from(Host& host, SocketAddr target, Datagrams datagrams, Duration listen = 1s) {
    auto replies = host.block_on(exchange(SocketAddr(host.ip(), 7000), target, std::move(datagrams), listen));
    EXPECT_TRUE(replies);
    return replies ? *replies : Datagrams{};
  }

  SocketAddr address_of(const Node& node) const { return SocketAddr(node.host->ip(), kPort); }

  std::vector<std::uint8_t> token_request(const Node& to, std::uint64_t dst_id, std::uint64_t src_id) {
    PacketEntropy entropy{static_cast<std::uint32_t>(dst_id), 1'700'000'000, std::vector<std::uint8_t>(8, 1)};
    return build_token_request(dst_id, src_id, 2, to.router.intro_key, entropy);
  }

  Simulation sim_{3};
  std::vector<std::unique_ptr<Node>> nodes_;
};

// Junk of every length, SessionRequest-shaped and altered packets to unknown ids: no answer, no
// state, and the socket goes on.
TEST_F(SocketSim, JunkAndUnknownIdsGetNoAnswerAndLeaveNoState) {
  auto& bob = add_node(1, 2);
  auto& peer = sim_.add_host(IpAddr::v4(10, 0, 9, 1));
  Datagrams junk;
  for (std::size_t len : {0u, 1u, 23u, 24u, 31u, 32u, 63u, 64u, 80u, 1200u, 2047u, 2048u}) {
    junk.push_back(testing::pattern_bytes(len, static_cast<std::uint8_t>(len)));
  }
  // A real TokenRequest cut short, with a flipped bit, and a SessionRequest-shaped packet under
  // Bob's intro key to an id he does not know.
  auto request = token_request(bob, 0x51, 0x52);
  junk.push_back(std::vector<std::uint8_t>(request.begin(), request.begin() + 40));
  auto flipped = request;
  flipped[50] ^= 4;
  junk.push_back(flipped);
  auto session_request = SessionRequestBuilder()
                             .with_dst_id(0x99)
                             .with_src_id(0x98)
                             .with_token_bytes({1, 2, 3, 4, 5, 6, 7, 8})
                             .with_ephemeral_key(testing::make_router(7).static_key.public_key())
                             .build();
  session_request.encrypt_payload(testing::key_of(3), 0, testing::key_of(4));
  session_request.encrypt_header(bob.router.intro_key, bob.router.intro_key);
  junk.push_back(std::move(session_request).into_bytes());
  korvalen_base::log::CaptureLogs logs;
  const auto replies = send_from(peer, address_of(bob), junk);
  EXPECT_TRUE(replies.empty());
  EXPECT_EQ(bob.box->socket->num_sessions(), 0u);
  EXPECT_EQ(bob.box->socket->num_tasks(), 0u);
  EXPECT_FALSE(bob.box->ended);
  EXPECT_TRUE(bob.box->events.empty());
  EXPECT_LE(logs.count("unable to handle message"), 1u);
}

// The token of a Retry from `bob`.
std::uint64_t token_of(std::vector<std::uint8_t> retry, const testing::TestRouter& bob) {
  auto reader = HeaderReader::create(retry, bob.intro_key);
  if (!reader) return 0;
  (void)reader->dst_id();
  auto kind = reader->parse(bob.intro_key);
  const auto* parsed = kind ? kind->get<HeaderKind::Retry>() : nullptr;
  return parsed != nullptr ? parsed->token : 0;
}

// Every TokenRequest gets one Retry, no larger than the request, and leaves no state behind,
// however many come from one source; the same source gets the same token within a window, and
// another source another one.
TEST_F(SocketSim, TokenRequestsAreAnsweredWithoutStateAndNoLargerThanTheyCame) {
  auto& bob = add_node(1, 2, true, Ssu2Limits{.max_pending_inbound = 20, .max_pending_inbound_per_source = 8});
  std::vector<Host*> peers;
  for (std::uint8_t i = 0; i < 4; ++i) peers.push_back(&sim_.add_host(IpAddr::v4(10, 0, 9, static_cast<std::uint8_t>(i + 1))));
  std::vector<std::uint64_t> tokens;
  std::uint64_t id = 1000;
  for (Host* peer : peers) {
    Datagrams flood;
    for (int i = 0; i < 12; ++i) {
      flood.push_back(token_request(bob, id, id + 1));
      id += 2;
    }
    const auto replies = send_from(*peer, address_of(bob), flood, 100ms);
    EXPECT_EQ(replies.size(), flood.size());
    for (const auto& reply : replies) {
      EXPECT_LE(reply.size(), flood.front().size());
      tokens.push_back(token_of(reply, bob.router));
    }
  }
  ASSERT_EQ(tokens.size(), 48u);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    EXPECT_NE(tokens[i], 0u);
    EXPECT_EQ(tokens[i], tokens[i / 12 * 12]) << "one source, one window";
  }
  EXPECT_NE(tokens[0], tokens[12]);
  EXPECT_EQ(bob.box->socket->num_pending_inbound(), 0u);
  EXPECT_EQ(bob.box->socket->num_sessions(), 0u);
  EXPECT_EQ(bob.box->socket->num_tasks(), 0u);
  EXPECT_TRUE(bob.box->events.empty());
}

// An initiator that stops after its SessionRequest: TokenRequest, Retry, SessionRequest, and no
// SessionConfirmed. Bob answers its SessionRequest with SessionCreated when he admits it.
struct HalfInitiator {
  testing::TestRouter alice;
  OutboundHandshake handshake;

  HalfInitiator(const testing::TestRouter& bob, std::uint64_t dst_id, std::uint8_t seed)
      : alice(testing::make_router(seed)),
        handshake(OutboundHandshakeParams{primitives::RouterId::from(bob.info.identity.hash()), dst_id, dst_id + 1,
                                          initial_noise_state(bob.static_key.public_key()), alice.static_key,
                                          bob.static_key.public_key(), bob.intro_key, alice.intro_key, alice.bytes, 2},
                  PacketEntropy{static_cast<std::uint32_t>(dst_id), 1'700'000'000, std::vector<std::uint8_t>(20, 0x44)},
                  SessionRequestEntropy{crypto::EphemeralPrivateKey(testing::key_of(seed)),
                                        static_cast<std::uint32_t>(dst_id), std::vector<std::uint8_t>(8, 0x55)}) {}

  // The SessionRequest for Bob's Retry.
  std::vector<std::uint8_t> session_request(std::vector<std::uint8_t> retry) {
    auto reader = HeaderReader::create(retry, handshake.remote_intro_key());
    if (!reader) return {};
    (void)reader->dst_id();
    auto step = handshake.on_packet(retry, 1'700'000'000);
    const auto* send = step ? std::get_if<OutboundHandshake::Send>(&*step) : nullptr;
    return send != nullptr ? send->packet : std::vector<std::uint8_t>{};
  }
};

// Pending handshakes start only with a SessionRequest that presents our token; they are capped
// per source (the ones beyond are dropped unanswered) and in all (the oldest gives way to a
// newcomer), and they go when their SessionCreated resends end.
TEST_F(SocketSim, SessionRequestsStayWithinTheCapsPerSourceAndInAll) {
  auto& bob = add_node(1, 2, true, Ssu2Limits{.max_pending_inbound = 20, .max_pending_inbound_per_source = 8});
  korvalen_base::log::CaptureLogs logs;
  std::uint64_t id = 1000;
  std::uint8_t seed = 50;
  // Per source: 12 from one address, 8 admitted.
  const auto half_handshakes = [&](Host& peer, std::size_t count) {
    std::vector<HalfInitiator> initiators;
    Datagrams requests;
    for (std::size_t i = 0; i < count; ++i, id += 2) {
      initiators.emplace_back(bob.router, id, seed++);
      requests.push_back(initiators.back().handshake.take_token_request());
    }
    auto retries = send_from(peer, address_of(bob), requests, 100ms);
    EXPECT_EQ(retries.size(), count);
    // Retries come in the order of their requests.
    Datagrams session_requests;
    for (std::size_t i = 0; i < std::min(count, retries.size()); ++i) {
      session_requests.push_back(initiators[i].session_request(retries[i]));
      EXPECT_FALSE(session_requests.back().empty());
    }
    return send_from(peer, address_of(bob), session_requests, 100ms).size();  // the SessionCreated
  };
  auto& first = sim_.add_host(IpAddr::v4(10, 0, 9, 1));
  EXPECT_EQ(half_handshakes(first, 12), 8u);
  EXPECT_EQ(bob.box->socket->num_pending_inbound(), 8u);
  EXPECT_EQ(bob.box->socket->refused_session_requests(), 4u);
  EXPECT_EQ(logs.count("too many pending inbound ssu2 handshakes from one address, session request dropped"), 1u);

  // In all: 20; sixteen more from two other sources take the places of the four oldest first.
  for (std::uint8_t i = 2; i <= 3; ++i) {
    auto& peer = sim_.add_host(IpAddr::v4(10, 0, 9, i));
    EXPECT_EQ(half_handshakes(peer, 8), 8u);
  }
  EXPECT_EQ(bob.box->socket->num_pending_inbound(), 20u);
  EXPECT_EQ(bob.box->socket->evicted_handshakes(), 4u);
  EXPECT_EQ(bob.box->socket->refused_session_requests(), 4u);
  EXPECT_EQ(logs.count("too many pending inbound ssu2 handshakes, session request dropped"), 0u);
  sim_.run_for(100ms);
  EXPECT_EQ(bob.box->socket->num_sessions(), 20u);
  EXPECT_EQ(bob.box->socket->num_tasks(), 20u) << "the evicted ones ended";

  // A SessionRequest whose token was issued to another address starts nothing.
  auto& other = sim_.add_host(IpAddr::v4(10, 0, 9, 9));
  HalfInitiator stranger(bob.router, 7000, 99);
  auto retry = send_from(first, address_of(bob), {stranger.handshake.take_token_request()}, 100ms);
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_TRUE(send_from(other, address_of(bob), {stranger.session_request(retry[0])}, 100ms).empty());
  EXPECT_EQ(bob.box->socket->evicted_handshakes(), 4u);

  sim_.run_for(16s);
  EXPECT_EQ(bob.box->socket->num_pending_inbound(), 0u);
  EXPECT_EQ(bob.box->socket->num_sessions(), 0u);
  EXPECT_EQ(bob.box->socket->num_tasks(), 0u);
  EXPECT_TRUE(bob.box->events.empty());

  // Its token still good, a SessionRequest sent again once its handshake has gone starts none.
  auto& late = sim_.add_host(IpAddr::v4(10, 0, 9, 10));
  HalfInitiator again(bob.router, 8000, 98);
  retry = send_from(late, address_of(bob), {again.handshake.take_token_request()}, 100ms);
  ASSERT_EQ(retry.size(), 1u);
  const auto request = again.session_request(retry[0]);
  EXPECT_FALSE(send_from(late, address_of(bob), {request}, 100ms).empty());
  sim_.run_for(15500ms);
  EXPECT_TRUE(send_from(late, address_of(bob), {request}, 100ms).empty());
  EXPECT_EQ(bob.box->socket->num_tasks(), 0u);
}

// A handshake ends at its first datagram of a type we do not handle, so each new one could log
// a warning: TokenRequests, each followed by a PeerTest-typed datagram to its id, from many
// sources, log one "unsupported message type" line per interval across the socket and all its
// handshakes, and the handshakes go.
TEST_F(SocketSim, UnsupportedTypeWarningsAreLimitedAcrossHandshakes) {
  auto& bob = add_node(1, 2);
  const auto peer_test = [&](std::uint64_t dst_id) {
    std::vector<std::uint8_t> d(kShortHeaderLen + 40, 0x33);
    put_u64_le(d.data(), dst_id);
    put_u32_be(d.data() + 8, 1);
    d[12] = static_cast<std::uint8_t>(Ssu2MessageType::PeerTest);
    apply_header_masks(d, bob.router.intro_key, bob.router.intro_key);
    return d;
  };
  korvalen_base::log::CaptureLogs logs;
  std::uint64_t id = 5000;
  for (std::uint8_t i = 0; i < 30; ++i) {
    auto& peer = sim_.add_host(IpAddr::v4(10, 0, 8, static_cast<std::uint8_t>(i + 1)));
    Datagrams pairs;
    for (int j = 0; j < 4; ++j, id += 2) {
      pairs.push_back(token_request(bob, id, id + 1));
      pairs.push_back(peer_test(id));
    }
    pairs.push_back(peer_test(id + 100));  // to no session: the socket reads it
    EXPECT_EQ(send_from(peer, address_of(bob), pairs, 20ms).size(), 4u);  // the Retries
  }
  EXPECT_EQ(logs.count("unsupported message type"), 1u);
  EXPECT_EQ(bob.box->socket->num_pending_inbound(), 0u);
  EXPECT_EQ(bob.box->socket->num_sessions(), 0u);

  // The next interval lets one line out again, with the count held back.
  sim_.run_for(11s);
  logs.clear();
  auto& late = sim_.add_host(IpAddr::v4(10, 0, 8, 200));
  send_from(late, address_of(bob), {token_request(bob, 9001, 9002), peer_test(9001)}, 20ms);
  ASSERT_EQ(logs.count("unsupported message type"), 1u);
  EXPECT_EQ(logs.find("unsupported message type")->field("suppressed"), "149");
}

// Dials that cannot work fail at once and leave nothing behind.
TEST_F(SocketSim, UnusableAddressesFailTheDialAtOnce) {
  auto& alice = add_node(1, 1, /*allow_local=*/false);
  struct Case {
    const char* name;
    primitives::RouterInfo info;
  };
  std::vector<Case> cases;
  cases.push_back({"ipv6", testing::make_router(10, SocketAddr(*IpAddr::parse("2001:db8::1"), 5000)).info});
  cases.push_back({"local", testing::make_router(11, SocketAddr(IpAddr::v4(10, 0, 0, 2), 5000)).info});
  cases.push_back({"no host", testing::make_router(12).info});
  auto keyless = testing::make_router(13, SocketAddr(IpAddr::v4(198, 51, 100, 7), 5000)).info;
  keyless.addresses.at(primitives::TransportKind::Ssu2).options = primitives::Mapping();
  cases.push_back({"no keys", keyless});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    alice.box->events.clear();
    auto id = c.info.identity.id();
    on(alice, [&] { alice.box->socket->connect(c.info); });
    sim_.run_for(10ms);
    ASSERT_EQ(alice.box->events.size(), 1u);
    const auto* failure = std::get_if<TransportEvent::ConnectionFailure>(&alice.box->events[0].value);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->router_id, id);
    EXPECT_EQ(alice.box->socket->num_sessions(), 0u);
    EXPECT_EQ(alice.box->socket->num_pending_outbound(), 0u);
  }
  EXPECT_FALSE(alice.box->ended);
}

TEST_F(SocketSim, SocketsConnectAndEndedSessionsLeaveNoState) {
  auto& alice = add_node(1, 1);
  auto& bob = add_node(2, 2);
  auto& carol = add_node(3, 3);
  sim_.set_link(alice.host->ip(), carol.host->ip(), {.latency = 1ms, .drop_rate = 1.0});

  korvalen_base::log::CaptureLogs logs;
  on(alice, [&] {
    alice.box->socket->connect(bob.router.info);
    alice.box->socket->connect(carol.router.info);
  });
  sim_.run_for(1s);
  // Bob and Alice: negotiated both ways.
  ASSERT_EQ(alice.box->events.size(), 1u);
  const auto* outbound = std::get_if<TransportEvent::ConnectionEstablished>(&alice.box->events[0].value);
  ASSERT_NE(outbound, nullptr);
  EXPECT_EQ(outbound->direction, Direction::Outbound);
  EXPECT_EQ(outbound->router_id, bob.router.info.identity.id());
  ASSERT_EQ(bob.box->events.size(), 1u);
  const auto* inbound = std::get_if<TransportEvent::ConnectionEstablished>(&bob.box->events[0].value);
  ASSERT_NE(inbound, nullptr);
  EXPECT_EQ(inbound->direction, Direction::Inbound);
  EXPECT_EQ(inbound->router_id, alice.router.info.identity.id());
  EXPECT_TRUE(logs.contains("outbound session negotiated"));
  EXPECT_TRUE(logs.contains("inbound session negotiated"));

  // Alice accepts; Bob rejects, which his Termination packet tells Alice's session at once.
  on(alice, [&] { alice.box->socket->accept(bob.router.info.identity.id()); });
  on(bob, [&] { bob.box->socket->reject(alice.router.info.identity.id()); });
  sim_.run_for(1s);
  EXPECT_EQ(bob.box->socket->num_unvalidated(), 0u);
  EXPECT_EQ(bob.box->socket->num_sessions(), 1u);  // the closing exchange
  EXPECT_TRUE(logs.contains("session accepted"));
  EXPECT_TRUE(logs.contains("session rejected"));
  ASSERT_EQ(alice.box->events.size(), 2u);
  const auto* closed = std::get_if<TransportEvent::ConnectionClosed>(&alice.box->events[1].value);
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->router_id, bob.router.info.identity.id());
  EXPECT_EQ(closed->reason, error::TerminationReason(error::TerminationReason::Kind::ConnectionLimits));

  // Carol never answers: the dial fails 15 s after it started.
  sim_.run_for(15s);
  ASSERT_EQ(alice.box->events.size(), 3u);
  const auto* failure = std::get_if<TransportEvent::ConnectionFailure>(&alice.box->events[2].value);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->router_id, carol.router.info.identity.id());
  EXPECT_EQ(alice.box->socket->num_pending_outbound(), 0u);

  // Handshakes begun each way, and the rejection, as NTCP2 counts them.
  EXPECT_EQ(alice.recorder->counter_value(metrics::kOutboundConnectionsCount), 2u);
  EXPECT_FALSE(alice.recorder->counter_value(metrics::kInboundConnectionsCount));
  EXPECT_EQ(bob.recorder->counter_value(metrics::kInboundConnectionsCount), 1u);
  EXPECT_EQ(bob.recorder->counter_value(metrics::kRejectedConnectionsCount), 1u);
  EXPECT_FALSE(alice.recorder->counter_value(metrics::kRejectedConnectionsCount));

  // Both closing exchanges end after 60 s and take their connection ids with them.
  sim_.run_for(50s);
  for (auto* node : {&alice, &bob, &carol}) {
    EXPECT_EQ(node->box->socket->num_sessions(), 0u);
    EXPECT_EQ(node->box->socket->num_tasks(), 0u);
    EXPECT_FALSE(node->box->ended);
  }
}

// A TokenRequest under Bob's intro key whose payload is `num_blocks` blocks of an unknown type
// and a last one whose size runs past the end: it decrypts, then fails to parse.
std::vector<std::uint8_t> token_request_of_unknown_blocks(HeaderKey intro_key, std::uint64_t dst_id,
                                                          std::uint64_t src_id, std::size_t num_blocks) {
  constexpr std::uint32_t kPktNum = 1;
  std::vector<std::uint8_t> bytes(kLongHeaderLen, 0);
  put_u64_le(bytes.data(), dst_id);
  put_u32_be(bytes.data() + 8, kPktNum);
  bytes[12] = static_cast<std::uint8_t>(Ssu2MessageType::TokenRequest);
  bytes[13] = kProtocolVersion;
  bytes[14] = 2;
  put_u64_le(bytes.data() + 16, src_id);
  for (std::size_t i = 0; i < num_blocks; ++i) bytes.insert(bytes.end(), {200, 0, 0});
  bytes.insert(bytes.end(), {200, 0xff, 0xff});
  bytes.resize(bytes.size() + crypto::chachapoly::kTagSize);
  seal_in_place(intro_key, kPktNum, std::span(bytes).first(kLongHeaderLen), std::span(bytes).subspan(kLongHeaderLen));
  crypt_long_header_tail(std::span(bytes).subspan(16, 16), intro_key);
  apply_header_masks(bytes, intro_key, intro_key);
  return bytes;
}

// TokenRequests full of unknown blocks get no answer and leave nothing, and what they make us
// log is one line per kind and interval, whatever the number of blocks and packets; the next
// line carries the count held back and the blocks of its packet.
TEST_F(SocketSim, TokenRequestsFullOfUnknownBlocksLogOneLinePerKindAndInterval) {
  auto& bob = add_node(1, 2);
  auto& peer = sim_.add_host(IpAddr::v4(10, 0, 9, 1));
  constexpr std::size_t kBlocks = 400;
  constexpr std::size_t kPackets = 50;
  Datagrams flood;
  for (std::uint64_t i = 0; i < kPackets; ++i) {
    flood.push_back(token_request_of_unknown_blocks(bob.router.intro_key, 3000 + 2 * i, 3001 + 2 * i, kBlocks));
  }
  korvalen_base::log::CaptureLogs logs;
  EXPECT_TRUE(send_from(peer, address_of(bob), flood, 100ms).empty());
  EXPECT_EQ(bob.box->socket->num_sessions(), 0u);
  EXPECT_EQ(bob.box->socket->num_tasks(), 0u);
  std::size_t warnings = 0;
  for (const auto& event : logs.events()) warnings += event.level >= korvalen_base::log::Level::Warn;
  EXPECT_EQ(warnings, 2u);
  ASSERT_EQ(logs.count("unrecognized ssu2 block type"), 1u);
  EXPECT_EQ(logs.find("unrecognized ssu2 block type")->field("num_blocks"), std::to_string(kBlocks + 1));
  EXPECT_EQ(logs.count("failed to parse message blocks"), 1u);
  EXPECT_EQ(bob.box->socket->suppressed_datagram_lines(), 2 * (kPackets - 1));

  sim_.run_for(11s);
  logs.clear();
  send_from(peer, address_of(bob), {flood.front()}, 100ms);
  ASSERT_EQ(logs.count("unrecognized ssu2 block type"), 1u);
  EXPECT_EQ(logs.find("unrecognized ssu2 block type")->field("suppressed"), std::to_string(kPackets - 1));
  EXPECT_EQ(logs.find("unrecognized ssu2 block type")->field("block_type"), "200");
  EXPECT_EQ(logs.find("failed to parse message blocks")->field("suppressed"), std::to_string(kPackets - 1));
}

}  // namespace
}  // namespace korvalen_core::transport::ssu2
