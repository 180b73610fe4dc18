#pragma once
// Test owner of one local destination on a simulated router, doing what a SAM session does: it
// asks the router's tunnel manager for a client pool, builds the destination once the pool's
// first tunnels are up, signs every lease set the destination asks for and polls the
// destination from a task on the router's host.
//
// Between the destination and its pool sits a relay: the destination holds a second pool
// handle, whose channel ends the relay joins to the real pool's, and the relay drops a seeded
// share of the messages each way. The same task sends numbered 1 KiB messages to a peer at a
// steady rate, through a routing-path handle (as a stream does) or by destination id, and
// records what arrives.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/destination/local/local_destination.hpp"
#include "korvalen-core/primitives/destination.hpp"
#include "korvalen-core/primitives/lease_set.hpp"
#include "korvalen-core/tunnel/pool/handle.hpp"
#include "korvalen-core/tunnel/pool/network/tests/sim_network.hpp"
#include "korvalen-core/tunnel/pool/tunnel_pool_config.hpp"
#include "korvalen-base/task/future.hpp"

namespace korvalen_core::destination::network::testing {

using R = korvalen_runtime::sim::SimRuntime;
using SimNetwork = tunnel::pool::network::testing::SimNetwork;
using Destination = LocalDestination<R>;
using PathHandle = routing_path::RoutingPathHandle<R>;
using korvalen_base::task::Context;
using korvalen_base::task::Poll;
using korvalen_base::task::Unit;

inline constexpr std::size_t kPayloadSize = 1024;

// 1 KiB whose every byte follows from the number and the sender, so that a damaged or
// misdelivered payload shows.
inline std::vector<std::uint8_t> numbered(std::uint32_t n, std::uint8_t from) {
  std::vector<std::uint8_t> payload(kPayloadSize);
  for (int i = 0; i < 4; ++i) payload[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  for (std::size_t i = 4; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(n * 31 + i * 7 + from);
  return payload;
}

inline std::uint32_t number_of(const std::vector<std::uint8_t>& payload) {
  return std::uint32_t{payload[0]} << 24 | std::uint32_t{payload[1]} << 16 | std::uint32_t{payload[2]} << 8 |
         payload[3];
}

// Seeded drop decisions of one relay direction (splitmix64), independent of the simulation's own
// draws.
class Loss {
 public:
  Loss(std::uint64_t seed, double rate) : state_(seed), threshold_(static_cast<std::uint64_t>(rate * 1e6)) {}
  bool drop() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    ++seen_;
    const bool dropped = z % 1'000'000 < threshold_;
    dropped_ += dropped ? 1 : 0;
    return dropped;
  }
  std::uint64_t seen() const noexcept { return seen_; }
  std::uint64_t dropped() const noexcept { return dropped_; }

 private:
  std::uint64_t state_;
  std::uint64_t threshold_;
  std::uint64_t seen_ = 0;
  std::uint64_t dropped_ = 0;
};

inline void fold(std::uint64_t& digest, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    digest ^= (value >> (8 * i)) & 0xff;
    digest *= 0x100000001b3ULL;
  }
}

// How the owner sends its numbered messages.
struct Traffic {
  DestinationId peer;
  std::uint8_t peer_byte = 0;  // what the peer's payloads are made with
  bool via_routing_path = false;
  std::uint32_t count = 0;
  std::chrono::milliseconds window{0};  // the messages are spread evenly over it
};

// Everything the test reads back.
struct Record {
  std::size_t lease_sets_signed = 0;
  std::uint32_t last_published = 0;
  std::set<DestinationId> found;
  std::vector<std::pair<DestinationId, error::QueryError>> not_found;
  std::size_t sessions_terminated = 0;
  bool pool_shut_down = false;
  bool ended = false;  // the destination's stream ended
  // Arrivals by number, and those that were not the expected bytes.
  std::map<std::uint32_t, int> arrivals;
  std::size_t damaged = 0;
  std::optional<korvalen_base::task::Duration> first_arrival;
  // Folds every arrival's number and virtual time, in arrival order: one seed, one digest.
  std::uint64_t arrival_digest = 0xcbf29ce484222325ULL;
  // Sending.
  std::uint32_t sent = 0;
  std::size_t send_errors = 0;
  std::size_t no_path = 0;
  std::set<primitives::TunnelId> outbound_used;  // our outbound tunnels the paths took
  std::set<primitives::TunnelId> leases_used;    // the peer's leases the paths took
  std::size_t path_changes = 0;
  // The relay: messages it could not hand on because a channel was full or closed.
  std::size_t relay_refused = 0;
  // The handle of a remote that never published.
  bool stranger_finished = false;
  std::uint32_t stranger_retries = 0;
};

class DestinationOwner {
 public:
  DestinationOwner(SimNetwork& net, std::size_t router, tunnel::pool::TunnelPoolConfig config, std::uint64_t seed,
                   double loss, std::uint16_t next_key_start)
      : net_(net), router_(router), state_(std::make_shared<State>(seed, loss)) {
    state_->next_key_start = next_key_start;
    state_->from = static_cast<std::uint8_t>(router);
    net.on(router, [&](Context&) {
      auto& s = *state_;
      s.signing.emplace(crypto::SigningPrivateKey::random(&R::fill_random));
      s.encryption.emplace(crypto::StaticPrivateKey::random(&R::fill_random));
      s.identity.emplace(primitives::Destination::from_verifying_key(s.signing->public_key(), &R::fill_random));
      s.netdb.emplace(net.router(router).netdb_handle());
      s.profiles.emplace(net.router(router).profile_storage());
      s.config = config;
      auto manager = net.router(router).tunnel_manager();
      auto asked = manager.create_tunnel_pool(std::move(config));
      if (asked.ok()) s.pool_reply.emplace(std::move(asked).value());
    });
    auto state = state_;
    net.host(router).spawn(korvalen_base::task::poll_fn([state](Context& cx) -> Poll<Unit> { return state->poll(cx); }));
  }

  DestinationId id() const { return state_->identity->id(); }
  bool built() const { return state_->destination.has_value(); }
  Destination& destination() { return *state_->destination; }
  const Record& record() const { return state_->record; }
  const Loss& inbound_loss() const { return state_->loss_in; }
  const Loss& outbound_loss() const { return state_->loss_out; }

  // The owner asks for a remote's lease set, as a session that resolves a name does.
  LeaseSetStatus query_lease_set(const DestinationId& remote) {
    LeaseSetStatus status = LeaseSetStatus::Pending;
    net_.on(router_, [&](Context&) {
      status = state_->destination->query_lease_set(remote);
      state_->wake();
    });
    return status;
  }

  // Starts sending; through a routing path, the owner binds a handle to the peer first. A
  // destination that only answers starts once the peer's first message has arrived.
  void start_traffic(Traffic traffic, bool after_first_arrival) {
    net_.on(router_, [&](Context&) {
      auto& s = *state_;
      if (traffic.via_routing_path) s.path.emplace(s.destination->routing_path_manager().handle(traffic.peer));
      s.traffic = std::move(traffic);
      s.wait_for_peer = after_first_arrival;
      s.wake();
    });
  }

  // A routing-path handle of a remote that never published its lease set; it keeps asking.
  void watch_stranger(const DestinationId& stranger) {
    net_.on(router_, [&](Context&) {
      state_->stranger.emplace(state_->destination->routing_path_manager().handle(stranger));
      state_->wake();
    });
  }

  // Reads the destination on its host.
  template <class F>
  void inspect(F f) {
    net_.on(router_, [&](Context&) { f(*state_->destination); });
  }

  void shutdown_pool() {
    net_.on(router_, [&](Context&) {
      if (state_->pool) state_->pool->shutdown();
    });
  }

 private:
  static constexpr std::chrono::milliseconds kTick{100};
  static constexpr std::uint32_t kMaxBurst = 64;
  static constexpr int kMaxPasses = 64;

  struct State {
    State(std::uint64_t seed, double loss) : loss_in(seed * 2 + 1, loss), loss_out(seed * 2 + 2, loss) {}

    std::optional<crypto::SigningPrivateKey> signing;
    std::optional<crypto::StaticPrivateKey> encryption;
    std::optional<primitives::Destination> identity;
    std::optional<netdb::NetDbHandle> netdb;
    std::optional<profile::ProfileStorage<R>> profiles;
    tunnel::pool::TunnelPoolConfig config;
    std::uint16_t next_key_start = session::kDefaultNextKeyStart;
    std::uint8_t from = 0;

    std::optional<korvalen_base::task::OneshotReceiver<tunnel::pool::TunnelPoolHandle>> pool_reply;
    std::optional<tunnel::pool::TunnelPoolHandle> pool;  // the real pool
    std::optional<tunnel::pool::TunnelPoolEnds> ends;    // the pool's side of the destination's handle
    std::optional<tunnel::pool::TunnelPoolEvent> held;   // waits for room towards the destination
    std::vector<primitives::Lease> first_leases;
    std::vector<primitives::TunnelId> first_outbound;
    std::optional<Destination> destination;
    Loss loss_in;
    Loss loss_out;

    std::optional<Traffic> traffic;
    bool wait_for_peer = false;
    std::optional<korvalen_base::task::Duration> traffic_started;
    std::optional<PathHandle> path;
    bool path_finished = false;
    std::optional<routing_path::RoutingPath> last_path;
    std::optional<PathHandle> stranger;
    std::optional<typename R::Timer> tick;

    std::optional<korvalen_base::task::Waker> waker;
    Record record;

    void wake() {
      if (waker) waker->wake();
    }

    Poll<Unit> poll(Context& cx) {
      waker = cx.waker();
      if (!pool && !take_pool(cx)) return korvalen_base::task::Pending;
      for (int pass = 0; pass < kMaxPasses; ++pass) {
        bool progress = relay_in(cx);
        if (!destination) {
          if (!first_tunnels_up()) return korvalen_base::task::Pending;
          build();
          progress = true;
        }
        progress |= poll_destination(cx);
        progress |= relay_out(cx);
        poll_handles(cx);
        if (!tick) tick.emplace(R::timer(kTick));
        if (tick->poll(cx).is_ready()) {
          tick.emplace(R::timer(kTick));
          (void)tick->poll(cx);
          send_due();
          // As a stream that still has data for it: ask for a path, which asks for the lease set.
          if (stranger && !record.stranger_finished) (void)stranger->routing_path();
          progress = true;
        }
        if (!progress) return korvalen_base::task::Pending;
      }
      // Busy: let the host's other tasks run, then go on.
      cx.waker().wake();
      return korvalen_base::task::Pending;
    }

    bool take_pool(Context& cx) {
      if (!pool_reply) return false;
      auto got = pool_reply->poll(cx);
      if (got.is_pending()) return false;
      auto handle = got.take();
      pool_reply.reset();
      if (!handle) return false;
      pool.emplace(std::move(*handle));
      return true;
    }

    bool first_tunnels_up() const { return first_leases.size() >= config.num_inbound && !first_outbound.empty(); }

    // The destination over a second handle whose pool ends the relay holds, with the leases and
    // outbound tunnels built so far, and its first lease set published at once.
    void build() {
      auto [handle, pool_ends] = tunnel::pool::make_tunnel_pool_channels(config);
      ends.emplace(std::move(pool_ends));
      auto lease_set = sign(first_leases);
      destination.emplace(Destination::create(identity->id(), crypto::StaticPrivateKey(encryption->bytes()), lease_set,
                                              *netdb, std::move(handle), first_outbound, first_leases, false, *profiles,
                                              next_key_start));
      destination->publish_lease_set(std::move(lease_set));
    }

    // A lease set over `leases`, published now or a second after the previous one, so that every
    // new one is newer; it lasts until its last lease ends.
    std::vector<std::uint8_t> sign(const std::vector<primitives::Lease>& leases) {
      const auto now = static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::seconds>(R::time_since_epoch()).count());
      const auto published = std::max(now, record.last_published + 1);
      std::uint32_t lifetime = 1;
      for (const auto& lease : leases) {
        const auto end = std::chrono::duration_cast<std::chrono::seconds>(lease.expires).count() + 1;
        if (end > published) lifetime = std::max(lifetime, static_cast<std::uint32_t>(end - published));
      }
      record.last_published = published;
      ++record.lease_sets_signed;
      primitives::LeaseSet2 lease_set{primitives::LeaseSet2Header{*identity, published, lifetime, false, std::nullopt},
                                      {encryption->public_key()},
                                      leases};
      return primitives::LeaseSet2::serialize(std::move(lease_set), *signing);
    }

    // The real pool's events: before the destination exists its first tunnels are noted; then
    // every event goes on to the destination's handle, a seeded share of the messages dropped.
    bool relay_in(Context& cx) {
      using E = tunnel::pool::TunnelPoolEvent;
      bool progress = false;
      for (;;) {
        if (held) {
          auto refused = ends->event_tx.try_send(std::move(*held));
          held.reset();
          if (refused) {
            if (refused->is_full()) {
              held.emplace(std::move(refused->value));
              return progress;
            }
            ++record.relay_refused;
          }
          progress = true;
        }
        auto polled = pool->poll_next(cx);
        if (polled.is_pending()) return progress;
        auto event = polled.take();
        if (!event) {
          // The pool task has gone: so does the destination's pool.
          if (ends) ends->event_tx = {};
          return progress;
        }
        progress = true;
        if (!destination) {
          if (auto* in = std::get_if<E::InboundTunnelBuilt>(&event->value)) first_leases.push_back(in->lease);
          if (auto* out = std::get_if<E::OutboundTunnelBuilt>(&event->value)) first_outbound.push_back(out->tunnel_id);
          if (auto* gone = std::get_if<E::InboundTunnelExpired>(&event->value)) {
            std::erase_if(first_leases, [&](const primitives::Lease& l) { return l.tunnel_id == gone->tunnel_id; });
          }
          if (auto* gone = std::get_if<E::OutboundTunnelExpired>(&event->value)) std::erase(first_outbound, gone->tunnel_id);
          continue;
        }
        if (std::holds_alternative<E::Message>(event->value) && loss_in.drop()) continue;
        held.emplace(std::move(*event));
      }
    }

    // What the destination handed its pool goes on to the real pool, a seeded share dropped.
    bool relay_out(Context& cx) {
      if (!ends) return false;
      bool progress = false;
      for (;;) {
        auto polled = ends->message_rx.poll_recv(cx);
        if (polled.is_pending()) return progress;
        auto message = polled.take();
        if (!message) return progress;
        progress = true;
        if (loss_out.drop()) continue;
        if (pool->message_tx().try_send(std::move(*message))) ++record.relay_refused;
      }
    }

    bool poll_destination(Context& cx) {
      if (!destination || record.ended) return false;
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
        on_event(std::move(*event));
      }
    }

    void on_event(DestinationEvent event) {
      using D = DestinationEvent;
      if (auto* create = std::get_if<D::CreateLeaseSet>(&event.value)) {
        destination->publish_lease_set(sign(create->leases));
      } else if (auto* messages = std::get_if<D::Messages>(&event.value)) {
        for (const auto& payload : messages->messages) {
          if (payload.size() != kPayloadSize) {
            ++record.damaged;
            continue;
          }
          const auto n = number_of(payload);
          // The peer's bytes; the numbering says which message it claims to be.
          if (!traffic || payload != numbered(n, traffic->peer_byte)) ++record.damaged;
          ++record.arrivals[n];
          if (!record.first_arrival) record.first_arrival = R::time_since_epoch();
          fold(record.arrival_digest, n);
          fold(record.arrival_digest, static_cast<std::uint64_t>(R::time_since_epoch().count()));
        }
      } else if (auto* found = std::get_if<D::LeaseSetFound>(&event.value)) {
        record.found.insert(found->destination_id);
      } else if (auto* missing = std::get_if<D::LeaseSetNotFound>(&event.value)) {
        record.not_found.emplace_back(missing->destination_id, missing->error);
      } else if (std::holds_alternative<D::SessionTerminated>(event.value)) {
        ++record.sessions_terminated;
      } else if (std::holds_alternative<D::TunnelPoolShutDown>(event.value)) {
        record.pool_shut_down = true;
      }
    }

    void poll_handles(Context& cx) {
      if (path && !path_finished && path->poll_events(cx).is_ready()) path_finished = true;
      if (stranger && !record.stranger_finished && stranger->poll_events(cx).is_ready()) {
        record.stranger_finished = true;
        record.stranger_retries = stranger->num_retries();
      }
    }

    // The messages due by now, at most a burst at a time.
    void send_due() {
      if (!traffic || !destination) return;
      if (!traffic_started) {
        if (wait_for_peer && !record.first_arrival) return;
        traffic_started = R::time_since_epoch();
      }
      const auto elapsed = R::time_since_epoch() - *traffic_started;
      const auto window = std::chrono::duration_cast<korvalen_base::task::Duration>(traffic->window);
      const auto due = elapsed >= window
                           ? traffic->count
                           : static_cast<std::uint32_t>(static_cast<double>(traffic->count) * elapsed.count() /
                                                        static_cast<double>(window.count()));
      for (std::uint32_t burst = 0; record.sent < due && burst < kMaxBurst; ++burst) {
        if (!send_one()) return;
      }
    }

    bool send_one() {
      auto payload = numbered(record.sent, from);
      if (traffic->via_routing_path) {
        if (path_finished) return false;
        auto chosen = path->routing_path();
        if (!chosen) {
          ++record.no_path;
          return false;
        }
        if (last_path && *last_path != *chosen) ++record.path_changes;
        last_path = chosen;
        auto sent = destination->send_message(MessageTarget::routing_path(*chosen), std::move(payload));
        if (!sent) {
          ++record.send_errors;
          (void)path->mark_failing();
          return false;
        }
        record.outbound_used.insert(chosen->outbound);
        record.leases_used.insert(chosen->inbound);
      } else {
        auto sent = destination->send_message(MessageTarget::destination(traffic->peer), std::move(payload));
        if (!sent) {
          ++record.send_errors;
          return false;
        }
      }
      ++record.sent;
      return true;
    }
  };

  SimNetwork& net_;
  std::size_t router_;
  std::shared_ptr<State> state_;
};

}  // namespace korvalen_core::destination::network::testing
