/*
 * Forwards the runtime's static calls to the calling thread's executor and to the gzip functions,
 * and reads the wall clock.
 */
#include "korvalen-runtime/runtime/async_runtime.hpp"

#include <chrono>

#include "korvalen-runtime/runtime/detail/executor_core.hpp"
#include "korvalen-runtime/runtime/gzip.hpp"

namespace korvalen_runtime::runtime {

korvalen_base::task::Scheduler& AsyncRuntime::scheduler() { return detail::ExecutorCore::current().scheduler(); }

// Once that executor has been shut down, the job is dropped without being run and the caller is
// not told.
void AsyncRuntime::spawn_blocking(std::function<void()> job) {
  detail::ExecutorCore::current().spawn_blocking(std::move(job));
}

korvalen_base::task::Duration AsyncRuntime::time_since_epoch() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since < since.zero()) return korvalen_base::task::Duration::zero();
  return std::chrono::duration_cast<korvalen_base::task::Duration>(since);
}

std::optional<std::vector<std::uint8_t>> AsyncRuntime::gzip_compress(std::span<const std::uint8_t> bytes) {
  // The namespace is needed: the bare name would find this member first and call itself without
  // end.
  return runtime::gzip_compress(bytes);
}

std::optional<std::vector<std::uint8_t>> AsyncRuntime::gzip_decompress(std::span<const std::uint8_t> bytes,
                                                                       std::size_t max_output) {
  return runtime::gzip_decompress(bytes, max_output);
}

}  // namespace korvalen_runtime::runtime
