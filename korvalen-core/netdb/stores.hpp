#pragma once
// What a floodfill keeps for others: router infos and lease sets by store key, each with the
// bytes exactly as received (answers and floods send them unchanged) and the times that decide
// replacement and expiry. Both maps are capped, and no sender may fill them: each entry is
// charged to the router that stored it and to the address that router's session came from. A
// router or an address that holds its share makes room among its own entries (oldest first), and
// a full store makes room among the entries of the router holding the most (its oldest; among
// equally heavy routers the one holding the oldest entry, so when every router holds one entry the
// oldest entry goes). A store is therefore never refused, and fresh router identities behind one
// address cannot take more than that address's share.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "korvalen-core/netdb/routing_key.hpp"
#include "korvalen-base/task/net.hpp"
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

// The address an entry is charged to: the IPv4 address, or the /64 of an IPv6 address (one host
// is handed a whole /64), of the session that delivered the store. Stores without a session, or
// from a session whose address is unknown, are charged to `kNoAddress`, which has no share of
// its own (the router share and the share of stores without a router bound them).
using AddressKey = std::array<std::uint8_t, 9>;  // family, then 4 or 8 bytes
inline constexpr AddressKey kNoAddress{};
inline constexpr std::size_t kAddressShareDivisor = 8;

inline AddressKey address_key(const korvalen_base::net::IpAddr& ip) {
  AddressKey key{};
  const auto& bytes = ip.bytes();
  key[0] = ip.is_v4() ? 4 : 6;
  const std::size_t used = ip.is_v4() ? 4 : 8;
  std::copy_n(bytes.begin(), used, key.begin() + 1);
  return key;
}

// Whom one stored entry is charged to.
struct Charge {
  SenderKey sender = kNoSender;
  AddressKey address = kNoAddress;
};

struct StoredRouterInfo {
  std::vector<std::uint8_t> raw;  // compressed, without the length field
  std::uint64_t published_ms = 0;
};

struct StoredLeaseSet {
  std::vector<std::uint8_t> raw;  // everything after the store header
  std::uint32_t published = 0;    // seconds
  std::uint32_t expires = 0;      // seconds
};

// Entries charged to each payer (a router or an address), oldest first, and the payers ordered
// by how much they hold.
template <class Payer>
class ChargeLedger {
 public:
  void add(const Payer& payer, std::uint64_t order, const KeyBytes& key) {
    auto& held = held_[payer];
    if (!held.empty()) weights_.erase(weight_of(payer, held));
    held.emplace(order, key);
    weights_.insert(weight_of(payer, held));
  }
  void remove(const Payer& payer, std::uint64_t order) {
    auto held = held_.find(payer);
    weights_.erase(weight_of(payer, held->second));
    held->second.erase(order);
    if (held->second.empty()) {
      held_.erase(held);
    } else {
      weights_.insert(weight_of(payer, held->second));
    }
  }
  std::size_t held_by(const Payer& payer) const {
    auto it = held_.find(payer);
    return it == held_.end() ? 0 : it->second.size();
  }
  // The oldest entry `payer` holds; only called for a payer that holds one.
  const KeyBytes& oldest_of(const Payer& payer) const { return held_.at(payer).begin()->second; }
  // The payer holding the most; among equally heavy payers the one holding the oldest entry.
  const Payer& heaviest() const { return std::get<2>(*weights_.rbegin()); }

 private:
  using Held = std::map<std::uint64_t, KeyBytes>;
  // Heaviest last; among equally heavy payers, the one holding the oldest entry last.
  using Weight = std::tuple<std::size_t, std::uint64_t, Payer>;
  static Weight weight_of(const Payer& payer, const Held& held) {
    return {held.size(), std::numeric_limits<std::uint64_t>::max() - held.begin()->first, payer};
  }

  std::map<Payer, Held> held_;
  std::set<Weight> weights_;
};

template <class Entry>
class BoundedStore {
 public:
  explicit BoundedStore(std::size_t capacity = kMaxStoredEntries)
      : capacity_(capacity),
        router_share_(std::max<std::size_t>(1, capacity / kRouterShareDivisor)),
        no_sender_share_(std::max<std::size_t>(1, capacity / kNoSenderShareDivisor)),
        address_share_(std::max<std::size_t>(1, capacity / kAddressShareDivisor)) {}

  // Stores `entry` under `key`, charged to `charge`, replacing what the key held (whoever had
  // stored it). Makes room first when the router or the address holds its share, or the store is
  // full; true when another entry had to go for it.
  bool put(const KeyBytes& key, Entry entry, const Charge& charge) {
    if (auto it = entries_.find(key); it != entries_.end()) erase(it);
    bool evicted = false;
    auto make_room = [&](const KeyBytes& victim) {
      erase(entries_.find(victim));
      ++evicted_;
      evicted = true;
    };
    if (senders_.held_by(charge.sender) >= share_of(charge.sender)) make_room(senders_.oldest_of(charge.sender));
    if (charge.address != kNoAddress && addresses_.held_by(charge.address) >= address_share_) {
      make_room(addresses_.oldest_of(charge.address));
    }
    if (entries_.size() >= capacity_) make_room(senders_.oldest_of(senders_.heaviest()));
    const auto order = next_order_++;
    senders_.add(charge.sender, order, key);
    if (charge.address != kNoAddress) addresses_.add(charge.address, order, key);
    entries_.emplace(key, Slot{std::move(entry), charge, order});
    return evicted;
  }
  bool put(const KeyBytes& key, Entry entry, const SenderKey& sender = kNoSender) {
    return put(key, std::move(entry), Charge{sender, kNoAddress});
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
  std::size_t held_by(const SenderKey& sender) const { return senders_.held_by(sender); }
  // Entries charged to `address`.
  std::size_t held_by_address(const AddressKey& address) const { return addresses_.held_by(address); }
  std::size_t share_of(const SenderKey& sender) const noexcept {
    return sender == kNoSender ? no_sender_share_ : router_share_;
  }
  std::size_t address_share() const noexcept { return address_share_; }
  // Entries that had to go to make room for others, since the store was made.
  std::uint64_t evicted() const noexcept { return evicted_; }

 private:
  struct Slot {
    Entry entry;
    Charge charge;
    std::uint64_t order;  // when it was stored: lower is older
  };
  using Entries = std::map<KeyBytes, Slot>;

  typename Entries::iterator erase(typename Entries::iterator it) {
    const auto& slot = it->second;
    senders_.remove(slot.charge.sender, slot.order);
    if (slot.charge.address != kNoAddress) addresses_.remove(slot.charge.address, slot.order);
    return entries_.erase(it);
  }

  std::size_t capacity_;
  std::size_t router_share_;
  std::size_t no_sender_share_;
  std::size_t address_share_;
  Entries entries_;
  ChargeLedger<SenderKey> senders_;
  ChargeLedger<AddressKey> addresses_;
  std::uint64_t next_order_ = 0;
  std::uint64_t evicted_ = 0;
};

}  // namespace korvalen_core::netdb
