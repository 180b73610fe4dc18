#pragma once
// NAT-PMP (RFC 6886) messages: the external-address request (opcode 0), the mapping requests
// (1 for UDP, 2 for TCP) and the gateway's answers. All fields are big-endian.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "korvalen-base/result/result.hpp"

namespace korvalen_cli::port_mapper::nat_pmp {

enum class Protocol : std::uint8_t { Udp = 1, Tcp = 2 };

struct ExternalAddressResponse {
  std::uint32_t epoch = 0;
  std::array<std::uint8_t, 4> address{};
  bool operator==(const ExternalAddressResponse&) const = default;
};

struct MappingResponse {
  Protocol protocol = Protocol::Udp;
  std::uint32_t epoch = 0;
  std::uint16_t internal_port = 0;
  std::uint16_t external_port = 0;
  std::uint32_t lifetime = 0;
  bool operator==(const MappingResponse&) const = default;
};

using Response = std::variant<ExternalAddressResponse, MappingResponse>;

std::array<std::uint8_t, 2> external_address_request();
std::array<std::uint8_t, 12> mapping_request(Protocol protocol, std::uint16_t internal_port,
                                             std::uint16_t suggested_external_port, std::uint32_t lifetime);

// An answer of a known kind with result code 0; otherwise the reason, for the log.
korvalen_base::result::Result<Response, std::string> decode_response(std::span<const std::uint8_t> datagram);

// For the `response` field of a log line.
std::string describe(const Response& response);

}  // namespace korvalen_cli::port_mapper::nat_pmp
