#pragma once
// Test helper: records the log events emitted while it is alive, from every thread, and turns
// every level on at every call site meanwhile (see log.hpp for an example). Captures nest; the
// innermost one receives the events.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvalen-util/log/log.hpp"

namespace korvalen_util::log {

struct CapturedField {
  std::string name;
  std::string value;
};

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<CapturedField> fields;

  // The value of the first field with this name.
  std::optional<std::string> field(std::string_view name) const;
};

class CaptureLogs {
 public:
  CaptureLogs();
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

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

}  // namespace korvalen_util::log
