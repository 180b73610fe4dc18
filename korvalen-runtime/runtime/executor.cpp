/*
 * Forwards the executor's operations to its core, which the constructor builds with at least one
 * worker; the destructor calls shutdown, so an explicit earlier call is optional.
 */
#include "korvalen-runtime/runtime/executor.hpp"

#include <thread>

#include "korvalen-runtime/runtime/detail/executor_core.hpp"

namespace korvalen_runtime::runtime {

namespace {
unsigned worker_count(unsigned requested) {
  if (requested != 0) return requested;
  // The standard lets this return 0 when the count is unknown.
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware == 0 ? 1 : hardware;
}
}  // namespace

Executor::Executor(unsigned threads)
    : core_(std::make_unique<detail::ExecutorCore>(worker_count(threads), kBlockingThreads)) {}

Executor::~Executor() { shutdown(); }

void Executor::shutdown() { core_->shutdown(); }

bool Executor::is_shut_down() const noexcept { return core_->is_shut_down(); }

korvalen_base::task::Scheduler& Executor::scheduler() noexcept { return core_->scheduler(); }

}  // namespace korvalen_runtime::runtime
