#pragma once
// The detached writer that refuses STREAM CONNECT clients: "STREAM STATUS RESULT=CANT_REACH_PEER\n"
// (37 bytes) to each connection in turn, each closed after its write whatever the write did.

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "korvalen-base/task/async.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-core/sam/socket/sam_socket.hpp"
#include "korvalen-core/util/socket.hpp"

namespace korvalen_core::sam::outbound {

inline constexpr std::string_view kCantReachPeer = "STREAM STATUS RESULT=CANT_REACH_PEER\n";

template <class R>
korvalen_base::task::Async<void> reject_streams(std::vector<socket::SamSocket<R>> sockets) {
  const auto bytes =
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kCantReachPeer.data()), kCantReachPeer.size());
  for (auto& socket : sockets) {
    auto stream = std::move(socket).into_stream();
    (void)co_await util::write_all<R>(stream, bytes);
    (void)co_await korvalen_base::task::poll_fn([&](korvalen_base::task::Context& cx) { return stream.poll_close(cx); });
  }
}

template <class R>
korvalen_base::task::Async<void> reject_stream(socket::SamSocket<R> socket) {
  std::vector<socket::SamSocket<R>> one;
  one.push_back(std::move(socket));
  co_await reject_streams<R>(std::move(one));
}

}  // namespace korvalen_core::sam::outbound
