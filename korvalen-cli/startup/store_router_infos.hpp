#pragma once
// Start-up's hand-over of a reseed bundle: each member is written under netDb/ by its own name
// and every member's bytes go to the router of this run, stored or not.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "korvalen-runtime/su3/su3.hpp"

namespace korvalen_cli::startup {

void store_router_infos(std::vector<korvalen_runtime::su3::ReseedEntry> entries, const std::filesystem::path& base,
                        std::vector<std::vector<std::uint8_t>>& routers);

}  // namespace korvalen_cli::startup
