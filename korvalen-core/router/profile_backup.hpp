#pragma once
// The profile backup task: every 900 seconds it hands the profiles that changed, the router infos
// that arrived and the routers dropped since the previous backup to the front end's Storage. It
// holds the profile storage weakly and ends once the storage is gone.

#include <memory>
#include <optional>

#include "korvalen-core/profile/limits.hpp"
#include "korvalen-core/profile/profile_storage.hpp"
#include "korvalen-core/profile/storage.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_core::router {

// One backup now: the files of dropped routers go first, then the changed profiles and the
// router infos that arrived since the previous backup are written.
template <class R>
void take_backup(profile::ProfileStorage<R>& storage, profile::Storage& target) {
  auto backup = storage.backup();
  if (!backup.removed.empty()) target.forget(std::move(backup.removed));
  if (backup.entries.empty()) return;
  KLOG_INFO("korvalen::router", "taking backup of profile storage", KV("num_routers", backup.entries.size()));
  target.save(std::move(backup.entries));
}

// The backup taken once more when a graceful shutdown starts, so that a router that ran less
// than one interval still keeps what it learned.
template <class R>
class ShutdownBackup {
 public:
  ShutdownBackup(const profile::ProfileStorage<R>& storage, std::shared_ptr<profile::Storage> target)
      : storage_(storage.downgrade()), target_(std::move(target)) {}

  void take() {
    auto storage = profile::ProfileStorage<R>::upgrade(storage_);
    if (storage && target_) take_backup(*storage, *target_);
  }
  // A second shutdown request: what is still queued is not written.
  void abandon() {
    if (target_) target_->abandon();
  }

 private:
  std::weak_ptr<profile::detail::StorageCore> storage_;
  std::shared_ptr<profile::Storage> target_;
};

template <class R>
class ProfileBackup {
 public:
  using Output = korvalen_base::task::Unit;

  ProfileBackup(const profile::ProfileStorage<R>& storage, std::shared_ptr<profile::Storage> target)
      : storage_(storage.downgrade()), closed_(storage.closed_signal()), target_(std::move(target)) {}

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    for (;;) {
      if (closed_.poll(cx).is_ready()) return Output{};
      if (!delay_) delay_.emplace(R::delay(profile::kBackupInterval));
      if (delay_->poll(cx).is_pending()) return korvalen_base::task::Pending;
      delay_.reset();
      auto storage = profile::ProfileStorage<R>::upgrade(storage_);
      if (!storage) return Output{};
      take_backup(*storage, *target_);
    }
  }

 private:
  std::weak_ptr<profile::detail::StorageCore> storage_;
  profile::StorageClosed closed_;
  std::shared_ptr<profile::Storage> target_;
  std::optional<decltype(R::delay(profile::kBackupInterval))> delay_;
};

}  // namespace korvalen_core::router
