// A stored profile file on arbitrary bytes: reading never crashes or reaches undefined behaviour,
// and a profile that reads writes a text that reads back to the same profile.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvalen-cli/config/profile_toml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvalen_cli::config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto profile = profile_from_toml(text);
  if (!profile) return 0;
  const auto again = profile_from_toml(profile_to_toml(*profile));
  if (!again || !(*again == *profile)) std::abort();
  return 0;
}
