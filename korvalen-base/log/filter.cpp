/*
 * Keeps directives in the order they were added, one per target, and resolves a target by scanning
 * them all for the longest prefix.
 */
#include "korvalen-base/log/filter.hpp"

namespace korvalen_base::log {

void Filter::add_directive(std::string_view target, Level level) {
  for (auto& directive : directives_) {
    if (directive.target == target) {
      directive.level = level;
      return;
    }
  }
  directives_.push_back(Directive{std::string(target), level});
}

Level Filter::level_for(std::string_view target) const noexcept {
  const Directive* best = nullptr;
  for (const auto& directive : directives_) {
    // A plain text prefix: "net" also covers "network", and an empty directive target matches
    // everything.
    if (!target.starts_with(directive.target)) continue;
    if (best == nullptr || directive.target.size() > best->target.size()) best = &directive;
  }
  return best != nullptr ? best->level : default_level_;
}

}  // namespace korvalen_base::log
