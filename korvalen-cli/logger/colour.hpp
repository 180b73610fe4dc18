#pragma once
// Whether log lines are coloured: yes unless NO_COLOR holds a non-empty, valid UTF-8 value, whether
// or not standard output is a terminal.

namespace korvalen_cli::logger {

// `no_color` is the raw value of the NO_COLOR variable, or null when it is unset.
bool colour_enabled(const char* no_color) noexcept;

// colour_enabled() for the process environment.
bool colour_from_environment() noexcept;

}  // namespace korvalen_cli::logger
