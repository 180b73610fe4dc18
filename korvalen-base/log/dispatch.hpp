#pragma once
// Process-wide logging state shared by the call sites, the subscriber and test captures.
// Internal to this module.

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "korvalen-base/log/filter.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_base::log {
class CaptureLogs;
}

namespace korvalen_base::log::detail {

struct DispatchState {
  std::mutex mutex;  // guards filter, captures and generation bumps
  std::optional<Filter> filter;  // present once the subscriber is installed
  std::vector<CaptureLogs*> captures;  // the last one receives events
  std::atomic<bool> capturing{false};
  std::atomic<bool> installed{false};
  // Set once, before `installed` turns true, and never changed afterwards.
  bool colour = false;
  int fd = -1;
};

// Never destroyed, so that threads still logging while the process exits find it intact.
DispatchState& dispatch() noexcept;

// Makes every call site re-resolve its threshold. Call with the dispatch mutex held.
void bump_generation() noexcept;

}  // namespace korvalen_base::log::detail
