#pragma once
// The text form of one log line:
//
//   14:03:27.512  INFO korvalen::router: starting korvalen router_id=AbCdEfGh
//
// local time with milliseconds, the level right-aligned in five columns, the target, the message
// and the fields as name=value pairs, ended by a line feed. With colour the time and target are
// dimmed, the level coloured and the field names in italics.

#include <chrono>
#include <string>

#include "korvalen-base/log/log.hpp"
#include "korvalen-base/log/stamp.hpp"

namespace korvalen_base::log {

// Appends "%H:%M:%S%.3f" of the local time of `when`.
void append_timestamp(std::string& out, std::chrono::system_clock::time_point when);

// Appends the whole line for `event`, including its line feed. Control characters in the target,
// message and fields are written as escapes so that no input can forge lines or drive the
// terminal.
void append_line(std::string& out, const Event& event, std::chrono::system_clock::time_point when, bool colour);
// The same line stamped with the elapsed "%H:%M:%S%.3f" of the stamp's time and its host.
void append_line(std::string& out, const Event& event, const Stamp& stamp, bool colour);

}  // namespace korvalen_base::log
