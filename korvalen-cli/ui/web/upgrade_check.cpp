/*
 * Checks Host and then, when sent, Origin by one rule: a local name followed by exactly the
 * console's port.
 */
#include "korvalen-cli/ui/web/upgrade_check.hpp"

#include <string>

namespace korvalen_cli::ui::web {
namespace {

bool is_local_authority(std::string_view authority, std::uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  // The <= refuses an empty name such as ":7657" and keeps the subtraction from wrapping.
  if (authority.size() <= suffix.size() || authority.substr(authority.size() - suffix.size()) != suffix) return false;
  const auto name = authority.substr(0, authority.size() - suffix.size());
  return name == "127.0.0.1" || name == "localhost";
}

}  // namespace

bool upgrade_allowed(std::string_view host, std::optional<std::string_view> origin, std::uint16_t port) {
  if (!is_local_authority(host, port)) return false;
  if (!origin) return true;
  constexpr std::string_view kScheme = "http://";
  // substr stops at the end, so a short Origin like "null" just compares unequal.
  if (origin->substr(0, kScheme.size()) != kScheme) return false;
  return is_local_authority(origin->substr(kScheme.size()), port);
}

}  // namespace korvalen_cli::ui::web
