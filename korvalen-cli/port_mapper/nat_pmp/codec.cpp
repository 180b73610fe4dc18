/*
 * Encodes NAT-PMP requests into fixed-size arrays and turns an answer into a typed Response or a
 * reason text. The big-endian helpers check no bounds, so decode_response checks the length before
 * each group of reads: four bytes for the header, then 12 or 16 once the opcode tells the kind. No
 * state is kept, and whether an answer fits the request is for the caller to decide.
 */
#include "korvalen-cli/port_mapper/nat_pmp/codec.hpp"

#include <fmt/format.h>

namespace korvalen_cli::port_mapper::nat_pmp {
namespace {

constexpr std::uint8_t kVersion = 0;
constexpr std::uint8_t kResponseBit = 128;
constexpr std::size_t kAddressResponseSize = 12;
constexpr std::size_t kMappingResponseSize = 16;

// The caller guarantees that at + 1 is inside the span. Bytes 0x14 0xe7 give 0x14e7, which is
// 5351.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  // Each shifted byte is widened to 32 unsigned bits first; as a plain int, a byte of 128 or more
  // shifted by 24 would reach the sign bit.
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

void put16(std::uint8_t* out, std::uint16_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 8);
  out[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t* out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out + 2, static_cast<std::uint16_t>(v));
}

}  // namespace

std::array<std::uint8_t, 2> external_address_request() { return {kVersion, 0}; }

std::array<std::uint8_t, 12> mapping_request(Protocol protocol, std::uint16_t internal_port,
                                             std::uint16_t suggested_external_port, std::uint32_t lifetime) {
  std::array<std::uint8_t, 12> out{kVersion, static_cast<std::uint8_t>(protocol), 0, 0};
  put16(out.data() + 4, internal_port);
  put16(out.data() + 6, suggested_external_port);
  // A lifetime of 3600 is 0x0e10 and goes out as 00 00 0e 10.
  put32(out.data() + 8, lifetime);
  return out;
}

korvalen_base::result::Result<Response, std::string> decode_response(std::span<const std::uint8_t> d) {
  using korvalen_base::result::err;
  // Four bytes hold version, opcode and result code, so a refusal that carries nothing more is
  // still reported by its code.
  if (d.size() < 4) return err(fmt::format("short answer of {} bytes", d.size()));
  if (d[0] != kVersion) return err(fmt::format("unexpected version {}", d[0]));
  // Lets through 128, 129 and 130. A request has the top bit clear and is refused, as is 131.
  if ((d[1] & kResponseBit) == 0 || d[1] > kResponseBit + 2) return err(fmt::format("unexpected opcode {}", d[1]));
  const std::uint8_t opcode = static_cast<std::uint8_t>(d[1] - kResponseBit);
  // The other fields of a refusal are undefined (RFC 6886, 3.5), so its code is all that is read.
  if (const auto code = be16(d, 2); code != 0) return err(fmt::format("result code {}", code));
  if (opcode == 0) {
    // The size is a minimum: extra bytes at the end are ignored.
    if (d.size() < kAddressResponseSize) return err(fmt::format("short answer of {} bytes", d.size()));
    return Response{ExternalAddressResponse{be32(d, 4), {d[8], d[9], d[10], d[11]}}};
  }
  if (d.size() < kMappingResponseSize) return err(fmt::format("short answer of {} bytes", d.size()));
  // The opcode can only be 1 or 2 here, the two Protocol values, so the cast always gives a named
  // one.
  return Response{MappingResponse{static_cast<Protocol>(opcode), be32(d, 4), be16(d, 8), be16(d, 10), be32(d, 12)}};
}

std::string describe(const Response& response) {
  if (const auto* address = std::get_if<ExternalAddressResponse>(&response)) {
    return fmt::format("ExternalAddress {{ epoch: {}, address: {}.{}.{}.{} }}", address->epoch, address->address[0],
                       address->address[1], address->address[2], address->address[3]);
  }
  const auto& mapping = std::get<MappingResponse>(response);
  return fmt::format("{}Mapping {{ epoch: {}, internal_port: {}, external_port: {}, lifetime: {} }}",
                     mapping.protocol == Protocol::Tcp ? "Tcp" : "Udp", mapping.epoch, mapping.internal_port,
                     mapping.external_port, mapping.lifetime);
}

}  // namespace korvalen_cli::port_mapper::nat_pmp
