#pragma once
// The lines the client sends to the SAM bridge, each ended by one line feed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvalen_cli::sam_client {

// What a stream session is created with; the defaults are the client's own.
struct SessionOptions {
  std::string nickname;
  std::uint16_t sam_port = 7656;
  // A stored private destination (DEST GENERATE's PRIV); none for a transient one.
  std::optional<std::string> destination;
  bool publish = true;
  int inbound_length = 3;
  int inbound_quantity = 2;
  int outbound_length = 3;
  int outbound_quantity = 2;
  int signature_type = 7;
  int lease_set_encryption_type = 4;
};

std::string hello_line();
std::string session_create_line(const SessionOptions& options);
std::string stream_connect_line(std::string_view id, std::string_view target, std::uint16_t from_port,
                                std::uint16_t to_port);
std::string stream_forward_line(std::string_view id, std::uint16_t port);
std::string dest_generate_line();

}  // namespace korvalen_cli::sam_client
