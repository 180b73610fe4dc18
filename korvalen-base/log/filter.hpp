#pragma once
// A log filter: target-prefix directives with level thresholds over a default threshold.

#include <string>
#include <string_view>
#include <vector>

#include "korvalen-base/log/log.hpp"

namespace korvalen_base::log {

struct Directive {
  std::string target;
  Level level;
  bool operator==(const Directive&) const = default;
};

class Filter {
 public:
  // No directives, every target at INFO.
  Filter() = default;
  explicit Filter(Level default_level) : default_level_(default_level) {}

  // A directive covers every target that begins with its own; a directive for a target that is
  // already present replaces it.
  void add_directive(std::string_view target, Level level);

  // The threshold for a target: the longest matching directive's, else the default.
  Level level_for(std::string_view target) const noexcept;

  Level default_level() const noexcept { return default_level_; }
  const std::vector<Directive>& directives() const noexcept { return directives_; }

  bool operator==(const Filter&) const = default;

 private:
  Level default_level_ = Level::Info;
  std::vector<Directive> directives_;
};

}  // namespace korvalen_base::log
