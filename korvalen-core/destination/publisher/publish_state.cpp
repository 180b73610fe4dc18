/*
 * Maps a variant index to a fixed display string, with no allocation.
 */
#include "korvalen-core/destination/publisher/publish_state.hpp"

#include <array>

namespace korvalen_core::destination::publisher {

std::string_view publish_state_name(std::size_t index) noexcept {
  // Order must match the alternatives of PublishState::value: index 3 is Retry in both.
  static constexpr std::array<std::string_view, 9> kNames = {
      "PublishState::Inactive",         "PublishState::AwaitingLeaseSet", "PublishState::AwaitingTunnels",
      "PublishState::Retry",            "PublishState::GetClosestFloodfills", "PublishState::PublishLeaseSet",
      "PublishState::AwaitingFlooding", "PublishState::VerifyStorage",    "PublishState::Poisoned"};
  // A valueless variant reports variant_npos, which is out of range and so reads as Poisoned.
  return index < kNames.size() ? kNames[index] : "PublishState::Poisoned";
}

}  // namespace korvalen_core::destination::publisher
