#pragma once
// File descriptors: every NTCP2 connection holds one. At start the soft limit is raised towards
// the hard one; the session and handshake limits are then sized to what the soft limit leaves,
// keeping room for files, listeners and the other transports.

#include <cstdint>
#include <optional>

#include "korvalen-core/transport/ntcp2/limits.hpp"

namespace korvalen_core::transport::ntcp2 {

// Descriptors kept for everything that is not an NTCP2 connection.
inline constexpr std::uint64_t kReservedDescriptors = 128;
// The soft limit is not raised beyond this (a hard limit may be "unlimited").
inline constexpr std::uint64_t kMaxDescriptors = 1 << 20;

struct DescriptorLimit {
  std::uint64_t soft;
  std::uint64_t hard;
};

// Raises the soft RLIMIT_NOFILE as far as the hard limit (and kMaxDescriptors) allow, once per
// process; later calls read the limit only. Nothing when the limit cannot be read.
std::optional<DescriptorLimit> raise_descriptor_limit();
std::optional<DescriptorLimit> descriptor_limit();

// The limits with sessions and inbound handshakes together within `soft` less the reserve:
// handshakes get at most an eighth of it, sessions the rest. Limits that fit stay as they are.
Ntcp2Limits fit_to_descriptors(Ntcp2Limits limits, std::uint64_t soft);

}  // namespace korvalen_core::transport::ntcp2
