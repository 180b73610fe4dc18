#pragma once
// What a floodfill keeps for others: router infos and lease sets by store key, each with the
// bytes exactly as received (answers and floods send them unchanged) and the times that decide
// replacement and expiry. Both maps are capped: a new key is refused when its map is full, a
// replacement never is.

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "korvalen-core/netdb/routing_key.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_core::netdb {

inline constexpr std::size_t kMaxStoredEntries = 10'000;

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
  explicit BoundedStore(std::size_t capacity = kMaxStoredEntries) : capacity_(capacity) {}

  // False (and nothing changed) for a new key while the store is full.
  bool put(const KeyBytes& key, Entry entry) {
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      it->second = std::move(entry);
      return true;
    }
    if (entries_.size() >= capacity_) return false;
    entries_.emplace(key, std::move(entry));
    return true;
  }
  const Entry* find(const KeyBytes& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
  }
  // Removes every entry `expired` is true for; the number removed.
  template <class Pred>
  std::size_t remove_if(Pred&& expired) {
    return std::erase_if(entries_, [&](const auto& entry) { return expired(entry.second); });
  }
  std::size_t size() const noexcept { return entries_.size(); }
  bool full() const noexcept { return entries_.size() >= capacity_; }

 private:
  std::size_t capacity_;
  std::map<KeyBytes, Entry> entries_;
};

}  // namespace korvalen_core::netdb
