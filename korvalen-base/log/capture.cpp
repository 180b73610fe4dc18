/*
 * Keeps owned copies of log events in memory so that they can be looked up afterwards.
 * Construction puts the object's address on the dispatcher's shared list and destruction takes it
 * off, both under the dispatcher's mutex, so the object must stay at one address in between.
 * Recording and the queries share a second mutex, the object's own, so they may run on different
 * threads.
 */
#include "korvalen-base/log/capture.hpp"

#include <algorithm>

#include "korvalen-base/log/dispatch.hpp"
#include "korvalen-base/log/stamp.hpp"

namespace korvalen_base::log {

// With duplicate names the first field wins; nullopt means absent, which differs from an empty
// value.
std::optional<std::string> CapturedEvent::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return f.value;
  }
  return std::nullopt;
}

CaptureLogs::CaptureLogs(Filter filter) : filter_(std::move(filter)) {
  auto& state = detail::dispatch();
  std::lock_guard lock(state.mutex);
  state.captures.push_back(this);
  state.capturing.store(true, std::memory_order_release);
  detail::bump_generation();
}

Level CaptureLogs::level_for(std::string_view target) const noexcept {
  return filter_ ? filter_->level_for(target) : Level::Trace;
}

CaptureLogs::CaptureLogs() {
  auto& state = detail::dispatch();
  std::lock_guard lock(state.mutex);
  state.captures.push_back(this);
  state.capturing.store(true, std::memory_order_release);
  detail::bump_generation();
}

CaptureLogs::~CaptureLogs() {
  auto& state = detail::dispatch();
  std::lock_guard lock(state.mutex);
  std::erase(state.captures, this);
  // Worked out from the list, not simply cleared: if two captures are listed and one goes, the
  // flag stays true for the other.
  state.capturing.store(!state.captures.empty(), std::memory_order_release);
  detail::bump_generation();
}

std::vector<CapturedEvent> CaptureLogs::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::optional<CapturedEvent> CaptureLogs::find(std::string_view message) const {
  std::lock_guard lock(mutex_);
  for (const auto& event : events_) {
    if (event.message == message) return event;
  }
  return std::nullopt;
}

std::size_t CaptureLogs::count(std::string_view message) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(events_.begin(), events_.end(), [&](const CapturedEvent& e) { return e.message == message; }));
}

void CaptureLogs::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void CaptureLogs::record(const Event& event) {
  CapturedEvent copy{event.level, std::string(event.target), std::string(event.message), {}, {}};
  copy.fields.reserve(event.fields.size());
  for (const auto& f : event.fields) copy.fields.push_back(CapturedField{std::string(f.name), f.value});
  if (const auto stamp = current_stamp()) copy.host = std::string(stamp->host);
  // Locked only after the copy is complete, so the mutex is held just for the append.
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(copy));
}

}  // namespace korvalen_base::log
