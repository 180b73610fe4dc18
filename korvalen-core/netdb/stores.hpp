#pragma once
// What a floodfill keeps for others: router infos and lease sets by store key, each with the
// bytes exactly as received (answers and floods send them unchanged) and the times that decide
// replacement and expiry. Both maps are capped, and no sender may fill them: each entry is
// charged to the sender that stored it, a sender that holds its share makes room among its own
// entries (oldest first), and a full store makes room among the entries of the sender holding
// the most (its oldest; among equally heavy senders the one holding the oldest entry, so when
// every sender holds one entry the oldest entry goes). A store is therefore never refused.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "korvalen-core/netdb/routing_key.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_core::netdb {

inline constexpr std::size_t kMaxStoredEntries = 10'000;

// The sender an entry is charged to: the hash of the router whose session handed the store over.
// Stores that came out of a tunnel or a garlic clove name no router and are charged together to
// `kNoSender`.
using SenderKey = KeyBytes;
inline constexpr SenderKey kNoSender{};

// What one router may hold of a store, and what the stores without a router may hold together:
// lease sets are published through tunnels, so most honest lease-set stores name no router.
inline constexpr std::size_t kRouterShareDivisor = 8;
inline constexpr std::size_t kNoSenderShareDivisor = 2;

struct StoredRouterInfo {
  std::vector<std::uint8_t> raw;  // compressed, without the length field
  std::uint64_t published_ms = 0;
};

struct StoredLeaseSet {
  std::vector<std::uint8_t> raw;  // everything after the store header
  std::uint32_t published = 0;    // seconds
  std::uint32_t expires = 0;      // seconds
};

template <class Entry>
class BoundedStore {
 public:
  explicit BoundedStore(std::size_t capacity = kMaxStoredEntries)
      : capacity_(capacity),
        router_share_(std::max<std::size_t>(1, capacity / kRouterShareDivisor)),
        no_sender_share_(std::max<std::size_t>(1, capacity / kNoSenderShareDivisor)) {}

  // Stores `entry` under `key`, charged to `sender`, replacing what the key held (whoever had
  // stored it). Makes room first when the sender holds its share or the store is full; true when
  // another entry had to go for it.
  bool put(const KeyBytes& key, Entry entry, const SenderKey& sender = kNoSender) {
    if (auto it = entries_.find(key); it != entries_.end()) erase(it);
    bool evicted = false;
    if (auto held = senders_.find(sender); held != senders_.end() && held->second.size() >= share_of(sender)) {
      erase(entries_.find(held->second.begin()->second));
      evicted = true;
    } else if (entries_.size() >= capacity_) {
      const auto& heaviest = std::get<2>(*weights_.rbegin());
      erase(entries_.find(senders_.at(heaviest).begin()->second));
      evicted = true;
    }
    if (evicted) ++evicted_;
    const auto order = next_order_++;
    auto& held = senders_[sender];
    if (!held.empty()) weights_.erase(weight_of(sender, held));
    held.emplace(order, key);
    weights_.insert(weight_of(sender, held));
    entries_.emplace(key, Slot{std::move(entry), sender, order});
    return evicted;
  }
  const Entry* find(const KeyBytes& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second.entry;
  }
  // Removes every entry `expired` is true for; the number removed.
  template <class Pred>
  std::size_t remove_if(Pred&& expired) {
    std::size_t removed = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (expired(std::as_const(it->second.entry))) {
        it = erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    return removed;
  }
  std::size_t size() const noexcept { return entries_.size(); }
  bool full() const noexcept { return entries_.size() >= capacity_; }
  // Entries charged to `sender`.
  std::size_t held_by(const SenderKey& sender) const {
    auto it = senders_.find(sender);
    return it == senders_.end() ? 0 : it->second.size();
  }
  std::size_t share_of(const SenderKey& sender) const noexcept {
    return sender == kNoSender ? no_sender_share_ : router_share_;
  }
  // Entries that had to go to make room for others, since the store was made.
  std::uint64_t evicted() const noexcept { return evicted_; }

 private:
  struct Slot {
    Entry entry;
    SenderKey sender;
    std::uint64_t order;  // when it was stored: lower is older
  };
  using Entries = std::map<KeyBytes, Slot>;
  using Held = std::map<std::uint64_t, KeyBytes>;  // one sender's entries, oldest first
  // Heaviest last; among equally heavy senders, the one holding the oldest entry last.
  using Weight = std::tuple<std::size_t, std::uint64_t, SenderKey>;

  static Weight weight_of(const SenderKey& sender, const Held& held) {
    return {held.size(), std::numeric_limits<std::uint64_t>::max() - held.begin()->first, sender};
  }

  typename Entries::iterator erase(typename Entries::iterator it) {
    const auto sender = it->second.sender;
    auto held = senders_.find(sender);
    weights_.erase(weight_of(sender, held->second));
    held->second.erase(it->second.order);
    if (held->second.empty()) {
      senders_.erase(held);
    } else {
      weights_.insert(weight_of(sender, held->second));
    }
    return entries_.erase(it);
  }

  std::size_t capacity_;
  std::size_t router_share_;
  std::size_t no_sender_share_;
  Entries entries_;
  std::map<SenderKey, Held> senders_;
  std::set<Weight> weights_;
  std::uint64_t next_order_ = 0;
  std::uint64_t evicted_ = 0;
};

}  // namespace korvalen_core::netdb
