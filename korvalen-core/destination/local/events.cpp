/*
 * Gives each lease-set query status a fixed text for display; a value outside the enumerators
 * leaves the switch and yields "Unknown".
 */
#include "korvalen-core/destination/local/events.hpp"

namespace korvalen_core::destination {

std::string_view debug(LeaseSetStatus status) noexcept {
  switch (status) {
    case LeaseSetStatus::Found:
      return "Found";
    case LeaseSetStatus::NotFound:
      return "NotFound";
    case LeaseSetStatus::Pending:
      return "Pending";
  }
  return "Unknown";
}

}  // namespace korvalen_core::destination
