#pragma once
// ProfileStorage: the cheap, cloneable handle on the router's record of every router it knows
// (router infos, profiles, the fast, standard and rest buckets). The tables and their locking
// are in profile_tables.hpp; this handle adds the runtime's wall clock and starts the
// maintenance task, which ends by itself once the last handle is gone.

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "korvalen-core/profile/profile_tables.hpp"
#include "korvalen-base/task/oneshot.hpp"

namespace korvalen_core::profile {

namespace detail {
// The tables plus the signals that tell background tasks the storage is gone: each task holds
// a receiver whose sender dies with this record.
struct StorageCore {
  StorageCore(std::span<const std::vector<std::uint8_t>> routers, std::span<const StoredProfile> profiles,
              const HashKey& key)
      : tables(routers, profiles, RouterIdHash(key)) {}
  ProfileTables tables;
  std::mutex closers_lock;
  std::vector<korvalen_base::task::OneshotSender<korvalen_base::task::Unit>> closers;
};
}  // namespace detail

// Ready once the storage's last handle is gone (for tasks that hold only a weak reference).
using StorageClosed = korvalen_base::task::OneshotReceiver<korvalen_base::task::Unit>;

template <class R>
class ProfileStorage {
 public:
  // Builds the tables and starts the 60-second maintenance task (profile_maintenance.hpp).
  static ProfileStorage create(std::span<const std::vector<std::uint8_t>> routers,
                               std::span<const StoredProfile> profiles);

  bool add_router(primitives::RouterInfo info) { return tables().add_router(std::move(info)); }
  bool discover_router(primitives::RouterInfo info, std::span<const std::uint8_t> raw) {
    return tables().discover_router(std::move(info), raw);
  }
  std::optional<primitives::RouterInfo> get_router(const primitives::RouterId& id) const {
    return tables().get_router(id);
  }
  bool contains_router(const primitives::RouterId& id) const { return tables().contains_router(id); }
  std::size_t num_routers() const { return tables().num_routers(); }
  ProfileReader reader() const { return tables().reader(); }
  std::optional<Profile> get_profile(const primitives::RouterId& id) const { return tables().get_profile(id); }

  void tunnel_accepted(const primitives::RouterId& id) { tables().tunnel_accepted(id, now()); }
  void tunnel_rejected(const primitives::RouterId& id) { tables().tunnel_rejected(id, now()); }
  void tunnel_not_answered(const primitives::RouterId& id) { tables().tunnel_not_answered(id, now()); }
  void selected_for_tunnel(const primitives::RouterId& id) { tables().selected_for_tunnel(id, now()); }
  void unselected(const primitives::RouterId& id) { tables().unselected(id); }
  void tunnel_test_succeeded(const primitives::RouterId& id) { tables().tunnel_test_succeeded(id, now()); }
  void tunnel_test_failed(const primitives::RouterId& id) { tables().tunnel_test_failed(id, now()); }
  void lookup_succeeded(const primitives::RouterId& id) { tables().lookup_succeeded(id); }
  void lookup_failed(const primitives::RouterId& id) { tables().lookup_failed(id); }
  void lookup_no_response(const primitives::RouterId& id) { tables().lookup_no_response(id); }
  void dial_failed(const primitives::RouterId& id) { tables().dial_failed(id, now()); }
  void connection_established(const primitives::RouterId& id) { tables().connection_established(id, now()); }
  Result<void, error::Error> record_build_results(const BuildResults& results) {
    return tables().record_build_results(results, now());
  }

  template <class Filter>
  std::vector<primitives::RouterId> get_routers(Bucket bucket, Filter&& filter) const {
    return tables().get_routers(bucket, RouterFilter(std::forward<Filter>(filter)));
  }

  StorageBackup backup() { return tables().backup(); }

  ProfileTables& tables() const noexcept { return core_->tables; }

  // For tasks that must not keep the storage alive.
  std::weak_ptr<detail::StorageCore> downgrade() const noexcept { return core_; }
  StorageClosed closed_signal() const {
    auto [tx, rx] = korvalen_base::task::oneshot<korvalen_base::task::Unit>();
    std::lock_guard guard(core_->closers_lock);
    core_->closers.push_back(std::move(tx));
    return std::move(rx);
  }
  static std::optional<ProfileStorage> upgrade(const std::weak_ptr<detail::StorageCore>& weak) {
    auto core = weak.lock();
    if (!core) return std::nullopt;
    return ProfileStorage(std::move(core));
  }

 private:
  explicit ProfileStorage(std::shared_ptr<detail::StorageCore> core) : core_(std::move(core)) {}
  static Time now() { return R::time_since_epoch(); }

  std::shared_ptr<detail::StorageCore> core_;
};

}  // namespace korvalen_core::profile

#include "korvalen-core/profile/profile_maintenance.hpp"

namespace korvalen_core::profile {

template <class R>
ProfileStorage<R> ProfileStorage<R>::create(std::span<const std::vector<std::uint8_t>> routers,
                                            std::span<const StoredProfile> profiles) {
  HashKey key;
  R::fill_random(key);
  ProfileStorage storage(std::make_shared<detail::StorageCore>(routers, profiles, key));
  // What was stored may hold more routers and profiles than the storage keeps: trimmed at once
  // rather than at the first maintenance a minute later.
  storage.tables().trim(now());
  R::spawn(maintain<R>(storage));
  return storage;
}

}  // namespace korvalen_core::profile
