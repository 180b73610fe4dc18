#pragma once
// ProfileTables: the shared state behind every ProfileStorage handle. Six tables, each behind
// its own lock; the five read-write ones prefer writers (writer_preferring_mutex.hpp), so no
// table is ever read twice at once by one thread. Lock order for anything holding several at once:
//   routers, profiles, fast, standard, rest
// and raw_router_infos is never held together with any other. Every operation takes clock
// readings as arguments, so the tables know nothing of the runtime.
//
// A router is published in a bucket only after its router info and profile are stored, in one
// critical section; readers still skip a member with a missing entry rather than trust it.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>  // std::shared_lock
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "korvalen-core/error/error.hpp"
#include "korvalen-core/primitives/router_id.hpp"
#include "korvalen-core/primitives/router_info.hpp"
#include "korvalen-core/profile/bucket.hpp"
#include "korvalen-core/profile/hop_outcome.hpp"
#include "korvalen-core/profile/profile.hpp"
#include "korvalen-core/profile/score.hpp"
#include "korvalen-core/profile/storage.hpp"
#include "korvalen-core/profile/writer_preferring_mutex.hpp"

namespace korvalen_core::profile {

using Time = Profile::Time;
using RouterMap = std::unordered_map<primitives::RouterId, primitives::RouterInfo, RouterIdHash>;
using RouterSet = std::unordered_set<primitives::RouterId, RouterIdHash>;
using RouterFilter =
    std::function<bool(const primitives::RouterId&, const primitives::RouterInfo&, const Profile&)>;

// The profiles and, for the counters, a small read-write lock per group of entries: a counter
// update holds the table's lock shared and its entry's group lock for writing, so it waits for
// no selection (readers copy one entry at a time under the group lock), only for a writer that
// adds or removes entries.
struct ProfilesTable {
  static constexpr std::size_t kGroups = 256;
  struct alignas(64) GroupLock {
    WriterPreferringMutex lock;
  };

  ProfileMap map;
  // When each router was last chosen as a tunnel hop; such routers are kept while a tunnel may
  // still run through them. Changed with the table's lock held shared and selected_lock, read
  // and trimmed under the table's write lock.
  std::unordered_map<primitives::RouterId, Time, RouterIdHash> selected_at;
  std::mutex selected_lock;
  mutable std::array<GroupLock, kGroups> groups;

  // The lock of an entry of `map` (its node stays where it is until erased).
  WriterPreferringMutex& lock_of(const Profile& entry) const noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(&entry);
    return groups[((at >> 6) ^ (at >> 14)) % kGroups].lock;
  }
  // A copy of an entry, for holders of the table's lock shared.
  Profile read(const Profile& entry) const {
    std::shared_lock guard(lock_of(entry));
    return entry;
  }
};

// Holds routers for reading and profiles still (its write lock, so no counter moves), in that
// order, until the reader is dropped.
class ProfileReader {
 public:
  ProfileReader(WriterPreferringMutex& routers_lock, const RouterMap& routers, WriterPreferringMutex& profiles_lock,
                const ProfileMap& profiles)
      : routers_lock_(routers_lock), profiles_lock_(profiles_lock), routers_(&routers), profiles_(&profiles) {}

  const RouterMap& routers() const noexcept { return *routers_; }
  const ProfileMap& profiles() const noexcept { return *profiles_; }
  const primitives::RouterInfo* router(const primitives::RouterId& id) const {
    auto it = routers_->find(id);
    return it == routers_->end() ? nullptr : &it->second;
  }
  const Profile* profile(const primitives::RouterId& id) const {
    auto it = profiles_->find(id);
    return it == profiles_->end() ? nullptr : &it->second;
  }

 private:
  std::shared_lock<WriterPreferringMutex> routers_lock_;
  std::unique_lock<WriterPreferringMutex> profiles_lock_;
  const RouterMap* routers_;
  const ProfileMap* profiles_;
};

struct StoredProfile {
  std::string router_id;  // I2P base64 text
  Profile profile;
};

// Sizes of the tables, for logs, tests and benchmarks.
struct TableSizes {
  std::size_t routers = 0, profiles = 0, fast = 0, standard = 0, rest = 0, raw_router_infos = 0;
};

class ProfileTables {
 public:
  // Parses the stored router infos, keeps the stored profiles of known routers, gives the rest
  // fresh ones and fills the buckets. Every table is hashed with `key` (the storage draws it from
  // its runtime); without one, with the process's key.
  ProfileTables(std::span<const std::vector<std::uint8_t>> routers, std::span<const StoredProfile> profiles,
                const RouterIdHash& hash = RouterIdHash());
  ProfileTables(const ProfileTables&) = delete;
  ProfileTables& operator=(const ProfileTables&) = delete;

  bool add_router(primitives::RouterInfo info);
  bool discover_router(primitives::RouterInfo info, std::span<const std::uint8_t> raw);
  std::optional<primitives::RouterInfo> get_router(const primitives::RouterId& id) const;
  bool contains_router(const primitives::RouterId& id) const;
  std::size_t num_routers() const;
  ProfileReader reader() const;
  // A copy of one profile, if held.
  std::optional<Profile> get_profile(const primitives::RouterId& id) const;

  // Counters. A router that is not held is skipped; the dial and connection counters create its
  // profile (while the table has room).
  void tunnel_accepted(const primitives::RouterId& id, Time now);
  void tunnel_rejected(const primitives::RouterId& id, Time now);
  void tunnel_not_answered(const primitives::RouterId& id, Time now);
  void selected_for_tunnel(const primitives::RouterId& id, Time now);
  void unselected(const primitives::RouterId& id);
  void tunnel_test_succeeded(const primitives::RouterId& id, Time now);
  void tunnel_test_failed(const primitives::RouterId& id, Time now);
  void lookup_succeeded(const primitives::RouterId& id);
  void lookup_failed(const primitives::RouterId& id);
  void lookup_no_response(const primitives::RouterId& id);
  void dial_failed(const primitives::RouterId& id, Time now);
  void connection_established(const primitives::RouterId& id, Time now);
  // Error::Tunnel of the last hop (in hop order) that rejected, else success.
  Result<void, error::Error> record_build_results(const BuildResults& results, Time now);

  // The members of `bucket` that `filter` accepts. The filter sees a copy of each profile and
  // runs under the read locks of routers, profiles and the bucket: it must not call back into
  // the tables.
  std::vector<primitives::RouterId> get_routers(Bucket bucket, const RouterFilter& filter) const;

  // The 60-second maintenance: rebuild the buckets, then drop expired and surplus routers and
  // pull times after `now` back to it.
  void rebuild_buckets();
  void expire_and_trim(Time now);
  // Only the trim to the table limits (no expiry, no times pulled back), as right after loading
  // what was stored.
  void trim(Time now);

  // The profiles that changed since the previous backup (every profile not yet handed over),
  // each router info that arrived since, and the routers dropped since whose files an earlier
  // backup or run may have left.
  StorageBackup backup();

  TableSizes sizes() const;
  bool in_bucket(Bucket bucket, const primitives::RouterId& id) const;

 private:
  template <class Change>
  void change_profile(const primitives::RouterId& id, Change change);
  template <class Change>
  void change_or_create_profile(const primitives::RouterId& id, Change change);
  void fill_buckets();
  void remove_routers(const std::vector<primitives::RouterId>& ids);
  void forget_stored(const std::vector<primitives::RouterId>& ids);
  void drop_surplus(Time now, bool expire);
  bool protected_locked(const primitives::RouterId& id, Time now) const;

  mutable WriterPreferringMutex routers_lock_;
  RouterMap routers_;
  mutable WriterPreferringMutex profiles_lock_;
  ProfilesTable profiles_;
  mutable WriterPreferringMutex fast_lock_;
  RouterSet fast_;
  mutable WriterPreferringMutex standard_lock_;
  RouterSet standard_;
  mutable WriterPreferringMutex rest_lock_;
  RouterSet rest_;
  mutable std::mutex raw_lock_;
  std::unordered_map<primitives::RouterId, std::vector<std::uint8_t>, RouterIdHash> raw_router_infos_;
  // What the backups know of the files: the routers whose files may exist, each with a digest of
  // the profile last handed over (kNotStored when none was), and the routers dropped since the
  // last backup that had files. Taken alone, or last while the backup holds profiles for
  // reading. Both stay within the profile table's bounds: an entry goes when its profile does.
  static constexpr std::uint64_t kNotStored = 0;
  mutable std::mutex stored_lock_;
  std::unordered_map<primitives::RouterId, std::uint64_t, RouterIdHash> stored_;
  std::vector<primitives::RouterId> forgotten_;
};

}  // namespace korvalen_core::profile
