// Datagram sessions between two routers of a simulated network of whole routers: each session is
// owned as the SAM bridge owns one (a client pool from the router's tunnel manager, the
// destination built once its first tunnels are up, its lease sets signed by the session), and
// its client's datagrams go through `SessionTraffic`: the first ones to a remote wait for its
// lookup, later ones go at once, and what arrives reaches the client channel as the client reads
// it. Repliable datagrams carry the sender's destination with FROM_PORT=0 TO_PORT=0; raw ones
// are the bytes alone. One seed, one run.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvalen-base/log/capture.hpp"
#include "korvalen-base/log/filter.hpp"
#include "korvalen-base/metrics/recorder.hpp"
#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/destination/local/local_destination.hpp"
#include "korvalen-core/destination/testing/sim_local_destination.hpp"
#include "korvalen-core/sam/testing/sim_socket.hpp"
#include "korvalen-core/sam/traffic/session_traffic.hpp"
#include "korvalen-core/tunnel/pool/network/tests/sim_network.hpp"
#include "korvalen-core/tunnel/pool/tunnel_pool_config.hpp"

namespace {

using namespace korvalen_core;
using namespace std::chrono_literals;
using R = korvalen_runtime::sim::SimRuntime;
using SimNetwork = tunnel::pool::network::testing::SimNetwork;
using Destination = destination::LocalDestination<R>;
using korvalen_base::task::Context;
using korvalen_base::task::Poll;
using korvalen_base::task::Unit;
using sam::parser::SessionKind;
using Bytes = std::vector<std::uint8_t>;

// A datagram session has no streams: nothing here is called.
struct NoStreams {
  // Carries the five fields `open_outbound_stream` reads. `on_lease_set_found` makes the compiler
  // build that path even though a datagram session parks no streams. `on_stream_listen` is a
  // member template that this test does not use, so `NoStreams` compiles without
  // `register_listener` and `on_listener_ready`.
  struct CreatedStream {
    destination::MessageTarget route;
    Bytes packet;
    std::uint32_t stream_id = 0;
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
  };
  template <class Handle, class Socket>
  CreatedStream create_stream(const primitives::DestinationId& remote, Handle&&, Socket&&, const sam::parser::Options&) {
    // `ADD_FAILURE` marks the test failed without stopping it, so a well-formed value still has to
    // be returned to the caller.
    ADD_FAILURE() << "a stream on a datagram session";
    return CreatedStream{destination::MessageTarget::destination(remote), {}, 0, 0, 0};
  }
  void reject_outbound_stream(std::uint32_t) { ADD_FAILURE() << "a stream on a datagram session"; }
  Result<void, Error> on_packet(std::span<const std::uint8_t>, std::uint16_t, std::uint16_t) {
    return err(Error(Error::InvalidState{}));
  }
  // Unlike the stream calls above, this one must stay silent: `on_session_terminated` calls it
  // without looking at the session kind.
  void remove_session(const primitives::DestinationId&) {}
};

using Traffic = sam::traffic::SessionTraffic<R, Destination, NoStreams>;

// The n-th datagram of a sender: its number in the first four bytes, then bytes that follow
// from the number and the sender; 1 to 16 KiB long, and one of 20 KiB.
Bytes numbered(std::uint32_t n, std::uint8_t from) {
  // Lengths run from 1024 to 16383 bytes: number 1 gives 1024 + 977 = 2001, and number 16 wraps,
  // 15632 % 15360 = 272, giving 1296. Number 7 is the exception, at 20480.
  const std::size_t len = n == 7 ? 20 * 1024 : 1024 + (n * 977) % (15 * 1024);
  Bytes out(len);
  // Big-endian, so number 7 starts 0, 0, 0, 7; `drain_client` reads it back in the same order.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  // Each byte is kept modulo 256: for number 1 from router 5, byte 4 is 31 + 28 + 5 = 64. The
  // `from` term makes equal numbers from the two senders differ.
  for (std::size_t i = 4; i < len; ++i) out[i] = static_cast<std::uint8_t>(n * 31 + i * 7 + from);
  return out;
}

// What one side sent and received. `arrivals` maps a datagram's number to how often it came, so
// losses show as absent keys and duplicates as values above 1; `digest` also depends on the order
// and time of arrival.
struct Record {
  std::map<std::uint32_t, int> arrivals;
  std::size_t damaged = 0;
  std::size_t sent = 0;
  bool ended = false;
  std::uint64_t digest = 0xcbf29ce484222325ULL;
};

// Drives one session as a task on its router. All that the task touches lives in a shared `State`,
// which the test reads between steps of the simulation. `net_` is held by reference, so the
// network must outlive the owner.
class SessionOwner {
 public:
  SessionOwner(SimNetwork& net, std::size_t router, SessionKind kind, std::string name)
      : net_(net), router_(router), state_(std::make_shared<State>()) {
    state_->kind = kind;
    state_->name = name;
    state_->from = static_cast<std::uint8_t>(router);
    net.on(router, [&](Context&) {
      auto& s = *state_;
      s.signing.emplace(crypto::SigningPrivateKey::random(&R::fill_random));
      s.encryption.emplace(crypto::StaticPrivateKey::random(&R::fill_random));
      s.identity.emplace(primitives::Destination::from_verifying_key(s.signing->public_key(), &R::fill_random));
      s.netdb.emplace(net.router(router).netdb_handle());
      s.profiles.emplace(net.router(router).profile_storage());
      s.config = tunnel::pool::TunnelPoolConfig{name, 2, 2, 2, 2};
      auto manager = net.router(router).tunnel_manager();
      // If the pool is refused, `pool_reply` stays empty, `poll` never gets past its first stage
      // and `built()` stays false, which `run` reports once its wait is over.
      auto asked = manager.create_tunnel_pool(s.config);
      if (asked.ok()) s.pool_reply.emplace(std::move(asked).value());
    });
    // The task captures its own reference to the state and not `this`, so the state lives as long
    // as either the task or the owner holds it.
    auto state = state_;
    net.host(router).spawn(korvalen_base::task::poll_fn([state](Context& cx) -> Poll<Unit> { return state->poll(cx); }));
  }

  const primitives::Destination& identity() const { return *state_->identity; }
  bool built() const { return state_->destination.has_value(); }
  const Record& record() const { return state_->record; }
  // Each owner has its own recorder, so the drops of the two sides stay apart. A counter without a
  // value reads as 0.
  std::uint64_t dropped() const {
    return state_->recorder->counter_value(sam::protocol::datagram::metrics::kDroppedDatagramCount).value_or(0);
  }

  // The client sends `count` datagrams to `peer`, one every `every`.
  void start_sending(primitives::Destination peer, std::uint8_t peer_byte, std::uint32_t count,
                     std::chrono::milliseconds every) {
    // Both sides must be started before simulated time moves on: `drain_client` checks arrivals
    // against `peer` and `peer_byte`, and a datagram that came earlier would count as damaged.
    net_.on(router_, [&](Context&) {
      state_->peer.emplace(std::move(peer));
      state_->peer_byte = peer_byte;
      state_->count = count;
      state_->every = every;
      state_->wake();
    });
  }

 private:
  // Moves through three stages: waiting for `pool_reply`, holding `pool` while the first tunnels
  // come up, then running with `destination` and `traffic`, which `build` creates together.
  struct State {
    SessionKind kind = SessionKind::Datagram;
    std::string name;
    std::uint8_t from = 0;
    std::optional<crypto::SigningPrivateKey> signing;
    std::optional<crypto::StaticPrivateKey> encryption;
    std::optional<primitives::Destination> identity;
    std::optional<netdb::NetDbHandle> netdb;
    std::optional<profile::ProfileStorage<R>> profiles;
    tunnel::pool::TunnelPoolConfig config;
    std::optional<korvalen_base::task::OneshotReceiver<tunnel::pool::TunnelPoolHandle>> pool_reply;
    std::optional<tunnel::pool::TunnelPoolHandle> pool;
    std::vector<primitives::Lease> first_leases;
    std::vector<primitives::TunnelId> first_outbound;
    std::optional<Destination> destination;
    std::optional<Traffic> traffic;
    NoStreams streams;
    std::optional<korvalen_base::task::Receiver<sam::protocol::datagram::ClientDatagramItem>> client;
    std::shared_ptr<korvalen_base::metrics::Recorder> recorder = std::make_shared<korvalen_base::metrics::Recorder>();

    std::optional<primitives::Destination> peer;
    std::uint8_t peer_byte = 0;
    std::uint32_t count = 0;
    std::chrono::milliseconds every{0};
    std::optional<typename R::Timer> tick;
    // Taken afresh at each poll, so that `start_sending`, which runs outside the task, can wake
    // it.
    std::optional<korvalen_base::task::Waker> waker;
    Record record;

    void wake() {
      if (waker) waker->wake();
    }

    Poll<Unit> poll(Context& cx) {
      waker = cx.waker();
      if (!destination && !pool && !take_pool(cx)) return korvalen_base::task::Pending;
      if (!destination) {
        if (!collect_first_tunnels(cx)) return korvalen_base::task::Pending;
        build();
      }
      // Goes round until a pass finds nothing to do, since handling an event can make another
      // source ready. The limit of 64 passes keeps a busy session from holding the executor.
      for (int pass = 0; pass < 64; ++pass) {
        bool progress = poll_destination(cx);
        // `|=` does not short-circuit, so the client channel is polled even when the destination
        // made progress. It comes second to pick up what `on_messages` has just delivered.
        progress |= drain_client(cx);
        // Until `start_sending` sets `every`, the timer idles at 100 ms. A timer already running
        // is kept, so the first datagram leaves when that one fires and the next ones follow at
        // the new interval.
        if (!tick) tick.emplace(R::timer(every.count() > 0 ? every : 100ms));
        if (tick->poll(cx).is_ready()) {
          tick.emplace(R::timer(every.count() > 0 ? every : 100ms));
          (void)tick->poll(cx);
          send_next();
          progress = true;
        }
        if (!progress) return korvalen_base::task::Pending;
      }
      // The last pass made progress, so some source may have no waker registered; without waking
      // itself the task could sleep with work left.
      cx.waker().wake();
      return korvalen_base::task::Pending;
    }

    bool take_pool(Context& cx) {
      if (!pool_reply) return false;
      auto got = pool_reply->poll(cx);
      if (got.is_pending()) return false;
      auto handle = got.take();
      // A oneshot must not be polled again once it has answered, so the receiver goes before the
      // answer is looked at, even if that answer is empty.
      pool_reply.reset();
      if (!handle) return false;
      pool.emplace(std::move(*handle));
      return true;
    }

    // As a pending session does: the pool's first inbound and outbound tunnels.
    bool collect_first_tunnels(Context& cx) {
      using E = tunnel::pool::TunnelPoolEvent;
      // The lists are members, so progress survives a pending poll. Expiries are taken out again:
      // if the only lease so far expires, the count falls back to zero and the loop waits for a
      // full set of live tunnels.
      while (first_leases.size() < config.num_inbound || first_outbound.empty()) {
        auto polled = pool->poll_next(cx);
        if (polled.is_pending()) return false;
        auto event = polled.take();
        if (!event) return false;
        if (auto* in = std::get_if<E::InboundTunnelBuilt>(&event->value)) first_leases.push_back(in->lease);
        if (auto* out = std::get_if<E::OutboundTunnelBuilt>(&event->value)) first_outbound.push_back(out->tunnel_id);
        if (auto* gone = std::get_if<E::InboundTunnelExpired>(&event->value)) {
          std::erase_if(first_leases, [&](const primitives::Lease& l) { return l.tunnel_id == gone->tunnel_id; });
        }
        if (auto* gone = std::get_if<E::OutboundTunnelExpired>(&event->value)) std::erase(first_outbound, gone->tunnel_id);
      }
      return true;
    }

    void build() {
      // The channel is far larger than the 100 datagrams a peer sends, and `drain_client` empties
      // it on each pass.
      auto [tx, rx] = korvalen_base::task::channel<sam::protocol::datagram::ClientDatagramItem>(1024);
      client.emplace(std::move(rx));
      traffic.emplace(name, kind, *identity,
                      sam::protocol::datagram::DatagramManager(
                          *identity, std::move(tx), {{"PORT", "7000"}}, *signing, kind,
                          korvalen_base::metrics::MetricsHandle::for_recorder(recorder)),
                      sam::lease_set::LeaseSetSigner(*identity, *signing, encryption->public_key(), false));
      const auto now = static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::seconds>(R::time_since_epoch()).count());
      // The first lease set comes from the same signer as the later ones in `on_create_lease_set`.
      // It is handed to the destination here and moved into the publish call only at the end.
      auto lease_set = traffic->lease_set_signer().sign(first_leases, now);
      destination.emplace(Destination::create(identity->id(), crypto::StaticPrivateKey(encryption->bytes()), lease_set,
                                              *netdb, std::move(*pool), first_outbound, first_leases, false, *profiles));
      // The handle has been moved into the destination; from here on `poll` goes by `destination`
      // and asks for no pool.
      pool.reset();
      destination->publish_lease_set(std::move(lease_set));
    }

    bool poll_destination(Context& cx) {
      using D = destination::DestinationEvent;
      // Once the destination has ended it is not polled again, while the client channel is still
      // drained.
      if (record.ended) return false;
      bool progress = false;
      for (;;) {
        auto next = destination->poll_next(cx);
        if (next.is_pending()) return progress;
        progress = true;
        auto event = next.take();
        if (!event) {
          record.ended = true;
          return progress;
        }
        if (auto* messages = std::get_if<D::Messages>(&event->value)) {
          traffic->on_messages(messages->messages, streams);
        } else if (auto* found = std::get_if<D::LeaseSetFound>(&event->value)) {
          traffic->on_lease_set_found(found->destination_id, *destination, streams);
        } else if (auto* missing = std::get_if<D::LeaseSetNotFound>(&event->value)) {
          traffic->on_lease_set_not_found(missing->destination_id, missing->error, streams);
        } else if (auto* create = std::get_if<D::CreateLeaseSet>(&event->value)) {
          traffic->on_create_lease_set(std::move(create->leases), *destination);
        } else if (auto* ended = std::get_if<D::SessionTerminated>(&event->value)) {
          traffic->on_session_terminated(ended->destination_id, streams);
        } else if (std::holds_alternative<D::TunnelPoolShutDown>(event->value)) {
          record.ended = true;
        }
      }
    }

    // What the client reads on its port, checked against what the peer sent.
    bool drain_client(Context& cx) {
      bool progress = false;
      const std::string header =
          peer ? crypto::base64_encode(peer->serialized_bytes()) + " FROM_PORT=0 TO_PORT=0\n" : std::string();
      for (;;) {
        auto polled = client->poll_recv(cx);
        if (polled.is_pending()) return progress;
        auto item = polled.take();
        if (!item) return progress;
        progress = true;
        Bytes data = std::move(item->second);
        if (kind == SessionKind::Datagram) {
          // The size is compared first, because `std::equal` would otherwise read past the end of
          // a short datagram.
          if (data.size() < header.size() || !std::equal(header.begin(), header.end(), data.begin())) {
            ++record.damaged;
            continue;
          }
          data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(header.size()));
        }
        if (data.size() < 4) {
          ++record.damaged;
          continue;
        }
        const std::uint32_t n = std::uint32_t{data[0]} << 24 | std::uint32_t{data[1]} << 16 |
                                std::uint32_t{data[2]} << 8 | data[3];
        // The expected body is rebuilt from the number alone. A mismatch counts as damaged and
        // still as an arrival; 7000 is the `PORT` option given in `build`.
        if (item->first != 7000 || data != numbered(n, peer_byte)) ++record.damaged;
        ++record.arrivals[n];
        record.digest = (record.digest ^ n) * 0x100000001b3ULL;
        record.digest = (record.digest ^ static_cast<std::uint64_t>(R::time_since_epoch().count())) * 0x100000001b3ULL;
      }
    }

    void send_next() {
      // `sent` is both the next number and the count handed over, so numbers run from 0 to `count`
      // - 1. A datagram that the traffic drops still counts as sent.
      if (!peer || record.sent >= count) return;
      traffic->on_send_datagram(*peer, numbered(static_cast<std::uint32_t>(record.sent), from), *destination);
      ++record.sent;
    }
  };

  SimNetwork& net_;
  std::size_t router_;
  std::shared_ptr<State> state_;
};

std::string run(SessionKind kind, std::uint64_t seed) {
  using tunnel::pool::network::testing::spread_nodes;
  SimNetwork net(spread_nodes(20, 3, 0, 4), seed);
  net.jitter_links(seed);
  net.start_all_early();
  for (std::size_t i = 0; i < net.size(); ++i) EXPECT_TRUE(net.running(i)) << "router " << i;
  net.sim.run_for(60s);

  korvalen_base::log::Filter filter(korvalen_base::log::Level::Warn);
  korvalen_base::log::CaptureLogs logs(filter);
  const std::size_t ia = 5, ib = 13;
  SessionOwner a(net, ia, kind, "dgram-a");
  SessionOwner b(net, ib, kind, "dgram-b");
  // Steps by a second at a time to stop as soon as both sessions are built, within 180 simulated
  // seconds.
  for (int second = 0; second < 180 && !(a.built() && b.built()); ++second) net.sim.run_for(1s);
  EXPECT_TRUE(a.built() && b.built());
  if (!a.built() || !b.built()) return {};
  // Time for both lease sets to reach the floodfills.
  net.sim.run_for(30s);

  constexpr std::uint32_t kCount = 100;
  // The byte passed is the peer's router index, the same value its `State` uses as `from`: A
  // checks arrivals against 13, B against 5.
  a.start_sending(b.identity(), static_cast<std::uint8_t>(ib), kCount, 200ms);
  b.start_sending(a.identity(), static_cast<std::uint8_t>(ia), kCount, 200ms);
  // Sending takes 100 × 200 ms = 20 s; the further 60 s let late datagrams arrive.
  net.sim.run_for(kCount * 200ms + 60s);

  for (const auto* owner : {&a, &b}) {
    const auto& r = owner->record();
    EXPECT_EQ(r.sent, kCount);
    EXPECT_EQ(r.damaged, 0u);
    // Up to ten of the hundred may be lost on the way, but none may arrive twice or damaged.
    EXPECT_GE(r.arrivals.size(), kCount * 90 / 100);
    for (const auto& [n, times] : r.arrivals) EXPECT_EQ(times, 1) << n;
    // The 20 KiB one arrived whole.
    EXPECT_TRUE(r.arrivals.contains(7));
    EXPECT_FALSE(r.ended);
  }
  for (const auto& e : logs.events()) std::cout << "  " << e.target << ": " << e.message << "\n";
  std::cout << "arrived at A " << a.record().arrivals.size() << ", at B " << b.record().arrivals.size()
            << "; dropped A " << a.dropped() << " B " << b.dropped() << "; warnings " << logs.events().size() << "\n";
  // Sums up the run for comparison: distinct arrivals and digest of each side, then the simulated
  // time elapsed.
  return fmt::format("{} {:x} {} {:x} {}", a.record().arrivals.size(), a.record().digest, b.record().arrivals.size(),
                     b.record().digest, net.sim.now().since_start().count());
}

TEST(SessionTrafficNetwork, RepliableDatagramsBothWaysThroughTunnels) {
  const auto first = run(SessionKind::Datagram, 41);
  // A failed first run may have returned an empty string, and comparing that would say nothing
  // about repeatability.
  if (HasFailure()) return;
  EXPECT_EQ(first, run(SessionKind::Datagram, 41));
}

// Raw datagrams name no sender, so only the `from` term in the body ties them to the peer. The
// checks are those inside `run`; its summary is not compared.
TEST(SessionTrafficNetwork, RawDatagramsBothWaysThroughTunnels) { run(SessionKind::Anonymous, 43); }

}  // namespace
