/*
 * Provides the peers that session tests talk through. A Peer makes its keys, signs a lease set
 * with them, builds a manager on both and spawns a pump on the simulation. Tests call encrypt and
 * decrypt on the manager directly and carry the bodies by hand, while messages the manager sends
 * unprompted reach the outbox only when the simulation runs. The pump keeps raw pointers into its
 * Peer, so a Peer must stay where it was built for as long as the simulation runs.
 */
#pragma once
// Destinations with their own keys and signed lease sets, each with a session manager whose
// stream a task on the simulated runtime drains into an outbox.

#include <deque>
#include <memory>
#include <string_view>

#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/destination/session/manager.hpp"
#include "korvalen-core/destination/session/tests/driver.hpp"
#include "korvalen-core/primitives/destination.hpp"
#include "korvalen-core/primitives/lease_set.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace korvalen_core::destination::session::testing {

using korvalen_runtime::sim::SimRuntime;
using Manager = RatchetSessionManager<SimRuntime>;

struct Identity {
  // The order of these members matters: destination is initialised from signing, so signing must
  // be declared first.
  crypto::SigningPrivateKey signing = crypto::SigningPrivateKey::random(&SimRuntime::fill_random);
  crypto::StaticPrivateKey encryption = crypto::StaticPrivateKey::random(&SimRuntime::fill_random);
  primitives::Destination destination =
      primitives::Destination::from_verifying_key(signing.public_key(), &SimRuntime::fill_random);

  DestinationId id() const { return destination.id(); }
  // A lease set signed now with one lease; `keys` defaults to our encryption key.
  std::vector<std::uint8_t> lease_set(std::uint8_t gateway = 1,
                                      std::optional<crypto::StaticPublicKey> key = std::nullopt) const {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(SimRuntime::time_since_epoch());
    // The gateway byte fills the whole router hash, so lease_set(2) and lease_set(3) differ even
    // when signed within the same second.
    std::vector<std::uint8_t> router(32, gateway);
    primitives::LeaseSet2 lease_set{
        primitives::LeaseSet2Header{destination, static_cast<std::uint32_t>(now.count()), 600, false, std::nullopt},
        {key.value_or(encryption.public_key())},
        {primitives::Lease{primitives::RouterId::from(router), primitives::TunnelId(7), now + std::chrono::seconds(600)}}};
    return primitives::LeaseSet2::serialize(std::move(lease_set), signing);
  }
};

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A manager and the events its task took from its stream.
struct Peer {
  Identity identity;
  std::unique_ptr<Manager> manager;
  std::deque<SessionManagerEvent> outbox;
  bool ended = false;

  explicit Peer(korvalen_runtime::sim::Simulation& sim, std::uint16_t next_key_start = kDefaultNextKeyStart) {
    // The manager gets a private key rebuilt from the bytes, and identity keeps its own for
    // signing later lease sets.
    manager = std::make_unique<Manager>(identity.id(), crypto::StaticPrivateKey(identity.encryption.bytes()),
                                        identity.lease_set(), next_key_start);
    sim.spawn(Pump{manager.get(), &outbox, &ended});
  }
  DestinationId id() const { return identity.id(); }
  // Works one way only: the other manager learns nothing here and has to take our key from a
  // NewSession.
  void knows(const Peer& other) { manager->add_remote_destination(other.id(), other.identity.encryption.public_key()); }

  std::vector<SendMessage> take_sent() {
    std::vector<SendMessage> sent;
    for (auto& event : outbox) {
      if (auto* message = std::get_if<SendMessage>(&event)) sent.push_back(std::move(*message));
    }
    // A moved-from message still holds the SendMessage alternative, so this finds each one taken
    // above. SessionTerminated events stay in the outbox.
    std::erase_if(outbox, [](const auto& e) { return std::holds_alternative<SendMessage>(e); });
    return sent;
  }

  struct Pump {
    using Output = korvalen_base::task::Unit;
    Manager* manager;
    std::deque<SessionManagerEvent>* outbox;
    bool* ended;
    korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
      for (;;) {
        auto next = manager->poll_next(cx);
        // Looping until pending empties everything that is ready in one wake.
        if (next.is_pending()) return korvalen_base::task::Pending;
        auto event = next.take();
        if (!event) {
          *ended = true;
          return Output{};
        }
        outbox->push_back(std::move(*event));
      }
    }
  };
};

// The data payloads among `cloves`, without their length prefix.
inline std::vector<std::vector<std::uint8_t>> data_payloads(const std::vector<OwnedGarlicClove>& cloves) {
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& clove : cloves) {
    // The first four bytes are the length: 00 00 00 01 78 yields "x". A shorter body is skipped,
    // and one of exactly four bytes yields an empty payload.
    if (clove.message_type == i2np::MessageType::Data && clove.message_body.size() >= 4) {
      out.emplace_back(clove.message_body.begin() + 4, clove.message_body.end());
    }
  }
  return out;
}

inline std::size_t stores_in(const std::vector<OwnedGarlicClove>& cloves) {
  return static_cast<std::size_t>(std::count_if(cloves.begin(), cloves.end(), [](const auto& c) {
    return c.message_type == i2np::MessageType::DatabaseStore;
  }));
}

}  // namespace korvalen_core::destination::session::testing
