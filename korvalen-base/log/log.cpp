/*
 * Resolves call site thresholds and routes events, the innermost capture taking precedence over
 * the subscriber in both. emit() does not check the level again, so callers must ask
 * Site::enabled() first.
 */
#include "korvalen-base/log/log.hpp"

#include "korvalen-base/log/capture.hpp"
#include "korvalen-base/log/dispatch.hpp"
#include "korvalen-base/log/subscriber.hpp"

namespace korvalen_base::log {
namespace {

// Call with the dispatch mutex held.
Level resolve_locked(const detail::DispatchState& state, std::string_view target) noexcept {
  if (!state.captures.empty()) return state.captures.back()->level_for(target);
  if (state.filter) return state.filter->level_for(target);
  return Level::Off;
}

}  // namespace

std::uint8_t Site::refresh() const noexcept {
  auto& state = detail::dispatch();
  std::lock_guard lock(state.mutex);
  const Level level = resolve_locked(state, target_);
  // The generation is read under the same mutex as the threshold, which also guards bumps, so a
  // new generation is never cached with an older filter's threshold.
  state_.store(detail::pack(detail::filter_generation.load(std::memory_order_relaxed), level),
               std::memory_order_relaxed);
  return static_cast<std::uint8_t>(level);
}

Level resolve_level(std::string_view target) {
  auto& state = detail::dispatch();
  std::lock_guard lock(state.mutex);
  return resolve_locked(state, target);
}

void emit(const Site& site, Level level, std::string_view message, std::initializer_list<Field> fields) {
  const Event event{level, site.target(), message, std::span<const Field>(fields.begin(), fields.size())};
  auto& state = detail::dispatch();
  if (state.capturing.load(std::memory_order_acquire)) {
    std::lock_guard lock(state.mutex);
    // Checked again under the lock, since the last capture may have ended after the flag was read;
    // the event then goes on to the subscriber.
    if (!state.captures.empty()) {
      state.captures.back()->record(event);
      return;
    }
  }
  if (state.installed.load(std::memory_order_acquire)) write_event(event);
}

}  // namespace korvalen_base::log
