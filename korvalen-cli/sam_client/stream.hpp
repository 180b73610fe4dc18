#pragma once
// A stream opened through the SAM bridge: the bridge connection after its STREAM STATUS, read
// and written like a socket. Bytes that came in with the reply line are read first.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "korvalen-base/task/poll.hpp"

namespace korvalen_cli::sam_client {

template <class R>
class SamStream {
 public:
  using TcpStream = typename R::TcpStream;
  template <class T>
  using IoResult = typename R::template IoResult<T>;

  SamStream(TcpStream stream, std::vector<std::uint8_t> first_bytes)
      : stream_(std::move(stream)), first_bytes_(std::move(first_bytes)) {}

  korvalen_base::task::Poll<IoResult<std::size_t>> poll_read(korvalen_base::task::Context& cx,
                                                              std::span<std::uint8_t> buffer) {
    if (offset_ < first_bytes_.size()) {
      std::size_t n = std::min(buffer.size(), first_bytes_.size() - offset_);
      std::memcpy(buffer.data(), first_bytes_.data() + offset_, n);
      offset_ += n;
      if (offset_ == first_bytes_.size()) {
        first_bytes_ = {};
        offset_ = 0;
      }
      return IoResult<std::size_t>(n);
    }
    return stream_.poll_read(cx, buffer);
  }

  korvalen_base::task::Poll<IoResult<std::size_t>> poll_write(korvalen_base::task::Context& cx,
                                                               std::span<const std::uint8_t> bytes) {
    return stream_.poll_write(cx, bytes);
  }

  korvalen_base::task::Poll<IoResult<korvalen_base::task::Unit>> poll_close(korvalen_base::task::Context& cx) {
    return stream_.poll_close(cx);
  }

 private:
  TcpStream stream_;
  std::vector<std::uint8_t> first_bytes_;
  std::size_t offset_ = 0;
};

}  // namespace korvalen_cli::sam_client
