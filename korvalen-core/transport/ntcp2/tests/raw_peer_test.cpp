// A raw peer written here, on the simulated runtime, sends bad handshakes and malformed frames
// to an NTCP2 endpoint; the listener must stay usable and each session end with its reason.

#include <gtest/gtest.h>

#include "korvalen-core/crypto/aes/cbc.hpp"
#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/transport/ntcp2/initiator.hpp"
#include "korvalen-core/transport/ntcp2/tests/exchange.hpp"
#include "korvalen-base/log/capture.hpp"
#include "korvalen-core/transport/testing/sim_ntcp2.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace korvalen_core::transport::ntcp2::testing {
namespace {

using R = korvalen_runtime::sim::SimRuntime;
using korvalen_base::net::IpAddr;
using korvalen_base::task::poll_fn;
using Bytes = std::vector<std::uint8_t>;
using Kind = error::TerminationReason::Kind;
using namespace std::chrono_literals;

Async<bool> write_bytes(R::TcpStream& s, Bytes bytes) {
  co_return (co_await WriteAll<R>(s, bytes)).ok();
}

// True when the peer closed without sending a single byte.
Async<bool> closed_silently(R::TcpStream& s) {
  std::array<std::uint8_t, 1> one{};
  auto n = co_await poll_fn([&](Context& cx) { return s.poll_read(cx, one); });
  co_return !n.ok() || *n == 0;
}

std::uint32_t now_secs() {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(R::time_since_epoch()).count());
}

korvalen_base::net::SocketAddr address_of(const EndpointHandle& e) {
  return *e.router.info.address(primitives::TransportKind::Ntcp2)->socket_address;
}

// A SessionRequest built by hand, so that its version byte can be anything.
Bytes request_with_version(const TestRouter& target, std::uint8_t version) {
  const auto start = StartingValues::compute();
  crypto::NoiseState noise(start.ck0, start.h_base);
  auto e = crypto::EphemeralPrivateKey::random();
  const auto rs = target.ntcp2_key.public_key();
  noise.mix_hash(rs).mix_hash(e.public_key());
  auto k = *noise.mix_key(e, rs);
  const auto x = e.public_key();
  Bytes msg(x.bytes().begin(), x.bytes().end());
  const auto hash = target.hash();
  crypto::aes::cbc::Aes::new_encryptor(hash, target.iv).encrypt_in_place(msg);
  const auto options = RequestOptions{2, version, 0, 100, now_secs()}.serialize();
  Bytes block(options.begin(), options.end());
  (void)crypto::chachapoly::ChaChaPoly(k.span()).encrypt_with_ad(noise.h(), block);
  msg.insert(msg.end(), block.begin(), block.end());
  return msg;
}

struct Fixture {
  korvalen_runtime::sim::Simulation sim{11};
  korvalen_runtime::sim::Host& host_a = sim.add_host(IpAddr::v4(10, 0, 0, 1));
  korvalen_runtime::sim::Host& host_b = sim.add_host(IpAddr::v4(10, 0, 0, 2));
  korvalen_runtime::sim::Host& raw = sim.add_host(IpAddr::v4(10, 0, 0, 3));
  std::optional<EndpointHandle> a, b;
  Fixture() {
    a = host_a.block_on(start_endpoint<R>({.host = host_a.ip()}));
    b = host_b.block_on(start_endpoint<R>({.host = host_b.ip()}));
  }
  ~Fixture() {
    (void)a->stop.send(Unit{});
    (void)b->stop.send(Unit{});
  }
};

TEST(Ntcp2RawPeerTest, BadHandshakesAreClosedSilentlyAndTheListenerGoesOn) {
  Fixture f;
  const auto target = address_of(*f.b);
  auto wrong_key = make_router();
  struct Case {
    const char* name;
    std::function<Bytes()> bytes;
    bool half_close;
  };
  const auto start = StartingValues::compute();
  auto initiator_request = [&](std::uint8_t net_id, const crypto::StaticPublicKey& rs) {
    auto me = make_router();
    auto created = Initiator::create(crypto::NoiseState(start.ck0, start.h_base), me.bytes, me.ntcp2_key, rs,
                                     f.b->router.hash(), f.b->router.iv, net_id, HandshakeEntropy::fresh(now_secs()));
    return created->second;
  };
  const Case cases[] = {
      {"wrong net id", [&] { return initiator_request(3, f.b->router.ntcp2_key.public_key()); }, false},
      {"wrong version", [&] { return request_with_version(f.b->router, 1); }, false},
      {"bad static key", [&] { return initiator_request(2, wrong_key.ntcp2_key.public_key()); }, false},
      {"garbage", [] { return Bytes(64, 0x41); }, false},
      {"truncated", [&] { auto m = initiator_request(2, f.b->router.ntcp2_key.public_key()); m.resize(40); return m; },
       true},
      {"silent", [] { return Bytes(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto silent = f.raw.block_on(
        [](korvalen_base::net::SocketAddr to, Bytes bytes, bool half_close) -> Async<bool> {
          auto s = co_await R::TcpStream::connect(to);
          if (!s) co_return false;
          if (!co_await write_bytes(*s, bytes)) co_return false;
          if (half_close) co_await ShutdownWrite<R>(*s);
          co_return co_await closed_silently(*s);
        }(target, c.bytes(), c.half_close),
        60s);
    ASSERT_TRUE(silent.has_value());
    EXPECT_TRUE(*silent);
  }
  // The same SessionRequest twice: the second is a replay and is refused at once.
  const auto replayed = initiator_request(2, f.b->router.ntcp2_key.public_key());
  auto replay = f.raw.block_on(
      [](korvalen_base::net::SocketAddr to, Bytes bytes) -> Async<int> {
        auto first = co_await R::TcpStream::connect(to);
        co_await write_bytes(*first, bytes);
        std::array<std::uint8_t, 64> created{};
        if (!(co_await ReadExact<R>(*first, created, 10s)).ok()) co_return 1;
        auto second = co_await R::TcpStream::connect(to);
        co_await write_bytes(*second, bytes);
        co_return co_await closed_silently(*second) ? 0 : 2;
      }(target, replayed),
      60s);
  EXPECT_EQ(replay, 0);

  // Nothing of the above reached the manager, and a proper router still connects.
  EXPECT_TRUE(f.b->snapshot().empty());
  auto outcome = f.host_a.block_on(exchange<R>(*f.a, *f.b, 20), 60s);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->failure, "");
}

// The raw peer's side of an established session.
struct RawSession {
  R::TcpStream stream;
  std::optional<KeyContext> keys;
  std::optional<crypto::chachapoly::ChaChaPoly> send;
};

// With `tampered_router_info` the router info sent in SessionConfirmed has a flipped signature bit.
Async<std::optional<RawSession>> raw_handshake(korvalen_base::net::SocketAddr to, const TestRouter& target,
                                               bool tampered_router_info = false) {
  auto me = make_router();
  if (tampered_router_info) me.bytes.back() ^= 1;
  const auto start = StartingValues::compute();
  auto s = co_await R::TcpStream::connect(to);
  if (!s) co_return std::nullopt;
  auto created = Initiator::create(crypto::NoiseState(start.ck0, start.h_base), me.bytes, me.ntcp2_key,
                                   target.ntcp2_key.public_key(), target.hash(), target.iv, 2,
                                   HandshakeEntropy::fresh(now_secs()));
  co_await write_bytes(*s, created->second);
  std::array<std::uint8_t, 64> reply{};
  if (!(co_await ReadExact<R>(*s, reply, 10s)).ok()) co_return std::nullopt;
  auto pad = created->first.register_session_created(reply);
  if (!pad) co_return std::nullopt;
  Bytes padding(*pad);
  if (!(co_await ReadExact<R>(*s, padding, 10s)).ok()) co_return std::nullopt;
  auto fin = created->first.finalize(padding);
  co_await write_bytes(*s, fin->message);
  RawSession raw{std::move(*s), std::move(fin->keys), std::nullopt};
  raw.send.emplace(raw.keys->send_key.span());
  co_return raw;
}

Bytes seal(RawSession& raw, Bytes plaintext, bool corrupt = false) {
  (void)raw.send->encrypt_with_ad({}, plaintext);
  if (corrupt) plaintext.back() ^= 1;
  const auto wire = raw.keys->sip.obfuscate(static_cast<std::uint16_t>(plaintext.size()));
  Bytes frame = {static_cast<std::uint8_t>(wire >> 8), static_cast<std::uint8_t>(wire)};
  frame.insert(frame.end(), plaintext.begin(), plaintext.end());
  return frame;
}

Bytes termination(std::uint8_t code) {
  Bytes b = {4, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, code};
  return b;
}

TEST(Ntcp2RawPeerTest, MalformedFramesAndTerminationsEndSessionsWithTheirReasons) {
  struct Case {
    const char* name;
    std::uint8_t code;
    bool corrupt_tag;
    error::TerminationReason expected;
  };
  const Case cases[] = {
      {"code 2", 2, false, Kind::IdleTimeout},
      {"code 12", 12, false, error::TerminationReason::ntcp2_handshake_error(2)},
      {"code 16", 16, false, Kind::InvalidRouterInfo},
      {"code 200", 200, false, Kind::Unspecified},
      {"corrupted tag", 0, true, Kind::AeadFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const auto target = address_of(*f.b);
    auto delivered = f.raw.block_on(
        [](korvalen_base::net::SocketAddr to, const TestRouter* router, subsystem::EventReceiver* rx,
           std::uint8_t code, bool corrupt_tag) -> Async<std::string> {
          auto raw = co_await raw_handshake(to, *router);
          if (!raw) co_return "handshake failed";
          if (!co_await wait_established(*rx)) co_return "not established";
          // A block of an unknown type: the frame is dropped, the session goes on.
          const Bytes unknown_type = {5, 0, 1, 7};
          auto dropped = seal(*raw, unknown_type);
          co_await write_bytes(raw->stream, std::move(dropped));
          // A message and padding in one frame, then the end.
          auto message = test_message<R>(0, size_of(0));
          Bytes frame = MessageBlock::new_i2np_message(message);
          const Bytes padding = {254, 0, 2, 0, 0};
          frame.insert(frame.end(), padding.begin(), padding.end());
          auto sealed = seal(*raw, frame);
          co_await write_bytes(raw->stream, std::move(sealed));
          auto received = co_await receive_all(*rx, 1);
          if (!received.empty()) co_return received;
          Bytes last = termination(code);
          // I2NP blocks in the terminating frame are not delivered.
          auto after = MessageBlock::new_i2np_message(test_message<R>(1, 5));
          last.insert(last.end(), after.begin(), after.end());
          auto final_frame = seal(*raw, last, corrupt_tag);
          co_await write_bytes(raw->stream, std::move(final_frame));
          co_return std::string();
        }(target, &f.b->router, &f.b->tunnel_rx, c.code, c.corrupt_tag),
        60s);
    ASSERT_TRUE(delivered.has_value());
    ASSERT_EQ(*delivered, "");
    ASSERT_TRUE(f.sim.run_until([&] { return !f.b->events_of<TransportEvent::ConnectionClosed>().empty(); }, 30s));
    EXPECT_EQ(f.b->events_of<TransportEvent::ConnectionClosed>()[0].reason, c.expected);
    // The subsystems hear of the end, and nothing from the terminating frame.
    bool saw_closed = false;
    while (auto event = f.b->tunnel_rx.try_recv()) {
      EXPECT_FALSE(std::holds_alternative<subsystem::InnerSubsystemEvent::I2np>(event->value));
      saw_closed |= std::holds_alternative<subsystem::InnerSubsystemEvent::ConnectionClosed>(event->value);
    }
    EXPECT_TRUE(saw_closed);
  }
}

// Malformed frames are logged once per interval per session, the next line counting the ones
// held back; the session goes on and still delivers.
TEST(Ntcp2RawPeerTest, MalformedFrameLogIsRateLimitedAtItsInterval) {
  korvalen_base::log::CaptureLogs logs;
  Fixture f;
  const auto target = address_of(*f.b);
  std::optional<RawSession> raw;
  auto ready = f.raw.block_on(
      [](korvalen_base::net::SocketAddr to, const TestRouter* router, subsystem::EventReceiver* rx,
         std::optional<RawSession>* out) -> Async<bool> {
        *out = co_await raw_handshake(to, *router);
        if (!*out) co_return false;
        co_return (co_await wait_established(*rx)).has_value();
      }(target, &f.b->router, &f.b->tunnel_rx, &raw),
      60s);
  ASSERT_EQ(ready, std::optional<bool>(true));
  // An I2NP block whose length runs past the frame.
  const Bytes malformed = {3, 0xff, 0xff, 0};
  auto send_malformed = [&](int count) {
    Bytes burst;
    for (int i = 0; i < count; ++i) {
      auto frame = seal(*raw, malformed);
      burst.insert(burst.end(), frame.begin(), frame.end());
    }
    return f.raw.block_on(write_bytes(raw->stream, std::move(burst)), 10s);
  };
  const auto lines = [&] { return logs.count("failed to parse message(s)"); };
  ASSERT_EQ(send_malformed(50), std::optional<bool>(true));
  f.sim.run_for(1s);
  EXPECT_EQ(lines(), 1u);
  f.sim.run_for(kMalformedLogInterval - 3s);
  ASSERT_EQ(send_malformed(10), std::optional<bool>(true));
  f.sim.run_for(1s);
  EXPECT_EQ(lines(), 1u) << "still inside the interval";
  f.sim.run_for(2s);
  ASSERT_EQ(send_malformed(1), std::optional<bool>(true));
  f.sim.run_for(1s);
  ASSERT_EQ(lines(), 2u);
  std::optional<std::string> suppressed;
  for (const auto& e : logs.events()) {
    if (e.message == "failed to parse message(s)") suppressed = e.field("suppressed");
  }
  EXPECT_EQ(suppressed, std::optional<std::string>("59"));
  // The session is still open and delivers.
  auto delivered = f.raw.block_on(
      [](RawSession* raw, subsystem::EventReceiver* rx) -> Async<std::string> {
        co_await write_bytes(raw->stream, seal(*raw, MessageBlock::new_i2np_message(test_message<R>(0, size_of(0)))));
        co_return co_await receive_all(*rx, 1);
      }(&*raw, &f.b->tunnel_rx),
      10s);
  EXPECT_EQ(delivered, std::optional<std::string>(""));
  EXPECT_TRUE(f.b->events_of<TransportEvent::ConnectionClosed>().empty());

  // What the parsers below a frame log (here: an I2NP block of an unknown message type) is
  // limited per session as well.
  const Bytes unknown_type = {3, 0, 10, 0xee, 0, 0, 0, 1, 0, 0, 0, 1, 0};
  Bytes burst;
  for (int i = 0; i < 50; ++i) {
    auto frame = seal(*raw, unknown_type);
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  ASSERT_EQ(f.raw.block_on(write_bytes(raw->stream, std::move(burst)), 10s), std::optional<bool>(true));
  f.sim.run_for(1s);
  EXPECT_EQ(logs.count("invalid message id"), 1u);
  EXPECT_TRUE(f.b->events_of<TransportEvent::ConnectionClosed>().empty());
}

// Handshakes whose router info does not verify: the line of the router-info parser below the
// handshake goes out once per interval across all of them, like the handshake's own line.
TEST(Ntcp2RawPeerTest, RouterInfosThatDoNotVerifyAreLoggedOncePerIntervalAcrossHandshakes) {
  korvalen_base::log::CaptureLogs logs;
  Fixture f;
  const auto target = address_of(*f.b);
  for (int i = 0; i < 20; ++i) {
    auto done = f.raw.block_on(
        [](korvalen_base::net::SocketAddr to, const TestRouter* router) -> Async<bool> {
          co_return (co_await raw_handshake(to, *router, true)).has_value();
        }(target, &f.b->router),
        10s);
    ASSERT_EQ(done, std::optional<bool>(true));
  }
  f.sim.run_for(1s);
  EXPECT_EQ(logs.count("received malformed `RouterInfo` message block"), 1u);
  EXPECT_EQ(logs.count("invalid signature for router info"), 1u);
  EXPECT_TRUE(f.b->events_of<TransportEvent::ConnectionEstablished>().empty());
}

// A connection that has sent its whole first message keeps its slot to the end of its
// handshake; those that sent part of it or nothing give way to newer connections, oldest first.
TEST(Ntcp2RawPeerTest, ConnectionsWithoutAWholeFirstMessageGiveTheirSlotsToNewerOnes) {
  korvalen_runtime::sim::Simulation sim{13};
  auto& host_b = sim.add_host(IpAddr::v4(10, 0, 0, 2));
  auto& raw = sim.add_host(IpAddr::v4(10, 0, 0, 3));
  Ntcp2Limits limits;
  limits.max_inbound_handshakes = 3;
  limits.max_handshakes_per_source = 8;  // all come from one source
  limits.first_byte_deadline = 60s;
  limits.handshake_deadline = 60s;
  auto b = host_b.block_on(start_endpoint<R>({.host = host_b.ip(), .limits = limits}));
  ASSERT_TRUE(b);
  const auto target = address_of(*b);
  std::vector<R::TcpStream> held;
  const auto open = [&](Bytes first) {
    auto s = raw.block_on(
        [](korvalen_base::net::SocketAddr to, Bytes first) -> Async<std::optional<R::TcpStream>> {
          auto s = co_await R::TcpStream::connect(to);
          if (s && !first.empty()) co_await write_bytes(*s, first);
          co_return s;
        }(target, std::move(first)),
        10s);
    ASSERT_TRUE(s && *s);
    held.push_back(std::move(**s));
    sim.run_for(500ms);
  };
  // A whole valid request, one short of its last byte, a silent one: every slot is taken. Three
  // newer ones follow; the third takes the slot of the oldest incomplete one left.
  const Bytes whole = request_with_version(b->router, 2);
  const Bytes partial(whole.begin(), whole.begin() + 63);
  for (const Bytes& first : {whole, partial, Bytes{}, Bytes{}, Bytes{}, Bytes{}}) open(first);
  const bool expected_closed[] = {false, true, true, true, false, false};
  for (std::size_t i = 0; i < held.size(); ++i) {
    // Still open when nothing comes within a virtual 100 ms.
    const bool closed = raw.block_on(closed_silently(held[i]), 100ms).value_or(false);
    EXPECT_EQ(closed, expected_closed[i]) << "connection " << i;
  }
  (void)b->stop.send(Unit{});
}

// A first message that cannot be opened is neither answered nor closed at once: the close
// comes after a random delay within its bounds.
TEST(Ntcp2RawPeerTest, UnreadableFirstMessageIsClosedAfterABoundedRandomDelay) {
  Fixture f;
  const auto target = address_of(*f.b);
  std::vector<korvalen_base::task::Duration> delays;
  for (int i = 0; i < 8; ++i) {
    auto took = f.raw.block_on(
        [](korvalen_base::net::SocketAddr to) -> Async<std::optional<korvalen_base::task::Duration>> {
          auto s = co_await R::TcpStream::connect(to);
          if (!s) co_return std::nullopt;
          const auto sent = R::now();
          if (!co_await write_bytes(*s, Bytes(64, 0x41))) co_return std::nullopt;
          if (!co_await closed_silently(*s)) co_return std::nullopt;
          co_return sent.elapsed();
        }(target),
        60s);
    ASSERT_TRUE(took && *took);
    delays.push_back(**took);
  }
  for (auto d : delays) {
    EXPECT_GE(d, kMinLinger);
    EXPECT_LE(d, kMaxLinger + 10ms);
  }
  EXPECT_NE(*std::min_element(delays.begin(), delays.end()), *std::max_element(delays.begin(), delays.end()))
      << "the delay is drawn anew each time";
}

// Many frames in one write are read together; a frame split over several writes (inside its
// length bytes too) is put back together; messages of the frames ahead of a terminating one are
// all delivered, in order, before the session ends with the termination's reason.
TEST(Ntcp2RawPeerTest, FramesSharingAWriteOrSplitAcrossWritesArriveInOrderBeforeTheTermination) {
  Fixture f;
  const auto target = address_of(*f.b);
  auto delivered = f.raw.block_on(
      [](korvalen_base::net::SocketAddr to, const TestRouter* router, subsystem::EventReceiver* rx) -> Async<std::string> {
        auto raw = co_await raw_handshake(to, *router);
        if (!raw) co_return "handshake failed";
        if (!co_await wait_established(*rx)) co_return "not established";
        // Messages 0 to 2 split: one byte, then the other length byte and part of the body, then the rest.
        for (std::uint32_t id = 0; id < 3; ++id) {
          auto frame = seal(*raw, MessageBlock::new_i2np_message(test_message<R>(id, size_of(id))));
          const std::size_t cut = std::min<std::size_t>(frame.size() - 1, 9);
          if (!co_await write_bytes(raw->stream, Bytes(frame.begin(), frame.begin() + 1))) co_return "write failed";
          if (!co_await write_bytes(raw->stream, Bytes(frame.begin() + 1, frame.begin() + cut))) co_return "write failed";
          if (!co_await write_bytes(raw->stream, Bytes(frame.begin() + cut, frame.end()))) co_return "write failed";
        }
        // Messages 3 to 39 and the termination, all in one write.
        Bytes burst;
        for (std::uint32_t id = 3; id < 40; ++id) {
          auto frame = seal(*raw, MessageBlock::new_i2np_message(test_message<R>(id, size_of(id))));
          burst.insert(burst.end(), frame.begin(), frame.end());
        }
        Bytes last = termination(3);
        auto after = MessageBlock::new_i2np_message(test_message<R>(40, 5));
        last.insert(last.end(), after.begin(), after.end());
        auto final_frame = seal(*raw, last);
        burst.insert(burst.end(), final_frame.begin(), final_frame.end());
        if (!co_await write_bytes(raw->stream, std::move(burst))) co_return "write failed";
        co_return co_await receive_all(*rx, 40);
      }(target, &f.b->router, &f.b->tunnel_rx),
      60s);
  ASSERT_TRUE(delivered.has_value());
  ASSERT_EQ(*delivered, "");
  ASSERT_TRUE(f.sim.run_until([&] { return !f.b->events_of<TransportEvent::ConnectionClosed>().empty(); }, 30s));
  EXPECT_EQ(f.b->events_of<TransportEvent::ConnectionClosed>()[0].reason, Kind::RouterShutdown);
  // Nothing of the terminating frame follows the 40 messages.
  bool saw_closed = false;
  while (auto event = f.b->tunnel_rx.try_recv()) {
    EXPECT_FALSE(std::holds_alternative<subsystem::InnerSubsystemEvent::I2np>(event->value));
    saw_closed |= std::holds_alternative<subsystem::InnerSubsystemEvent::ConnectionClosed>(event->value);
  }
  EXPECT_TRUE(saw_closed);
}

}  // namespace
}  // namespace korvalen_core::transport::ntcp2::testing
