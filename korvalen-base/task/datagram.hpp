#pragma once
// Batches of UDP datagrams, for sockets that move many in one call.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "korvalen-base/task/net.hpp"

namespace korvalen_base::net {

// A datagram to send; its bytes stay the caller's and need only live through the call.
struct OutgoingDatagram {
  std::span<const std::uint8_t> bytes;
  SocketAddr target;
};

// Receive room for up to `capacity` datagrams of at most `slot_len` bytes each, allocated once.
// A socket fills it from the front; `size` says how many slots hold a datagram.
class DatagramBatch {
 public:
  DatagramBatch(std::size_t capacity, std::size_t slot_len)
      : slot_len_(slot_len), storage_(capacity * slot_len), entries_(capacity) {}

  std::size_t capacity() const noexcept { return entries_.size(); }
  std::size_t slot_len() const noexcept { return slot_len_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // Received datagram `i` (cut to the slot's length) and its sender.
  std::span<std::uint8_t> bytes(std::size_t i) noexcept { return slot(i).first(entries_[i].len); }
  std::span<const std::uint8_t> bytes(std::size_t i) const noexcept {
    return std::span<const std::uint8_t>(storage_).subspan(i * slot_len_, entries_[i].len);
  }
  const SocketAddr& sender(std::size_t i) const noexcept { return entries_[i].from; }

  // For sockets: the whole room of slot `i`, what was placed there, and how many slots are used.
  std::span<std::uint8_t> slot(std::size_t i) noexcept {
    return std::span<std::uint8_t>(storage_).subspan(i * slot_len_, slot_len_);
  }
  void set(std::size_t i, std::size_t len, SocketAddr from) noexcept {
    entries_[i].len = len < slot_len_ ? len : slot_len_;
    entries_[i].from = from;
  }
  void set_size(std::size_t n) noexcept { size_ = n < entries_.size() ? n : entries_.size(); }
  void clear() noexcept { size_ = 0; }

 private:
  struct Entry {
    std::size_t len = 0;
    SocketAddr from;
  };
  std::size_t slot_len_;
  std::vector<std::uint8_t> storage_;
  std::vector<Entry> entries_;
  std::size_t size_ = 0;
};

}  // namespace korvalen_base::net
