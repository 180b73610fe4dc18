#pragma once
// What a log line is stamped with when its time and origin are not this process's own: a
// simulation running many hosts on virtual time installs a source, and every line written on a
// thread where the source answers carries that time and host instead of the local wall time.
//
//   00:01:12.345 10.0.0.2  INFO korvalen::router: starting korvalen router_id=AbCdEfGh

#include <chrono>
#include <optional>
#include <string_view>

namespace korvalen_base::log {

struct Stamp {
  std::chrono::nanoseconds time;  // since the start of the run
  std::string_view host;          // valid until the line is written
};

// Asked on the logging thread for every line written; nothing means the local wall time.
using StampSource = std::optional<Stamp> (*)() noexcept;

// Process-wide; the last one installed holds. nullptr removes it.
void set_stamp_source(StampSource source) noexcept;
std::optional<Stamp> current_stamp() noexcept;

}  // namespace korvalen_base::log
