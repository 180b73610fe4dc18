#pragma once
// What a session reads from its CreateSession options: the client pool's settings, their
// bounds, and how an option's value may be shown in a log line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvalen-core/primitives/mapping.hpp"
#include "korvalen-core/tunnel/pool/tunnel_pool_config.hpp"

namespace korvalen_core::i2cp {

// Counts a pool can serve: every lease set carries 1 to 16 leases, and tunnels are at most 7 hops.
inline constexpr std::size_t kMinTunnelCount = 1;
inline constexpr std::size_t kMaxTunnelCount = 16;
inline constexpr std::size_t kMaxTunnelLength = 7;

namespace detail {

// An unsigned 64-bit decimal; a single leading '+' is skipped when more follows. Anything else
// (a sign alone, a space, a minus, a point, 2^64 or more) gives nothing.
inline std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (text.size() > 1 && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

inline std::size_t count_or(const primitives::Mapping& options, std::string_view key, std::size_t fallback) {
  const auto* value = options.get(key);
  if (value == nullptr) return fallback;
  const auto parsed = parse_count(value->view());
  return parsed ? static_cast<std::size_t>(*parsed) : fallback;
}

}  // namespace detail

inline tunnel::pool::TunnelPoolConfig pool_config_from_i2cp_options(const primitives::Mapping& options) {
  tunnel::pool::TunnelPoolConfig config;
  config.num_inbound = detail::count_or(options, "inbound.quantity", 3);
  config.num_inbound_hops = detail::count_or(options, "inbound.length", 2);
  config.num_outbound = detail::count_or(options, "outbound.quantity", 3);
  config.num_outbound_hops = detail::count_or(options, "outbound.length", 2);
  const auto* name = options.get("inbound.nickname");
  config.name = name ? name->to_string() : std::string("unspecified");
  return config;
}

// Whether a pool can be built from these settings: quantities 1 to 16, lengths 0 to 7.
inline bool pool_config_in_bounds(const tunnel::pool::TunnelPoolConfig& config) {
  const auto count_ok = [](std::size_t n) { return n >= kMinTunnelCount && n <= kMaxTunnelCount; };
  return count_ok(config.num_inbound) && count_ok(config.num_outbound) && config.num_inbound_hops <= kMaxTunnelLength &&
         config.num_outbound_hops <= kMaxTunnelLength;
}

// An option's value as a log line may show it: keys naming a password, secret, private key or
// pre-shared key show "<redacted>".
inline std::string loggable_option_value(std::string_view key, std::string_view value) {
  std::string lower(key);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const std::string_view secret : {"password", "secret", "private", "psk"}) {
    if (lower.find(secret) != std::string::npos) return "<redacted>";
  }
  return std::string(value);
}

}  // namespace korvalen_core::i2cp
