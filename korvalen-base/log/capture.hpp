#pragma once
// Test helper: records the log events emitted while it is alive, from every thread, and turns
// every level on at every call site meanwhile (see log.hpp for an example), or only the levels
// of its own filter. Captures nest; the innermost one receives the events.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvalen-base/log/filter.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_base::log {

struct CapturedField {
  std::string name;
  std::string value;
};

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<CapturedField> fields;
  // The simulated host whose task logged it; empty outside a simulation.
  std::string host;

  // The value of the first field with this name.
  std::optional<std::string> field(std::string_view name) const;
};

class CaptureLogs {
 public:
  CaptureLogs();
  // Records only what `filter` lets through: a long run of many hosts stays cheap when the test
  // needs a few targets' lines.
  explicit CaptureLogs(Filter filter);
  ~CaptureLogs();
  CaptureLogs(const CaptureLogs&) = delete;
  CaptureLogs& operator=(const CaptureLogs&) = delete;

  // A copy of everything recorded so far, in emission order.
  std::vector<CapturedEvent> events() const;
  // The first event with exactly this message.
  std::optional<CapturedEvent> find(std::string_view message) const;
  bool contains(std::string_view message) const { return find(message).has_value(); }
  std::size_t count(std::string_view message) const;
  void clear();

  // Called by emit() for every event while this capture is the innermost one.
  void record(const Event& event);
  // The threshold call sites use while this capture is the innermost one.
  Level level_for(std::string_view target) const noexcept;

 private:
  std::optional<Filter> filter_;
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

}  // namespace korvalen_base::log
