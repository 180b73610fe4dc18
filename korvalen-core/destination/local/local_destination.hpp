#pragma once
// LocalDestination: the router side of one client session (SAM or I2CP). It owns the session's
// client pool handle, its ratchet sessions, the publisher of its lease set, its routing paths,
// the cache of remote lease sets with the messages that wait for them, and its lease-set lookups.
// It has no task of its own: the owner polls it as a stream of DestinationEvent values
// (destination_loop.hpp) and sends through it (destination_send.hpp); garlic cloves that arrive
// for it are handled in destination_cloves.hpp.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/destination/local/events.hpp"
#include "korvalen-core/destination/local/lookup.hpp"
#include "korvalen-core/destination/local/remote_lease_sets.hpp"
#include "korvalen-core/destination/local/validity.hpp"
#include "korvalen-core/destination/publisher/lease_set_manager.hpp"
#include "korvalen-core/destination/routing_path/manager.hpp"
#include "korvalen-core/destination/session/manager.hpp"
#include "korvalen-core/error/error.hpp"
#include "korvalen-core/error/invariant.hpp"
#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/netdb/handle/handle.hpp"
#include "korvalen-core/primitives/lease_set.hpp"
#include "korvalen-core/profile/profile_storage.hpp"
#include "korvalen-core/tunnel/noise_context.hpp"
#include "korvalen-core/tunnel/pool/event.hpp"
#include "korvalen-core/tunnel/pool/handle.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/log/limited.hpp"
#include "korvalen-base/log/rate_limit.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/poll.hpp"
#include "korvalen-base/task/waker.hpp"

namespace korvalen_core::destination {

inline constexpr auto kDestinationMaintenanceInterval = std::chrono::seconds(120);
inline constexpr auto kGarlicLifetime = std::chrono::seconds(8);
inline constexpr std::size_t kMinGarlicLen = 13;
// A cached lease set answers a routing path at once only with a lease this far from its end.
inline constexpr auto kRoutingPathLeaseMargin = std::chrono::seconds(30);

// What the destination dropped of its inbound traffic, and the log lines it held back.
struct DestinationCounters {
  std::uint64_t rejected_messages = 0;  // inbound I2NP messages that could not be handled
  std::uint64_t ignored_cloves = 0;     // malformed stores and empty Data cloves
  std::uint64_t suppressed_log_lines = 0;
};

template <class R>
class LocalDestination {
 public:
  using SessionManager = session::RatchetSessionManager<R>;
  using LeaseSetManager = publisher::LeaseSetManager<R>;
  using RoutingPathManager = routing_path::RoutingPathManager<R>;
  using Cache = RemoteLeaseSets<R>;
  using PendingQueue = std::deque<typename Cache::PendingMessage>;
  using Payloads = std::vector<std::vector<std::uint8_t>>;

  LocalDestination(DestinationId destination_id, crypto::StaticPrivateKey private_key,
                   std::vector<std::uint8_t> lease_set, netdb::NetDbHandle netdb_handle,
                   tunnel::pool::TunnelPoolHandle tunnel_pool_handle,
                   std::vector<primitives::TunnelId> outbound_tunnels, std::vector<primitives::Lease> inbound_leases,
                   bool dont_publish, profile::ProfileStorage<R> profile_storage,
                   std::uint16_t next_key_start = session::kDefaultNextKeyStart)
      : tunnel_pool_handle_(std::move(tunnel_pool_handle)),
        lease_set_manager_(std::move(inbound_leases), destination_id, tunnel_pool_handle_.sender(),
                           tunnel_pool_handle_.config().num_inbound, netdb_handle,
                           make_noise_context(private_key, destination_id), std::move(profile_storage), dont_publish,
                           std::make_shared<const std::vector<std::uint8_t>>(lease_set)),
        routing_path_manager_(destination_id, std::move(outbound_tunnels)),
        session_manager_(destination_id, std::move(private_key), std::move(lease_set), next_key_start),
        destination_id_(std::move(destination_id)),
        maintenance_timer_(R::timer(kDestinationMaintenanceInterval)),
        netdb_handle_(std::move(netdb_handle)),
        started_(R::now()) {}

  // `next_key_start`: the send tag index past which the sessions start their NextKey ratchet.
  static LocalDestination create(DestinationId destination_id, crypto::StaticPrivateKey private_key,
                                 std::vector<std::uint8_t> lease_set, netdb::NetDbHandle netdb_handle,
                                 tunnel::pool::TunnelPoolHandle tunnel_pool_handle,
                                 std::vector<primitives::TunnelId> outbound_tunnels,
                                 std::vector<primitives::Lease> inbound_leases, bool dont_publish,
                                 profile::ProfileStorage<R> profile_storage,
                                 std::uint16_t next_key_start = session::kDefaultNextKeyStart) {
    return LocalDestination(std::move(destination_id), std::move(private_key), std::move(lease_set),
                            std::move(netdb_handle), std::move(tunnel_pool_handle), std::move(outbound_tunnels),
                            std::move(inbound_leases), dont_publish, std::move(profile_storage), next_key_start);
  }

  LocalDestination(LocalDestination&&) noexcept = default;
  LocalDestination& operator=(LocalDestination&&) noexcept = default;

  // Pending, the next event, or nothing once the destination has ended.
  korvalen_base::task::Poll<std::optional<DestinationEvent>> poll_next(korvalen_base::task::Context& cx);

  // Found for a current cached lease set on which the remote has not gone unanswered; otherwise
  // a lookup starts (NotFound) unless one runs already (Pending, checked first).
  LeaseSetStatus query_lease_set(const DestinationId& remote);

  // The cached lease set of a remote reported Found or LeaseSetFound.
  const primitives::LeaseSet2& lease_set(const DestinationId& remote) const {
    const auto* entry = remote_lease_sets_.find(remote);
    if (!entry) error::invariant_failed("to exist");
    return entry->lease_set;
  }

  // A newly signed lease set of ours: to the sessions and the publisher.
  void publish_lease_set(std::vector<std::uint8_t> lease_set) {
    session_manager_.set_local_lease_set(lease_set);
    lease_set_manager_.publish_lease_set(std::make_shared<const std::vector<std::uint8_t>>(std::move(lease_set)));
  }

  // A message to `remote` went unanswered on every path tried (an outbound stream's SYN): it may
  // have come back with new tunnels and new session keys. Its cached lease set stays for the
  // streams that use it, but the next query looks it up again (one lookup at a time, as ever),
  // new routing paths wait for that answer instead of the leases learned so far, and the
  // session with it starts anew when nothing has come from it for `silence`.
  void on_remote_unanswered(const DestinationId& remote, korvalen_base::task::Duration silence) {
    if (!remote_lease_sets_.mark_unanswered(remote)) return;
    KLOG_DEBUG(kTarget, "remote didn't answer, lease set to be looked up again", KV("local", destination_id_),
               KV("destination_id", remote));
    routing_path_manager_.forget_leases(remote);
    session_manager_.reset_silent_session(remote, silence);
  }

  // Asks the pool to shut down; the pool's TunnelPoolShutDown comes back as an event, after
  // which nothing follows. A second call does nothing.
  void shutdown_pool() { tunnel_pool_handle_.shutdown(); }

  Result<void, Error> send_message(const MessageTarget& target, std::vector<std::uint8_t> payload);
  Result<void, Error> send_encrypted_message(const MessageTarget& target, std::vector<std::uint8_t> message);
  void send_pending_messages(const DestinationId& remote, PendingQueue queue);

  // The client payloads of one decrypted garlic message, in clove order.
  Payloads on_garlic_message(std::vector<session::OwnedGarlicClove> cloves);

  const DestinationId& destination_id() const noexcept { return destination_id_; }
  SessionManager& session_manager() noexcept { return session_manager_; }
  LeaseSetManager& lease_set_manager() noexcept { return lease_set_manager_; }
  RoutingPathManager& routing_path_manager() noexcept { return routing_path_manager_; }
  const RemoteLeaseSet<R>* remote(const DestinationId& id) const { return remote_lease_sets_.find(id); }
  std::size_t num_remotes() const noexcept { return remote_lease_sets_.size(); }
  bool lookup_in_flight(const DestinationId& id) const { return lease_set_queries_.contains(id); }
  const DestinationCounters& counters() const noexcept { return counters_; }
  const RemoteLeaseSetCounters& cache_counters() const noexcept { return remote_lease_sets_.counters(); }

 private:
  static constexpr std::string_view kTarget = "korvalen::destination";
  using Event = std::optional<DestinationEvent>;

  static tunnel::NoiseContext make_noise_context(const crypto::StaticPrivateKey& key, const DestinationId& id) {
    const auto hash = id.to_bytes();
    return tunnel::NoiseContext(crypto::StaticPrivateKey(key.bytes()), hash);
  }
  static std::uint32_t random_u32() { return static_cast<std::uint32_t>(R::random_u64()); }

  // Loop steps (destination_loop.hpp).
  std::optional<Event> on_pool_event(tunnel::pool::TunnelPoolEvent event);
  ErrorOr<Payloads> handle_message(i2np::Message message);
  ErrorOr<Payloads> handle_database_store(const i2np::Message& message);
  DestinationEvent on_lookup_result(LookupOutput output);
  void on_routing_path_request(const DestinationId& remote);
  void start_lookup(const DestinationId& remote);

  // Sending (destination_send.hpp).
  Result<void, Error> route(const MessageTarget& target, std::vector<std::uint8_t> message,
                            std::optional<typename R::Instant> queued);
  Result<void, Error> send_to_lease(const DestinationId& remote, const primitives::LeaseSet2& lease_set,
                                    std::vector<std::uint8_t> garlic);
  Result<void, Error> send_on_path(const RemoteLeaseSet<R>& entry, const routing_path::RoutingPath& path,
                                   std::vector<std::uint8_t> garlic);
  ErrorOr<std::vector<std::uint8_t>> wrap_garlic(std::span<const std::uint8_t> message) const;

  // A WARN line that remote input can cause, at most one per interval and kind; true when it
  // went out.
  template <class... Fields>
  bool warn_limited(korvalen_base::log::RateLimit& limit, std::string_view message, Fields&&... fields) {
    const auto admitted = limit.admit(started_.elapsed());
    if (!admitted) {
      ++counters_.suppressed_log_lines;
      return false;
    }
    KLOG_WARN(kTarget, message, KV("local", destination_id_), std::forward<Fields>(fields)...,
              KV("suppressed", *admitted));
    return true;
  }

  tunnel::pool::TunnelPoolHandle tunnel_pool_handle_;
  LeaseSetManager lease_set_manager_;
  RoutingPathManager routing_path_manager_;
  SessionManager session_manager_;
  DestinationId destination_id_;
  typename R::Timer maintenance_timer_;
  netdb::NetDbHandle netdb_handle_;
  std::set<DestinationId> lease_set_queries_;
  typename R::template JoinSet<LookupOutput> query_tasks_;
  Cache remote_lease_sets_;
  std::optional<korvalen_base::task::Waker> waker_;

  typename R::Instant started_;
  DestinationCounters counters_;
  // Set by the step that rejected an inbound message: whether its own WARN line went out, so
  // the loop's line about the failure follows it or is held back with it.
  bool failure_logged_ = false;
  korvalen_base::log::RateLimit malformed_store_log_;
  korvalen_base::log::RateLimit router_info_store_log_;
  korvalen_base::log::RateLimit malformed_reply_log_;
  korvalen_base::log::RateLimit malformed_status_log_;
  korvalen_base::log::RateLimit short_garlic_log_;
  korvalen_base::log::RateLimit undecryptable_log_;
  korvalen_base::log::RateLimit unsupported_log_;
  korvalen_base::log::RateLimit ignored_store_log_;
  korvalen_base::log::RateLimit empty_data_log_;
  korvalen_base::log::RateLimit missing_lease_set_log_;
  korvalen_base::log::RateLimit failed_send_log_;
  korvalen_base::log::RateLimit foreign_answer_log_;
  // The limits of what the parsers below an inbound message log about it.
  korvalen_base::log::LineLimits parse_lines_;
};

template <class R>
LeaseSetStatus LocalDestination<R>::query_lease_set(const DestinationId& remote) {
  if (lease_set_queries_.contains(remote)) return LeaseSetStatus::Pending;
  if (const auto* entry = remote_lease_sets_.find(remote)) {
    const bool current = is_current(entry->lease_set, R::time_since_epoch());
    if (current && !entry->unanswered) return LeaseSetStatus::Found;
    if (current) {
      KLOG_DEBUG(kTarget, "lease set found but remote didn't answer on it", KV("destination_id", remote));
    } else {
      KLOG_DEBUG(kTarget, "lease set found but it's expired", KV("destination_id", remote));
    }
  } else {
    KLOG_TRACE(kTarget, "lookup destination", KV("destination_id", remote));
  }
  start_lookup(remote);
  return LeaseSetStatus::NotFound;
}

template <class R>
void LocalDestination<R>::start_lookup(const DestinationId& remote) {
  lease_set_queries_.insert(remote);
  query_tasks_.push(lease_set_lookup<R>(netdb_handle_, remote));
}

}  // namespace korvalen_core::destination

#include "korvalen-core/destination/local/destination_cloves.hpp"
#include "korvalen-core/destination/local/destination_loop.hpp"
#include "korvalen-core/destination/local/destination_send.hpp"
