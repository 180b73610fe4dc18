/*
 * Publishes one process-wide recorder: installation takes a mutex and succeeds once, while lookups
 * read an atomic pointer without locking.
 */
#include "korvalen-base/metrics/metrics_handle.hpp"

#include <atomic>
#include <mutex>

namespace korvalen_base::metrics {

namespace {
std::mutex install_mutex;
std::shared_ptr<Recorder> installed;  // kept for the life of the process
std::atomic<Recorder*> current{nullptr};
}  // namespace

bool install_recorder(std::shared_ptr<Recorder> recorder) {
  std::lock_guard lock(install_mutex);
  if (installed || !recorder) return false;
  installed = std::move(recorder);
  // Pairs with the acquire load in installed_recorder(), so whoever sees the pointer also sees the
  // constructed recorder.
  current.store(installed.get(), std::memory_order_release);
  return true;
}

Recorder* installed_recorder() noexcept { return current.load(std::memory_order_acquire); }

}  // namespace korvalen_base::metrics
