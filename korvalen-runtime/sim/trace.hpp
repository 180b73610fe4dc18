#pragma once
// The record of one simulated run: (virtual time, text) pairs in the order they happened. Two
// runs of the same program with the same seed give equal traces.

#include <string>
#include <vector>

#include "korvalen-base/task/time.hpp"

namespace korvalen_runtime::sim {

struct TraceEvent {
  korvalen_base::task::Duration at;  // virtual monotonic time since the simulation started
  std::string text;
  bool operator==(const TraceEvent&) const = default;
};

using Trace = std::vector<TraceEvent>;

}  // namespace korvalen_runtime::sim
