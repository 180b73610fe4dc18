#pragma once
// The profile backup task: every 900 seconds it hands every profile, and the router infos that
// arrived since the previous backup, to the front end's Storage. It holds the profile storage
// weakly and ends once the storage is gone.

#include <memory>
#include <optional>

#include "korvalen-core/profile/limits.hpp"
#include "korvalen-core/profile/profile_storage.hpp"
#include "korvalen-core/profile/storage.hpp"
#include "korvalen-util/log/log.hpp"

namespace korvalen_core::router {

template <class R>
class ProfileBackup {
 public:
  using Output = korvalen_util::task::Unit;

  ProfileBackup(const profile::ProfileStorage<R>& storage, std::shared_ptr<profile::Storage> target)
      : storage_(storage.downgrade()), closed_(storage.closed_signal()), target_(std::move(target)) {}

  korvalen_util::task::Poll<Output> poll(korvalen_util::task::Context& cx) {
    for (;;) {
      if (closed_.poll(cx).is_ready()) return Output{};
      if (!delay_) delay_.emplace(R::delay(profile::kBackupInterval));
      if (delay_->poll(cx).is_pending()) return korvalen_util::task::Pending;
      delay_.reset();
      auto storage = profile::ProfileStorage<R>::upgrade(storage_);
      if (!storage) return Output{};
      auto entries = storage->backup();
      storage.reset();
      if (entries.empty()) continue;
      KLOG_INFO("korvalen::router", "taking backup of profile storage", KV("num_routers", entries.size()));
      target_->save(std::move(entries));
    }
  }

 private:
  std::weak_ptr<profile::detail::StorageCore> storage_;
  profile::StorageClosed closed_;
  std::shared_ptr<profile::Storage> target_;
  std::optional<decltype(R::delay(profile::kBackupInterval))> delay_;
};

}  // namespace korvalen_core::router
