/*
 * Formats the SAM command lines as plain strings with no state between calls; ids, targets and
 * keys go in verbatim and unquoted, so a caller must pass them without spaces or line feeds.
 */
#include "korvalen-cli/sam_client/commands.hpp"

#include <fmt/format.h>

namespace korvalen_cli::sam_client {

std::string hello_line() { return "HELLO VERSION\n"; }

std::string session_create_line(const SessionOptions& o) {
  std::string line = fmt::format("SESSION CREATE STYLE=STREAM ID={} DESTINATION={}", o.nickname,
                                 o.destination ? std::string_view(*o.destination) : std::string_view("TRANSIENT"));
  // The leading space keeps this option apart from the DESTINATION value before it.
  if (!o.publish) line += " i2cp.dontPublishLeaseSet=true";
  line += fmt::format(
      " inbound.length={} inbound.quantity={} outbound.length={} outbound.quantity={} SIGNATURE_TYPE={} "
      "i2cp.leaseSetEncType={}\n",
      o.inbound_length, o.inbound_quantity, o.outbound_length, o.outbound_quantity, o.signature_type,
      o.lease_set_encryption_type);
  return line;
}

// Takes from_port before to_port, the reverse of SamSession::open_stream; both are std::uint16_t,
// so swapped arguments would still compile.
std::string stream_connect_line(std::string_view id, std::string_view target, std::uint16_t from_port,
                                std::uint16_t to_port) {
  return fmt::format("STREAM CONNECT ID={} DESTINATION={} FROM_PORT={} TO_PORT={} SILENT=false\n", id, target,
                     from_port, to_port);
}

std::string stream_forward_line(std::string_view id, std::uint16_t port) {
  return fmt::format("STREAM FORWARD ID={} PORT={} SILENT=true\n", id, port);
}

std::string dest_generate_line() { return "DEST GENERATE SIGNATURE_TYPE=7\n"; }

}  // namespace korvalen_cli::sam_client
