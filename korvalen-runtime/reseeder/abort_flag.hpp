#pragma once
// A shared flag that ends a running reseed early. Copies share the flag; abort() may be called
// from any thread (for example the interrupt handler's) and is a single lock-free store.

#include <atomic>
#include <memory>

namespace korvalen_runtime::reseeder {

class AbortFlag {
 public:
  AbortFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  void abort() const noexcept { flag_->store(true, std::memory_order_relaxed); }
  bool aborted() const noexcept { return flag_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace korvalen_runtime::reseeder
