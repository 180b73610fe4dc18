#pragma once
// The cache of remote lease sets with the messages waiting for a fresh one. Everything a remote
// can make it hold is bounded: a lease set replaces the cached one only when it is not older,
// lease sets that remotes push to us start new entries only below a cap, each remote queues at
// most a fixed number of messages for a limited time, and entries long expired with nothing
// queued go at the maintenance tick. A remote that stopped answering keeps its entry, for the
// streams that still use it, but is marked so that the next query looks its lease set up again
// (it may have come back with new tunnels); a lease set found or pushed since clears the mark.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvalen-core/destination/local/validity.hpp"
#include "korvalen-core/primitives/destination_id.hpp"
#include "korvalen-core/primitives/lease_set.hpp"

namespace korvalen_core::destination {

inline constexpr std::size_t kMaxPushedRemotes = 4096;
inline constexpr std::size_t kMaxPendingMessages = 64;
inline constexpr auto kPendingMessageLifetime = std::chrono::seconds(60);
inline constexpr auto kExpiredEntryLifetime = std::chrono::minutes(10);

// What the cache refused or dropped.
struct RemoteLeaseSetCounters {
  std::uint64_t older_lease_sets = 0;      // not newer than the cached one
  std::uint64_t remotes_over_cap = 0;      // pushed lease sets of new remotes beyond the cap
  std::uint64_t pending_overflow = 0;      // queued messages pushed out by newer ones
  std::uint64_t pending_expired = 0;       // queued messages that waited too long
  std::uint64_t entries_pruned = 0;        // entries long expired with nothing queued
};

template <class R>
struct RemoteLeaseSet {
  struct PendingMessage {
    std::vector<std::uint8_t> message;  // encrypted garlic body
    typename R::Instant queued;
  };

  primitives::LeaseSet2 lease_set;
  std::deque<PendingMessage> pending_messages;
  // Leases of lease sets that a pushed one replaced, for routing paths chosen on them.
  std::map<primitives::TunnelId, primitives::Lease> previous_leases;
  // A message to the remote went unanswered since this lease set came: look it up again.
  bool unanswered = false;
};

template <class R>
class RemoteLeaseSets {
 public:
  using Entry = RemoteLeaseSet<R>;
  using PendingMessage = typename Entry::PendingMessage;

  enum class Stored : std::uint8_t { Inserted, Replaced, Older, OverCap };

  Entry* find(const primitives::DestinationId& remote) {
    const auto found = entries_.find(remote);
    return found == entries_.end() ? nullptr : &found->second;
  }
  const Entry* find(const primitives::DestinationId& remote) const {
    const auto found = entries_.find(remote);
    return found == entries_.end() ? nullptr : &found->second;
  }

  // A lease set the remote sent us itself; the leases it replaces stay reachable.
  Stored store_pushed(const primitives::DestinationId& remote, primitives::LeaseSet2 lease_set) {
    if (auto* entry = find(remote)) {
      if (is_older(lease_set, entry->lease_set)) {
        ++counters_.older_lease_sets;
        return Stored::Older;
      }
      for (const auto& lease : entry->lease_set.leases) entry->previous_leases.insert_or_assign(lease.tunnel_id, lease);
      entry->lease_set = std::move(lease_set);
      entry->unanswered = false;
      return Stored::Replaced;
    }
    if (entries_.size() >= kMaxPushedRemotes) {
      ++counters_.remotes_over_cap;
      return Stored::OverCap;
    }
    entries_.emplace(remote, Entry{std::move(lease_set), {}, {}, false});
    return Stored::Inserted;
  }

  // A lease set a lookup of ours found. The entry keeps its lease set when the found one is
  // older; either way the queued messages are handed back.
  std::deque<PendingMessage> store_found(const primitives::DestinationId& remote, primitives::LeaseSet2 lease_set) {
    auto* entry = find(remote);
    if (!entry) {
      entries_.emplace(remote, Entry{std::move(lease_set), {}, {}, false});
      return {};
    }
    if (is_older(lease_set, entry->lease_set)) {
      ++counters_.older_lease_sets;
    } else {
      entry->lease_set = std::move(lease_set);
    }
    // Looked up again: the floodfills' newest is what we have now.
    entry->unanswered = false;
    return std::exchange(entry->pending_messages, {});
  }

  // The remote did not answer a message sent on its cached lease set; false without an entry.
  bool mark_unanswered(const primitives::DestinationId& remote) {
    auto* entry = find(remote);
    if (!entry) return false;
    entry->unanswered = true;
    return true;
  }

  // Queues behind what already waits; the oldest message goes when the queue is full.
  void queue(Entry& entry, PendingMessage message) {
    entry.pending_messages.push_back(std::move(message));
    while (entry.pending_messages.size() > kMaxPendingMessages) {
      entry.pending_messages.pop_front();
      ++counters_.pending_overflow;
    }
  }

  // The maintenance tick: ended previous leases, messages queued too long, and entries whose
  // lease set ended long ago and that hold nothing.
  void prune(korvalen_base::task::Duration now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto& entry = it->second;
      std::erase_if(entry.previous_leases, [now](const auto& item) { return item.second.expires <= now; });
      const auto before = entry.pending_messages.size();
      std::erase_if(entry.pending_messages,
                    [](const PendingMessage& m) { return m.queued.elapsed() > kPendingMessageLifetime; });
      counters_.pending_expired += before - entry.pending_messages.size();
      if (entry.pending_messages.empty() && long_expired(entry.lease_set, now)) {
        ++counters_.entries_pruned;
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::size_t size() const noexcept { return entries_.size(); }
  const RemoteLeaseSetCounters& counters() const noexcept { return counters_; }

 private:
  static bool is_older(const primitives::LeaseSet2& candidate, const primitives::LeaseSet2& cached) noexcept {
    return candidate.header.published < cached.header.published;
  }

  // Expired (its header's expiry or the end of its last lease, whichever comes first) more than
  // the whole lifetime ago.
  static bool long_expired(const primitives::LeaseSet2& lease_set, korvalen_base::task::Duration now) noexcept {
    korvalen_base::task::Duration last_lease{0};
    for (const auto& lease : lease_set.leases) last_lease = std::max(last_lease, lease.expires);
    const korvalen_base::task::Duration header = std::chrono::seconds(lease_set.header.expires);
    return std::min(header, last_lease) + kExpiredEntryLifetime < now;
  }

  std::unordered_map<primitives::DestinationId, Entry> entries_;
  RemoteLeaseSetCounters counters_;
};

}  // namespace korvalen_core::destination
