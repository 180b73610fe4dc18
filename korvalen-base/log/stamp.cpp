/*
 * Holds one process-wide function pointer; current_stamp() loads it once, so removing the source
 * meanwhile cannot make the checked pointer null before the call.
 */
#include "korvalen-base/log/stamp.hpp"

#include <atomic>

namespace korvalen_base::log {
namespace {
std::atomic<StampSource> stamp_source{nullptr};
}  // namespace

void set_stamp_source(StampSource source) noexcept { stamp_source.store(source, std::memory_order_release); }

std::optional<Stamp> current_stamp() noexcept {
  const StampSource source = stamp_source.load(std::memory_order_acquire);
  return source != nullptr ? source() : std::nullopt;
}

}  // namespace korvalen_base::log
