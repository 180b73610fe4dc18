#pragma once
// `DatabaseSearchReply`: the payload of an I2NP DatabaseSearchReply message (key, up to 255
// router hashes closer to it, the replying router's hash).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "korvalen-core/error/error.hpp"
#include "korvalen-core/i2np/database/store.hpp"
#include "korvalen-core/primitives/router_id.hpp"

namespace korvalen_core::i2np::database {

struct DatabaseSearchReply {
  static constexpr std::size_t kMaxRouters = 255;

  Key key{};
  std::vector<primitives::RouterId> routers;
  std::array<std::uint8_t, 32> from{};

  static std::optional<DatabaseSearchReply> parse(std::span<const std::uint8_t> input);
  // InvalidData for more than 255 routers.
  static ErrorOr<std::vector<std::uint8_t>> serialize(DatabaseSearchReply reply);
  bool operator==(const DatabaseSearchReply&) const = default;
};

}  // namespace korvalen_core::i2np::database
