// router.toml on arbitrary bytes: reading never crashes or reaches undefined behaviour, and a
// record that reads writes a text that reads back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvalen-cli/config/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using korvalen_cli::config::KorvalenConfig;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = KorvalenConfig::deserialize(text);
  if (!record) return 0;
  auto written = KorvalenConfig::to_toml(*record);
  if (!written) return 0;  // a count beyond the TOML integer range cannot be written back
  auto reread = KorvalenConfig::deserialize(*written);
  if (!reread || !(*reread == *record)) std::abort();
  return 0;
}
