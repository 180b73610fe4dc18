/*
 * Builds encrypted tunnel build requests as a tunnel's creator would and runs a transit manager
 * against them in simulated time. A test describes a hop in `RequestFields`, has `short_build`
 * seal it into a message, passes that to `deliver` and reads the outcome with `sent`, `counter` or
 * `gauge`. The routing table links the two sides: it feeds the manager's request channel and holds
 * the sender whose receiver `sent` drains. Time moves only when the simulation is run, which the
 * constructor and `deliver` do for one millisecond each.
 */
#pragma once
// Test support: a creator that writes build records for one hop with the primitives, and a
// transit manager on a simulated host whose outgoing messages the test reads from the tunnel
// manager's channel.

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/crypto/hkdf.hpp"
#include "korvalen-core/events/event_manager.hpp"
#include "korvalen-core/i2np/tunnel/build/short.hpp"
#include "korvalen-core/primitives/wire.hpp"
#include "korvalen-core/tunnel/transit/manager.hpp"
#include "korvalen-base/metrics/recorder.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"
#include "korvalen-base/task/future.hpp"

namespace korvalen_core::tunnel::transit::testing {

using R = korvalen_runtime::sim::SimRuntime;
using namespace std::chrono_literals;

inline std::array<std::uint8_t, 32> filled(std::uint8_t b) {
  std::array<std::uint8_t, 32> a;
  a.fill(b);
  return a;
}
inline primitives::RouterId router_of(std::uint8_t b) { return primitives::RouterId::from(filled(b)); }

// What the creator keeps of one record to read the hop's reply.
struct SealedRecord {
  // The slot is laid out as 16 bytes of the hop's hash, the 32-byte ephemeral public key, and from
  // offset 48 the sealed record with its tag.
  std::array<std::uint8_t, kShortSlotLen> slot{};
  crypto::SecretBytes<32> chaining_key;
  std::array<std::uint8_t, 32> state_hash{};
};

// The creator's Noise_N towards `hop`, `hop_hash` leading the slot. `e` picks the ephemeral key.
inline SealedRecord seal_short_record(const NoiseContext& hop, std::span<const std::uint8_t, 32> hop_hash,
                                      const std::array<std::uint8_t, 32>& ephemeral_secret,
                                      std::span<const std::uint8_t> cleartext) {
  // These steps must mirror the hop's own: the hash takes in the hop's static key and then the
  // ephemeral key, and the shared secret is mixed into the chaining key to give the next chaining
  // key and the cipher key `k`. A different order would give the hop another key, and it could not
  // open the record.
  crypto::EphemeralPrivateKey ephemeral(ephemeral_secret);
  const auto epub = ephemeral.public_key();
  SealedRecord out;
  auto h = crypto::sha256({hop.outbound_state(), hop.public_key().bytes()});
  h = crypto::sha256({h, epub.bytes()});
  auto dh = ephemeral.diffie_hellman(hop.public_key()).value();
  crypto::SecretBytes<32> k;
  crypto::hkdf::derive_pair(hop.chaining_key(), dh.span(), {}, out.chaining_key.span(), k.span());
  // Encryption happens in place and appends the tag, so `sealed` ends up longer than `cleartext`.
  // The copy into the slot has no bounds check: cleartext and tag together must fit into
  // `kShortSlotLen` minus 48 bytes.
  std::vector<std::uint8_t> sealed(cleartext.begin(), cleartext.end());
  (void)crypto::chachapoly::ChaChaPoly(k.span()).encrypt_with_ad(h, sealed);
  // The hash is extended with the ciphertext, not the cleartext, and that is the state both sides
  // share once the record has been read.
  out.state_hash = crypto::sha256({h, sealed});
  std::copy_n(hop_hash.begin(), 16, out.slot.begin());
  std::copy(epub.bytes().begin(), epub.bytes().end(), out.slot.begin() + 16);
  std::copy(sealed.begin(), sealed.end(), out.slot.begin() + 48);
  return out;
}

// Repeats `e` 32 times as the ephemeral secret. Equal values of `e` give the same ephemeral public
// key, so pass different ones when records must differ in it.
inline SealedRecord seal_short_record(const NoiseContext& hop, std::span<const std::uint8_t, 32> hop_hash,
                                      std::uint8_t e, std::span<const std::uint8_t> cleartext) {
  return seal_short_record(hop, hop_hash, filled(e), cleartext);
}

// The defaults describe a valid middle hop whose next router differs from the harness's own, which
// is `router_of(1)`. A test sets only the fields it is about.
struct RequestFields {
  i2np::HopRole role = i2np::HopRole::Participant;
  std::uint32_t tunnel_id = 1000;
  std::uint32_t next_tunnel_id = 2000;
  primitives::RouterId next_router = router_of(9);
  std::uint32_t next_message_id = 4242;
  std::optional<std::uint32_t> request_time;  // minutes; now when absent
};

class TransitHarness {
 public:
  // This start lies 40 seconds into a minute: 1,900,000,000 / 60 is 31,666,666 with 40 left over.
  // A request time taken from the clock therefore goes up by one after 20 simulated seconds.
  static constexpr korvalen_base::task::Duration kWallStart = 1'900'000'000s;
  using Manager = TransitTunnelManager<R>;

  explicit TransitHarness(std::optional<config::TransitConfig> config = config::TransitConfig{},
                          TransitLimits limits = {}) {
    sim.set_wall_clock_start(kWallStart);
    auto [manager_tx, manager_rx_] = korvalen_base::task::channel<TunnelManagerMessage>(kManagerChannelCapacity);
    auto [transit_tx, transit_rx] = korvalen_base::task::channel<TransitRequest>(kTransitChannelCapacity);
    manager_rx.emplace(std::move(manager_rx_));
    routing_table.emplace(local_id, std::move(manager_tx), std::move(transit_tx));
    auto [shutdown_tx_, shutdown_rx] = korvalen_base::task::oneshot<shutdown::CompletionSender>();
    // Kept in a member so that the sender outlives the constructor and a test can start the
    // shutdown through it.
    shutdown_tx.emplace(std::move(shutdown_tx_));
    auto events = events::EventManager<R>::create(std::nullopt);
    // Has to come before the handle is moved into the manager below.
    counters_handle.emplace(events.handle);
    manager->emplace(std::move(config), noise, local_id, std::move(events.handle),
                     korvalen_base::metrics::MetricsHandle::for_recorder(recorder), *routing_table,
                     std::move(transit_rx), shutdown::ShutdownHandle(std::move(shutdown_rx)), limits);
    // The task captures the shared pointers and not `this`, so the manager and the flag stay valid
    // for as long as the task exists.
    host.spawn(korvalen_base::task::poll_fn(
        [m = manager, f = finished](korvalen_base::task::Context& cx) -> korvalen_base::task::Poll<korvalen_base::task::Unit> {
          if ((*m)->poll(cx).is_pending()) return korvalen_base::task::Pending;
          *f = true;
          // Destroys the manager as soon as it has finished, which also releases what it holds.
          m->reset();
          return korvalen_base::task::Unit{};
        }));
    // Gives the manager task its first poll before the test does anything.
    sim.run_for(1ms);
  }

  // Valid only until the manager finishes; after that the optional is empty, so look at `finished`
  // first.
  Manager& m() { return **manager; }

  // An absent `request_time` is filled in from the simulated clock at the time of the call,
  // rounded down to the minute. Set it to build requests that are too old or too far ahead.
  std::vector<std::uint8_t> cleartext(const RequestFields& f) const {
    const auto minutes = f.request_time.value_or(static_cast<std::uint32_t>(now_seconds() / 60));
    auto next = f.next_router.to_bytes();
    auto c = i2np::tunnel::build::ShortTunnelBuildRecord::serialize_fields(
        ids::TunnelId(f.tunnel_id), ids::TunnelId(f.next_tunnel_id), next, f.role, minutes, 600, f.next_message_id);
    return std::vector<std::uint8_t>(c.begin(), c.end());
  }

  // A ShortTunnelBuild of `records` slots, ours at `own` (sealed with ephemeral `e`), the others random.
  std::pair<i2np::Message, SealedRecord> short_build(const RequestFields& f, std::size_t records = 4,
                                                     std::size_t own = 1, std::uint8_t e = 0x55) {
    return short_build(f, records, own, filled(e));
  }
  // `own` must be less than `records`, or the slot is copied past the end of the payload. With 4
  // records and `own` 1, the payload is one count byte and four slots, and ours starts at 1 +
  // `kShortSlotLen`.
  std::pair<i2np::Message, SealedRecord> short_build(const RequestFields& f, std::size_t records, std::size_t own,
                                                     const std::array<std::uint8_t, 32>& ephemeral_secret) {
    auto sealed = seal_short_record(noise, hash, ephemeral_secret, cleartext(f));
    i2np::Message message;
    message.message_type = i2np::MessageType::ShortTunnelBuild;
    message.message_id = 77;
    message.expiration = std::chrono::floor<std::chrono::seconds>(wall_now()) + 60s;
    message.payload.assign(1 + records * kShortSlotLen, 0);
    message.payload[0] = static_cast<std::uint8_t>(records);
    // The filler follows a fixed pattern, so every run builds the same bytes: index 1 gets 10, and
    // index 37 gets 262, which wraps to 6. Starting at 1 leaves the count byte alone, and our slot
    // is written over the pattern afterwards.
    for (std::size_t i = 1; i < message.payload.size(); ++i) message.payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
    std::copy(sealed.slot.begin(), sealed.slot.end(), message.payload.begin() + 1 + own * kShortSlotLen);
    return {std::move(message), std::move(sealed)};
  }

  // As if handed over by `previous_hop`'s session (none: out of one of our own tunnels).
  void deliver(i2np::Message message, std::optional<primitives::RouterId> previous_hop = std::nullopt) {
    (void)routing_table->route_local(std::move(message), std::move(previous_hop));
    // Lets the manager take the message, so that its effects can be checked once this returns.
    sim.run_for(1ms);
  }

  // Everything the transit side handed the tunnel manager since the last call.
  std::vector<TunnelManagerMessage> sent() {
    std::vector<TunnelManagerMessage> out;
    for (;;) {
      // Does not wait: the loop ends at the first failed receive. Messages are removed as they are
      // read, so a second call returns only newer ones.
      auto next = manager_rx->try_recv();
      if (!next.ok()) break;
      out.push_back(std::move(next).value());
    }
    return out;
  }

  // Has to agree with the wall clock set in the constructor, as expirations and request times in
  // the built messages are derived from it.
  korvalen_base::task::Duration wall_now() const { return kWallStart + sim.elapsed(); }
  // A metric that was never recorded reads as 0, just like one recorded with that value.
  std::uint64_t counter(std::string_view name) const { return recorder->counter_value(name).value_or(0); }
  double gauge(std::string_view name) const { return recorder->gauge_value(name).value_or(0); }
  std::uint64_t now_seconds() const {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(wall_now()).count());
  }

  // Declared first, so that it is dropped last.
  korvalen_runtime::sim::Simulation sim{11};
  // Refers to an object made by `sim`, so it has to be declared after it.
  korvalen_runtime::sim::Host& host = sim.add_host(korvalen_base::net::IpAddr::v4(10, 0, 0, 1));
  primitives::RouterId local_id = router_of(1);
  // The same 32 bytes as `local_id` and the hash given to `noise`. Change the three together, or
  // records will be addressed to a different router than the one under test.
  std::array<std::uint8_t, 32> hash = filled(1);
  NoiseContext noise = NoiseContext::create(crypto::StaticPrivateKey(filled(0x21)), filled(1));
  std::shared_ptr<korvalen_base::metrics::Recorder> recorder = std::make_shared<korvalen_base::metrics::Recorder>();
  std::optional<ManagerReceiver> manager_rx;
  std::optional<TunnelRoutingTable> routing_table;
  std::optional<korvalen_base::task::OneshotSender<shutdown::CompletionSender>> shutdown_tx;
  std::optional<events::EventHandle<R>> counters_handle;
  // The optional is empty until the constructor fills it, because the manager needs channels that
  // are created there.
  std::shared_ptr<std::optional<Manager>> manager = std::make_shared<std::optional<Manager>>();
  std::shared_ptr<bool> finished = std::make_shared<bool>(false);
  // Feedback senders the test keeps unanswered.
  std::vector<Feedback> held_feedbacks;
};

}  // namespace korvalen_core::tunnel::transit::testing
