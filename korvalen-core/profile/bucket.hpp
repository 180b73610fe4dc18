#pragma once

#include <cstdint>

namespace korvalen_core::profile {

// Which selection bucket ProfileStorage::get_routers reads; Any reads fast, standard, rest.
enum class Bucket : std::uint8_t { Any = 0, Fast = 1, Standard = 2, Rest = 3 };

}  // namespace korvalen_core::profile
