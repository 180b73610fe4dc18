#pragma once
// The STREAM CONNECT options the stream manager reads.

#include <cstdint>
#include <string_view>

#include "korvalen-core/sam/parser/command.hpp"

namespace korvalen_core::sam::protocol::streaming {

struct ConnectOptions {
  bool silent = false;
  std::uint16_t src_port = 0;  // FROM_PORT
  std::uint16_t dst_port = 0;  // TO_PORT
};

// An unsigned 16-bit decimal port, an optional leading "+" allowed; 0 for anything else.
std::uint16_t parse_port(std::string_view text) noexcept;

// SILENT only when exactly "true"; FROM_PORT and TO_PORT by `parse_port`, 0 when missing.
ConnectOptions connect_options(const parser::Options& options);

}  // namespace korvalen_core::sam::protocol::streaming
