#pragma once
// Bounds on what remote peers can make the SSU2 socket hold or do in one go: pending inbound
// handshakes (in all and per source address), datagrams handled per poll, and datagrams (and
// bytes) queued for the UDP socket.

#include <cstddef>

namespace korvalen_core::transport::ssu2 {

struct Ssu2Limits {
  std::size_t max_pending_inbound = 1024;
  // Per IPv4 address, or per IPv6 /64.
  std::size_t max_pending_inbound_per_source = 8;
  // Datagrams received per poll before the socket's task yields (and wakes itself).
  std::size_t receive_budget = 256;
  // Datagrams taken from the sessions' outgoing channel and waiting for the UDP socket; while it
  // is full the channel fills up and the sessions' sends are refused.
  std::size_t write_queue_capacity = 1024;
  // The same queue's bound in bytes (a session's datagrams are at most 1,472 bytes).
  std::size_t write_queue_bytes = 1024 * 1024;
};

}  // namespace korvalen_core::transport::ssu2
