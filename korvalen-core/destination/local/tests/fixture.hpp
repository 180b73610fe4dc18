/*
 * Makes both channel pairs first, hands one end of each to the destination and keeps the other, so
 * a test plays the pool and the network database by hand. What a test pushes is handled only when
 * the destination is polled, so a pumped test runs the simulation before it looks at results. The
 * pump then moves events into a deque, from which tests take them by type. Identities supply keys
 * and signed lease sets for the destination and for remotes, and the clove builders wrap these as
 * garlic input. Times come from the simulated wall clock, whose start is set before a lease is
 * made.
 */
#pragma once
// A local destination on the simulated runtime between a test pool (the test holds the pool's
// ends of both channels) and a test network database (the test reads its commands and answers
// them), polled by a task that collects its events.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/destination/local/local_destination.hpp"
#include "korvalen-core/destination/testing/sim_local_destination.hpp"
#include "korvalen-core/netdb/handle/handle.hpp"
#include "korvalen-core/primitives/destination.hpp"
#include "korvalen-core/primitives/lease_set.hpp"
#include "korvalen-core/profile/profile_storage.hpp"
#include "korvalen-core/tunnel/pool/handle.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace korvalen_core::destination::testing {

using korvalen_runtime::sim::SimRuntime;
using korvalen_base::task::Duration;
using Destination = LocalDestination<SimRuntime>;
using namespace std::chrono_literals;

inline constexpr std::uint64_t kWallStart = 1'800'000'000;

inline Duration wall_now() { return SimRuntime::time_since_epoch(); }
// Rounds down to the whole second: 1'800'000'010.9 s gives 1'800'000'010.
inline std::uint32_t wall_seconds() {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(wall_now()).count());
}

// Repeats one byte over the 32-byte hash, so different bytes give different routers.
inline primitives::RouterId router(std::uint8_t byte) {
  std::vector<std::uint8_t> hash(32, byte);
  return primitives::RouterId::from(hash);
}

// `expires` is a point on the wall clock, not a lifetime: callers pass wall_now() + 600s.
inline primitives::Lease lease(std::uint8_t gateway, std::uint32_t tunnel, Duration expires) {
  return primitives::Lease{router(gateway), primitives::TunnelId(tunnel), expires};
}

// A destination's keys, and lease sets it signs.
struct Identity {
  crypto::SigningPrivateKey signing = crypto::SigningPrivateKey::random(&SimRuntime::fill_random);
  crypto::StaticPrivateKey encryption = crypto::StaticPrivateKey::random(&SimRuntime::fill_random);
  // Must stay below `signing`: members are initialised in declaration order and this one reads its
  // public key.
  primitives::Destination destination =
      primitives::Destination::from_verifying_key(signing.public_key(), &SimRuntime::fill_random);

  DestinationId id() const { return destination.id(); }

  // Signed over `leases`, published at `published` (default now) for `lifetime` seconds.
  std::vector<std::uint8_t> lease_set_bytes(std::vector<primitives::Lease> leases,
                                            std::optional<std::uint32_t> published = std::nullopt,
                                            std::uint32_t lifetime = 600) const {
    // The header's expiry (published + lifetime) and the ends of the leases are independent, so a
    // test can let either run out first.
    primitives::LeaseSet2 lease_set{
        primitives::LeaseSet2Header{destination, published.value_or(wall_seconds()), lifetime, false, std::nullopt},
        {encryption.public_key()},
        std::move(leases)};
    return primitives::LeaseSet2::serialize(std::move(lease_set), signing);
  }
  // One lease through gateway `gateway`, tunnel `tunnel`, for ten minutes.
  std::vector<std::uint8_t> lease_set_bytes(std::uint8_t gateway = 1, std::uint32_t tunnel = 7) const {
    // The braces make a one-element vector, which selects the overload above with its defaults.
    return lease_set_bytes({lease(gateway, tunnel, wall_now() + 600s)});
  }
  primitives::LeaseSet2 lease_set(std::vector<primitives::Lease> leases,
                                  std::optional<std::uint32_t> published = std::nullopt,
                                  std::uint32_t lifetime = 600) const {
    // Goes through the signed bytes, so a test gets the lease set as the parser yields it. The
    // arguments must form one that parses; an ended lease or header is no obstacle, as the
    // validity test relies on.
    auto parsed = primitives::LeaseSet2::parse<SimRuntime>(lease_set_bytes(std::move(leases), published, lifetime));
    return std::move(parsed->value);
  }
};

// The pool's side of the destination's pool handle.
struct TestPool {
  // A test ends the pool's event stream by dropping `event_tx`.
  tunnel::pool::TunnelPoolEnds ends;

  // The result of the send is dropped, so tests that flood let the simulation run between batches
  // to drain the channel.
  void push(tunnel::pool::TunnelPoolEvent event) { (void)ends.event_tx.try_send(std::move(event)); }
  template <class E>
  void push_event(E event) {
    push(tunnel::pool::TunnelPoolEvent{std::move(event)});
  }
  void push_message(i2np::Message message) { push_event(tunnel::pool::TunnelPoolEvent::Message{std::move(message)}); }

  // Drains what is queued now, in sending order, without running the simulation; a second call
  // gives only what was sent since.
  std::vector<tunnel::pool::TunnelPoolMessage> take_sent() {
    std::vector<tunnel::pool::TunnelPoolMessage> sent;
    for (;;) {
      auto next = ends.message_rx.try_recv();
      if (!next) return sent;
      sent.push_back(std::move(next).value());
    }
  }
};

// The network database's side of the destination's handle.
struct TestNetDb {
  netdb::NetDbCommandReceiver rx;

  std::vector<netdb::NetDbAction> take() {
    std::vector<netdb::NetDbAction> actions;
    for (;;) {
      auto next = rx.try_recv();
      if (!next) return actions;
      actions.push_back(std::move(next).value());
    }
  }
  // Empties the whole channel: commands of other kinds are discarded. Each query holds the sender
  // for its reply, and dropping it unanswered ends the lookup with a timeout.
  std::vector<netdb::NetDbAction::QueryLeaseSet> take_lease_set_queries() {
    std::vector<netdb::NetDbAction::QueryLeaseSet> queries;
    for (auto& action : take()) {
      if (auto* query = std::get_if<netdb::NetDbAction::QueryLeaseSet>(&action.value)) queries.push_back(std::move(*query));
    }
    return queries;
  }
};

struct Options {
  bool dont_publish = true;
  std::size_t num_inbound = 1;
  std::vector<primitives::TunnelId> outbound = {primitives::TunnelId(100)};
  // A task of the simulation polls the destination; without it the caller polls it.
  bool pumped = true;
  // Handed to the destination unchanged.
  std::uint16_t next_key_start = session::kDefaultNextKeyStart;
};

// Expires 8 s after it is made, so build it just before use.
inline session::OwnedGarlicClove clove(i2np::MessageType type, std::vector<std::uint8_t> body) {
  return session::OwnedGarlicClove{type, primitives::MessageId(1), wall_now() + 8s, {}, std::move(body)};
}

// A DatabaseStore clove carrying a lease set, keyed by its destination.
inline session::OwnedGarlicClove store_clove(const DestinationId& key, std::vector<std::uint8_t> lease_set) {
  // The key is taken as given and not compared with the lease set, so callers must pair them.
  const auto hash = key.to_bytes();
  auto body = i2np::database::DatabaseStoreBuilder(
                  hash, i2np::database::DatabaseStoreKind{i2np::database::DatabaseStoreKind::LeaseSet2{std::move(lease_set)}})
                  .build();
  return clove(i2np::MessageType::DatabaseStore, std::move(body).value());
}

// A Data clove: its 4-byte length, then the payload.
inline session::OwnedGarlicClove data_clove(std::vector<std::uint8_t> payload) {
  std::vector<std::uint8_t> body(4);
  const auto n = static_cast<std::uint32_t>(payload.size());
  // Big-endian: 200 bytes give 00 00 00 c8, 300 give 00 00 01 2c.
  for (int i = 0; i < 4; ++i) body[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  body.insert(body.end(), payload.begin(), payload.end());
  return clove(i2np::MessageType::Data, std::move(body));
}

// One destination, its pool, its network database and the task that polls it.
struct Harness {
 private:
  // Filled while the members below are made, before the destination takes them.
  std::optional<tunnel::pool::TunnelPoolHandle> handle_;
  // Both optionals and `netdb_handle` must stay above `pool` and `netdb`: make_pool() and
  // make_netdb() write into them while those members are initialised.
  std::optional<korvalen_base::task::Sender<netdb::NetDbAction>> netdb_tx_;

 public:
  // A second sender of the destination's network-database channel, to fill it.
  std::optional<netdb::NetDbHandle> netdb_handle;
  Identity identity;
  TestPool pool;
  TestNetDb netdb;
  std::unique_ptr<Destination> destination;
  std::deque<DestinationEvent> events;
  // Set once the destination's event stream has ended, not when the pool reports its shutdown.
  bool ended = false;

  Harness(korvalen_runtime::sim::Simulation& sim, Options options = {}) : Harness(sim, Identity{}, std::move(options)) {}
  Harness(korvalen_runtime::sim::Simulation& sim, Identity id, Options options)
      : identity(std::move(id)), pool{make_pool(options)}, netdb{make_netdb()} {
    // The destination's first inbound tunnel. The same lease goes into its signed lease set and
    // its list of leases.
    const auto own = lease(0xaa, 1, wall_now() + 600s);
    // The encryption key is rebuilt from its bytes, as `identity` keeps its own for signing
    // further lease sets.
    destination = std::make_unique<Destination>(Destination::create(
        identity.id(), crypto::StaticPrivateKey(identity.encryption.bytes()), identity.lease_set_bytes({own}),
        netdb::NetDbHandle(netdb_tx()), std::move(*handle_), options.outbound, std::vector<primitives::Lease>{own},
        options.dont_publish, profile::ProfileStorage<SimRuntime>::create({}, {}), options.next_key_start));
    handle_.reset();
    // The pump holds raw pointers into this Harness, so it must not be moved, and the simulation
    // must not run after it is gone.
    if (options.pumped) sim.spawn(Pump{destination.get(), &events, &ended});
  }

  DestinationId id() const { return identity.id(); }

  template <class E>
  std::vector<E> take_events() {
    // Moving a value out leaves the variant's type as it was, so the erase below still finds the
    // taken events. From found, not found, found it returns two and leaves the middle one.
    std::vector<E> out;
    for (auto& event : events) {
      if (auto* e = std::get_if<E>(&event.value)) out.push_back(std::move(*e));
    }
    std::erase_if(events, [](const DestinationEvent& e) { return std::holds_alternative<E>(e.value); });
    return out;
  }

  struct Pump {
    using Output = korvalen_base::task::Unit;
    Destination* destination;
    std::deque<DestinationEvent>* events;
    bool* ended;
    korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
      // Loops until nothing is ready, so one wake collects all waiting events; the pending
      // poll_next has then been given `cx` for the next wake.
      for (;;) {
        auto next = destination->poll_next(cx);
        if (next.is_pending()) return korvalen_base::task::Pending;
        auto event = next.take();
        // No event means the end of the stream: the task completes and polls no more.
        if (!event) {
          *ended = true;
          return Output{};
        }
        events->push_back(std::move(*event));
      }
    }
  };

 private:
  tunnel::pool::TunnelPoolEnds make_pool(const Options& options) {
    tunnel::pool::TunnelPoolConfig config{"client"};
    config.num_inbound = options.num_inbound;
    auto [handle, ends] = tunnel::pool::make_tunnel_pool_channels(std::move(config));
    handle_.emplace(std::move(handle));
    // The move is needed, as a structured binding is not moved implicitly on return.
    return std::move(ends);
  }
  TestNetDb make_netdb() {
    auto [tx, rx] = korvalen_base::task::channel<netdb::NetDbAction>(netdb::kNetDbCommandCapacity);
    // Copy first, move second: two senders then share one channel, one for the destination and one
    // for the test.
    netdb_tx_.emplace(tx);
    netdb_handle.emplace(std::move(tx));
    return TestNetDb{std::move(rx)};
  }
  korvalen_base::task::Sender<netdb::NetDbAction> netdb_tx() {
    auto tx = std::move(*netdb_tx_);
    // A moved-from optional still holds a value, so it is emptied by hand.
    netdb_tx_.reset();
    return tx;
  }
};

}  // namespace korvalen_core::destination::testing
