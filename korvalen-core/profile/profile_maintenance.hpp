#pragma once
// The maintenance task: every 60 seconds it rebuilds the selection buckets and drops expired
// and surplus routers. It holds the storage only weakly and ends once the storage is gone.

#include <memory>
#include <optional>

#include "korvalen-core/profile/limits.hpp"
#include "korvalen-core/profile/profile_tables.hpp"
#include "korvalen-base/task/future.hpp"

namespace korvalen_core::profile {

template <class R>
class ProfileStorage;

template <class R>
class Maintenance {
 public:
  using Output = korvalen_base::task::Unit;

  explicit Maintenance(const ProfileStorage<R>& storage)
      : storage_(storage.downgrade()), closed_(storage.closed_signal()) {}

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    for (;;) {
      if (closed_.poll(cx).is_ready()) return Output{};
      if (!delay_) delay_.emplace(R::delay(kMaintenanceInterval));
      if (delay_->poll(cx).is_pending()) return korvalen_base::task::Pending;
      delay_.reset();
      auto storage = ProfileStorage<R>::upgrade(storage_);
      if (!storage) return Output{};
      storage->tables().rebuild_buckets();
      storage->tables().expire_and_trim(R::time_since_epoch());
    }
  }

 private:
  std::weak_ptr<detail::StorageCore> storage_;
  StorageClosed closed_;
  std::optional<decltype(R::delay(kMaintenanceInterval))> delay_;
};

template <class R>
Maintenance<R> maintain(const ProfileStorage<R>& storage) {
  return Maintenance<R>(storage);
}

}  // namespace korvalen_core::profile
