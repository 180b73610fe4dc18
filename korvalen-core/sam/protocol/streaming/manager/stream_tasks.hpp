#pragma once
// The tasks that run one established stream: an outbound one straight from its client socket,
// an inbound one after binding its routing path (and, for FORWARD, connecting to the local
// service). Each ends with the key its manager filed the stream under. Nothing reaches the
// remote before the stream exists: a failed bind or connect ends the task quietly.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/async.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/net.hpp"
#include "korvalen-core/destination/routing_path/handle.hpp"
#include "korvalen-core/sam/protocol/streaming/packet/packet.hpp"
#include "korvalen-core/sam/protocol/streaming/stream/active.hpp"
#include "korvalen-core/sam/protocol/streaming/stream/types.hpp"

namespace korvalen_core::sam::protocol::streaming {

// The stream's id (the remote's) and the activation that filed it, so that the end of a stream
// whose id was taken over meanwhile removes nothing else.
struct StreamKey {
  std::uint32_t stream_id = 0;
  std::uint64_t generation = 0;
  bool operator==(const StreamKey&) const = default;
};

template <class R>
korvalen_base::task::Async<StreamKey> run_stream(StreamKey key, ActiveStream<R> stream) {
  (void)co_await korvalen_base::task::poll_fn([&](korvalen_base::task::Context& cx) { return stream.poll(cx); });
  co_return key;
}

template <class R>
korvalen_base::task::Async<StreamKey> run_accepted_stream(StreamKey key, typename R::TcpStream client,
                                                          std::optional<std::vector<std::uint8_t>> preamble,
                                                          StreamContext context, StreamKind kind,
                                                          destination::routing_path::RequestSender routing) {
  using Handle = destination::routing_path::RoutingPathHandle<R>;
  auto handle = co_await Handle::bind(std::move(routing), context.remote);
  if (!handle) {
    KLOG_WARN(kStreamingLogTarget, "failed to bind routing path handle, cannot accept inbound stream",
              KV("remote", context.remote), KV("stream_id", key.stream_id));
    co_return key;
  }
  ActiveStream<R> stream(std::move(client), std::move(preamble), std::move(context), std::move(kind),
                         std::move(*handle));
  (void)co_await korvalen_base::task::poll_fn([&](korvalen_base::task::Context& cx) { return stream.poll(cx); });
  co_return key;
}

template <class R>
korvalen_base::task::Async<StreamKey> run_forwarded_stream(StreamKey key, std::uint16_t port,
                                                           std::optional<std::vector<std::uint8_t>> preamble,
                                                           StreamContext context, StreamKind kind,
                                                           destination::routing_path::RequestSender routing) {
  using Handle = destination::routing_path::RoutingPathHandle<R>;
  auto handle = co_await Handle::bind(std::move(routing), context.remote);
  if (!handle) {
    KLOG_WARN(kStreamingLogTarget, "failed to bind routing path handle, cannot accept inbound stream",
              KV("remote", context.remote), KV("stream_id", key.stream_id));
    co_return key;
  }
  const korvalen_base::net::SocketAddr service(korvalen_base::net::IpAddr::loopback_v4(), port);
  auto connected = co_await R::TcpStream::connect(service);
  if (!connected) {
    KLOG_WARN(kStreamingLogTarget, "failed to open tcp stream to forwarded listener", KV("port", port),
              KV("stream_id", key.stream_id));
    co_return key;
  }
  ActiveStream<R> stream(std::move(*connected), std::move(preamble), std::move(context), std::move(kind),
                         std::move(*handle));
  (void)co_await korvalen_base::task::poll_fn([&](korvalen_base::task::Context& cx) { return stream.poll(cx); });
  co_return key;
}

}  // namespace korvalen_core::sam::protocol::streaming
