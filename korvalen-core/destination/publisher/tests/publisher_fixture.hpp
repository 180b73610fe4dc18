/*
 * Builds a lease-set manager together with its surroundings inside one simulation and decodes what
 * it sends. The constructor wires the parts and spawns two tasks, one answering network database
 * requests and one polling the manager; they make progress as the test advances virtual time. Both
 * the test and the database task hold the same script, so a change to it affects the requests
 * handled afterwards. Messages wait in the pool's channel until they are taken, and each is then
 * decrypted with the private key of the floodfill it addresses. The simulation has to outlive
 * everything created on it.
 */
#pragma once
// A lease-set manager on the simulated runtime with what it talks to: a scripted network
// database (it answers floodfill requests with a list the test sets and router-info lookups
// from a table of router infos), the receiving end of the pool's message channel, floodfills
// with their keys, and a destination that signs its own lease sets. A task polls the manager;
// the test reaches the manager through call(), which runs on the simulation.

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/destination/publisher/lease_set_manager.hpp"
#include "korvalen-core/i2np/database/lookup.hpp"
#include "korvalen-core/i2np/database/store.hpp"
#include "korvalen-core/i2np/garlic.hpp"
#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/netdb/tests/fixtures.hpp"
#include "korvalen-core/primitives/destination.hpp"
#include "korvalen-core/tunnel/pool/handle.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace korvalen_core::destination::publisher::testing {

using korvalen_runtime::sim::SimRuntime;
using Manager = LeaseSetManager<SimRuntime>;
using namespace std::chrono_literals;

// Virtual time zero corresponds to this wall-clock time, so 10 s into a test is 1'700'000'010.
inline constexpr auto kWallClockStart = std::chrono::seconds(1'700'000'000);

// Runs a function once, on the simulation.
struct Call {
  using Output = korvalen_base::task::Unit;
  // Callers may capture locals by reference, because call() blocks until the function has run.
  std::function<void()> fn;
  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context&) {
    // The first poll does all the work and reports completion, so the function runs once.
    fn();
    return Output{};
  }
};

struct NetDbScript {
  netdb::NetDbCommandReceiver rx;
  // Not owned; the fixture keeps the storage alive and at a fixed address.
  profile::ProfileStorage<SimRuntime>* storage = nullptr;
  netdb::Floodfills floodfills;  // the answer to every floodfill request
  bool drop_floodfill_requests = false;
  // Router infos a lookup finds (and puts into the storage); a router absent here is
  // answered with ValueNotFound, one in `silent` gets no answer until `release_silent`.
  std::map<primitives::RouterId, primitives::RouterInfo> findable;
  std::set<primitives::RouterId> found_but_missing;  // answered Ok, put nowhere
  std::set<primitives::RouterId> silent;
  // Keeping the senders here leaves those queries open; destroying one would end the query without
  // an answer, which the receiver can tell from silence.
  std::vector<korvalen_base::task::OneshotSender<netdb::RouterInfoResult>> held;
  std::size_t floodfill_requests = 0;
  std::vector<primitives::RouterId> router_queries;
};

struct NetDbTask {
  using Output = korvalen_base::task::Unit;
  std::shared_ptr<NetDbScript> script;

  // Handles requests until the receiver is pending, which leaves the task registered for the next
  // wake-up. A closed channel yields an empty action and ends the task.
  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    for (;;) {
      auto next = script->rx.poll_recv(cx);
      if (next.is_pending()) return korvalen_base::task::Pending;
      auto action = next.take();
      if (!action) return Output{};
      std::visit([&](auto& a) { handle(a); }, action->value);
    }
  }

  void handle(netdb::NetDbAction::GetClosestFloodfills& a) {
    // Counted before the drop check, so requests that get no answer are included.
    ++script->floodfill_requests;
    // Returning without a send destroys the sender together with the action, and the manager sees
    // its request dropped.
    if (script->drop_floodfill_requests) return;
    (void)a.tx.send(script->floodfills);
  }
  void handle(netdb::NetDbAction::QueryRouterInfo& a) {
    script->router_queries.push_back(a.router_id);
    if (script->silent.contains(a.router_id)) {
      script->held.push_back(std::move(a.tx));
    } else if (script->found_but_missing.contains(a.router_id)) {
      (void)a.tx.send(netdb::RouterInfoResult());
    } else if (auto it = script->findable.find(a.router_id); it != script->findable.end()) {
      // The router info goes into the storage before the answer, so it is there when the manager
      // acts on the result.
      script->storage->add_router(it->second);
      (void)a.tx.send(netdb::RouterInfoResult());
    } else {
      (void)a.tx.send(err(error::QueryError::ValueNotFound));
    }
  }
  // Takes the actions without an overload of their own and ignores them; for the two kinds above,
  // the plain function wins over the template.
  template <class A>
  void handle(A&) {}
};

// Polls the manager until it ends.
struct ManagerTask {
  using Output = korvalen_base::task::Unit;
  // Both pointers refer to members of the fixture, which owns the manager and exposes the flag to
  // the tests.
  Manager* manager;
  bool* ended;
  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    if (manager->poll(cx).is_pending()) return korvalen_base::task::Pending;
    *ended = true;
    return Output{};
  }
};

// Holds the full router with its private static key, which lets the fixture read what was sealed
// to this floodfill.
struct Floodfill {
  netdb::testing::TestRouter router;
  primitives::RouterId id() const { return router.id(); }
  crypto::StaticPublicKey key() const { return router.static_key.public_key(); }
};

// What a floodfill reads in one message the manager handed to the pool.
struct Opened {
  // The time at which the test took the message, not the moment the manager handed it over.
  korvalen_base::task::Duration sent_at{0};  // virtual time
  primitives::RouterId to = primitives::RouterId::from(std::array<std::uint8_t, 32>{});
  bool router_delivery = false;
  std::optional<primitives::TunnelId> outbound;
  std::vector<std::uint8_t> raw;  // the I2NP message as handed to the pool
  i2np::Message message;
  std::uint32_t length_field = 0;
  std::uint32_t date_time = 0;
  std::size_t num_blocks = 0;
  bool local_clove = false;
  i2np::MessageType clove_type = i2np::MessageType::Data;
  korvalen_base::task::Duration clove_expiration{0};
  std::vector<std::uint8_t> body;  // the clove's body
  std::optional<i2np::database::DatabaseStore> store;
  std::optional<i2np::database::DatabaseLookup> lookup;
  // Set last, so it is true only if every decoding step worked. After an early return the fields
  // read up to that point are filled and the others keep their defaults.
  bool opened = false;
};

struct Identity {
  // Has to be declared before destination, whose initializer derives from this key; members are
  // initialized in declaration order.
  crypto::SigningPrivateKey signing = crypto::SigningPrivateKey::random(&SimRuntime::fill_random);
  crypto::StaticPrivateKey encryption = crypto::StaticPrivateKey::random(&SimRuntime::fill_random);
  primitives::Destination destination =
      primitives::Destination::from_verifying_key(signing.public_key(), &SimRuntime::fill_random);

  primitives::DestinationId id() const { return destination.id(); }

  // Unsigned, for handing straight to the manager as a parsed lease set. Its lifetime is 600 s
  // from the given publication time.
  primitives::LeaseSet2 lease_set(std::uint32_t published, const std::vector<primitives::Lease>& leases) const {
    return primitives::LeaseSet2{primitives::LeaseSet2Header{destination, published, 600, false, std::nullopt},
                                 {encryption.public_key()},
                                 leases};
  }
  // The same lease set signed and serialized into a shared constant buffer, as the manager
  // receives it for publication.
  LeaseSetBytes signed_lease_set(std::uint32_t published, const std::vector<primitives::Lease>& leases) const {
    return std::make_shared<const std::vector<std::uint8_t>>(
        primitives::LeaseSet2::serialize(lease_set(published, leases), signing));
  }
};

// The gateway byte fills the whole router hash, so lease(0xa1, 7001) points to a router of 32
// bytes 0xa1. It expires 600 s after the start, whatever the current virtual time is.
inline primitives::Lease lease(std::uint8_t gateway, std::uint32_t tunnel_id) {
  std::array<std::uint8_t, 32> hash;
  hash.fill(gateway);
  return primitives::Lease{primitives::RouterId::from(hash), primitives::TunnelId(tunnel_id),
                           kWallClockStart + std::chrono::seconds(600)};
}

// A signed router info with a dialable NTCP2 address, so the profile storage takes it.
inline netdb::testing::TestRouter make_test_router(std::uint64_t seed, const std::string& caps) {
  const auto ip = korvalen_base::net::IpAddr::v4(10, static_cast<std::uint8_t>(seed >> 16),
                                                 static_cast<std::uint8_t>(seed >> 8), static_cast<std::uint8_t>(seed));
  return netdb::testing::make_router(seed, caps, korvalen_base::net::SocketAddr(ip, 25115));
}

struct Options {
  std::size_t num_inbound = 1;
  bool dont_publish = false;
  // Used twice: as the manager's starting tunnels and as the content of the first signed lease
  // set, so the two agree.
  std::vector<primitives::Lease> leases = {lease(0xa1, 7001)};
  std::size_t num_floodfills = 3;
  std::uint64_t seed = 7;
};

class PublisherFixture {
  // First, so that everything below is dropped before the simulation.
  Options options_;
  korvalen_runtime::sim::Simulation sim_;

 public:
  explicit PublisherFixture(Options options = {}) : options_(std::move(options)), sim_(options_.seed) {
    sim_.set_wall_clock_start(kWallClockStart);
    for (std::size_t i = 0; i < options_.num_floodfills; ++i) {
      // Consecutive seeds from 100 on give each floodfill its own keys and address, the same in
      // every run.
      floodfills.push_back(Floodfill{make_test_router(100 + i, "Xf")});
    }
    // Everything that depends on the runtime is created on the simulation. The order matters: the
    // storage comes before the script that points to it, and the channels come before the manager
    // that uses them.
    call([&] {
      storage_ = std::make_unique<profile::ProfileStorage<SimRuntime>>(
          profile::ProfileStorage<SimRuntime>::create(std::span<const std::vector<std::uint8_t>>{}, {}));
      auto [handle, rx] = netdb::NetDbHandle::channel();
      script = std::make_shared<NetDbScript>();
      script->rx = std::move(rx);
      script->storage = storage_.get();
      for (const auto& f : floodfills) script->floodfills.emplace_back(f.id(), f.key());
      auto [pool, ends] = tunnel::pool::make_tunnel_pool_channels(tunnel::pool::TunnelPoolConfig{"client"});
      pool_ = std::make_unique<tunnel::pool::TunnelPoolHandle>(std::move(pool));
      ends_ = std::make_unique<tunnel::pool::TunnelPoolEnds>(std::move(ends));
      sim_.spawn(NetDbTask{script});
      // Signed before the manager exists, because the manager takes the bytes in its constructor;
      // virtual time is still zero here.
      lease_set_bytes = identity.signed_lease_set(now_seconds(), options_.leases);
      manager_ = std::make_unique<Manager>(
          options_.leases, identity.id(), pool_->sender(), options_.num_inbound, handle,
          tunnel::NoiseContext(crypto::StaticPrivateKey(identity.encryption.bytes()), identity.id().to_bytes()),
          *storage_, options_.dont_publish, lease_set_bytes);
      sim_.spawn(ManagerTask{manager_.get(), &ended});
    });
  }

  ~PublisherFixture() {
    // Teardown also runs on the simulation. The manager goes first, while the channel ends and the
    // storage it was given still exist.
    call([&] {
      manager_.reset();
      ends_.reset();
      pool_.reset();
    });
  }

  void call(std::function<void()> fn) { sim_.block_on(Call{std::move(fn)}); }
  void run_for(korvalen_base::task::Duration d) { sim_.run_for(d); }
  korvalen_base::task::Duration now() const { return sim_.elapsed(); }
  // Cuts off the fraction: 10.9 s after the start still counts as second 10.
  std::uint32_t now_seconds() const {
    return static_cast<std::uint32_t>((kWallClockStart + std::chrono::duration_cast<std::chrono::seconds>(sim_.elapsed())).count());
  }

  Manager& manager() { return *manager_; }
  korvalen_runtime::sim::Simulation& sim() { return sim_; }
  profile::ProfileStorage<SimRuntime>& storage() { return *storage_; }
  tunnel::pool::PoolMessageSender pool_sender() { return pool_->sender(); }
  std::string_view state() { return to_string(manager_->state()); }
  std::array<std::uint8_t, 32> key() const { return identity.id().to_bytes(); }

  // Floodfills ordered by closeness to our key today, closest first.
  std::vector<Floodfill> by_distance() const {
    netdb::RouterSet set;
    for (const auto& f : floodfills) set.insert(f.id());
    std::vector<Floodfill> out;
    const auto k = key();
    // The closest n come back as a set without an order, so the order is found by growing n: {A},
    // then {A, B}, then {A, B, C}, each step appending the one router not listed yet.
    for (std::size_t n = 1; n <= floodfills.size(); ++n) {
      const auto closest = netdb::closest_n_in_set<SimRuntime>(k, set, n);
      for (const auto& f : floodfills) {
        if (closest.contains(f.id()) &&
            std::none_of(out.begin(), out.end(), [&](const Floodfill& o) { return o.id() == f.id(); })) {
          out.push_back(f);
        }
      }
    }
    return out;
  }

  // Everything handed to the pool since the last call, opened with the addressed floodfill's key.
  std::vector<Opened> take_sent() {
    std::vector<Opened> out;
    for (;;) {
      // Does not wait; an empty channel ends the loop.
      auto next = ends_->message_rx.try_recv();
      if (!next.ok()) break;
      out.push_back(open(std::move(next).value()));
    }
    // All messages taken in one call get the same time, so exact times need frequent calls.
    for (auto& o : out) o.sent_at = now();
    return out;
  }

  // Sent messages as they are taken at every step of `step` over `duration`.
  std::vector<Opened> run_collecting(korvalen_base::task::Duration duration, korvalen_base::task::Duration step = 100ms) {
    std::vector<Opened> all;
    // Whole steps only: 250 ms in steps of 100 ms runs for 300 ms.
    for (korvalen_base::task::Duration t{0}; t < duration; t += step) {
      run_for(step);
      auto sent = take_sent();
      for (auto& o : sent) o.sent_at = now();
      all.insert(all.end(), std::make_move_iterator(sent.begin()), std::make_move_iterator(sent.end()));
    }
    return all;
  }

  // The pointer refers to an element of the vector and stays valid only while no floodfill is
  // added or removed.
  const Floodfill* floodfill(const primitives::RouterId& id) const {
    for (const auto& f : floodfills) {
      if (f.id() == id) return &f;
    }
    return nullptr;
  }

  // Undoes the sealing layer by layer: delivery, message header, length and ephemeral key,
  // encryption, garlic blocks, and finally the store or lookup in the clove. A step that fails
  // returns what has been read so far, with opened still false.
  Opened open(tunnel::pool::TunnelPoolMessage element) const {
    Opened o;
    std::vector<std::uint8_t> bytes;
    if (auto* d = std::get_if<tunnel::pool::TunnelPoolMessage::RouterDelivery>(&element.value)) {
      o.router_delivery = true;
      o.to = d->router_id;
      o.outbound = d->outbound_tunnel;
      bytes = std::move(d->message);
    } else {
      return o;
    }
    o.raw = bytes;
    auto message = i2np::Message::parse_standard(bytes);
    const auto* target = floodfill(o.to);
    // 36 bytes are the four-byte length and the 32-byte ephemeral public key; the fixed offsets
    // below rely on this check.
    if (!message || !target || message->message_type != i2np::MessageType::Garlic || message->payload.size() < 36) {
      return o;
    }
    o.message = *message;
    const auto& garlic = o.message.payload;
    // Big-endian: 00 00 01 90 reads as 400. The value is only recorded, and the tests compare it
    // with the real size.
    o.length_field = (std::uint32_t(garlic[0]) << 24) | (std::uint32_t(garlic[1]) << 16) |
                     (std::uint32_t(garlic[2]) << 8) | garlic[3];
    // Takes the floodfill's part in the handshake, with its private key and its own router hash.
    tunnel::NoiseContext floodfill_noise(crypto::StaticPrivateKey(target->router.static_key.bytes()),
                                         target->id().to_bytes());
    // Bytes 4 to 35 are the sender's ephemeral public key; everything from 36 on is ciphertext.
    auto key = floodfill_noise.derive_inbound_garlic_key(std::span<const std::uint8_t, 32>(garlic.data() + 4, 32));
    if (!key.ok()) return o;
    std::vector<std::uint8_t> sealed(garlic.begin() + 36, garlic.end());
    crypto::chachapoly::ChaChaPoly cipher(key.value().key.span());
    // Decrypts in place, so sealed holds the plain blocks when it is parsed next. A wrong key or a
    // changed byte fails authentication here.
    if (!cipher.decrypt_with_ad(key.value().associated_data, sealed).ok()) return o;
    auto parsed = i2np::garlic::GarlicMessage::parse(sealed);
    if (!parsed) return o;
    o.num_blocks = parsed->blocks.size();
    for (const auto& block : parsed->blocks) {
      if (const auto* dt = std::get_if<i2np::garlic::block::DateTime>(&block)) o.date_time = dt->timestamp;
      if (const auto* clove = std::get_if<i2np::garlic::block::GarlicClove>(&block)) {
        o.local_clove = clove->delivery_instructions.kind == i2np::garlic::DeliveryKind::Local;
        o.clove_type = clove->message_type;
        o.clove_expiration = clove->expiration;
        o.body.assign(clove->message_body.begin(), clove->message_body.end());
      }
    }
    // Other clove types leave both results empty. A store that does not parse leaves its result
    // empty too, yet the message still counts as opened.
    if (o.clove_type == i2np::MessageType::DatabaseStore) {
      o.store = i2np::database::DatabaseStore::parse_with(
          o.body, [](std::span<const std::uint8_t>, std::size_t) { return std::optional<std::vector<std::uint8_t>>(); },
          now_seconds());
    } else if (o.clove_type == i2np::MessageType::DatabaseLookup) {
      o.lookup = i2np::database::DatabaseLookup::parse(o.body);
    }
    o.opened = true;
    return o;
  }

  Identity identity;
  std::vector<Floodfill> floodfills;
  std::shared_ptr<NetDbScript> script;
  LeaseSetBytes lease_set_bytes;
  // Set by the polling task when the manager finishes, which lets a test tell an ended manager
  // from an idle one.
  bool ended = false;

 private:
  // Declared before the manager so that it is destroyed after it; held by pointer because the
  // script keeps its address.
  std::unique_ptr<profile::ProfileStorage<SimRuntime>> storage_;
  std::unique_ptr<tunnel::pool::TunnelPoolHandle> pool_;
  std::unique_ptr<tunnel::pool::TunnelPoolEnds> ends_;
  std::unique_ptr<Manager> manager_;
};

}  // namespace korvalen_core::destination::publisher::testing
