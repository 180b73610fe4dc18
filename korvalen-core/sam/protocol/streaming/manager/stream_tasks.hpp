#pragma once
// The task that runs one established stream: an outbound one straight from its client socket,
// an inbound one after binding its routing path (and, for FORWARD, connecting to the local
// service at 127.0.0.1, within the runtime's 10 s). It ends with the key its manager filed the
// stream under. Nothing reaches the remote before the stream exists: a failed bind or connect
// ends the task quietly. A hand-written future rather than a coroutine, so that every compiler
// the fuzz targets use builds it.

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/net.hpp"
#include "korvalen-base/task/oneshot.hpp"
#include "korvalen-base/task/poll.hpp"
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
class StreamTask {
 public:
  using Output = StreamKey;
  using Handle = destination::routing_path::RoutingPathHandle<R>;
  using RequestSender = destination::routing_path::RequestSender;
  using Request = destination::routing_path::RoutingPathRequest;
  using BindReply = destination::routing_path::RoutingPathHandleContext;

  // An outbound stream, ready to run.
  static StreamTask outbound(StreamKey key, ActiveStream<R> stream) {
    StreamTask task(key);
    task.stream_.emplace(std::move(stream));
    return task;
  }
  // An inbound stream on an ACCEPT socket (`client`) or through a FORWARD to `port`.
  static StreamTask inbound(StreamKey key, std::optional<typename R::TcpStream> client, std::uint16_t port,
                            std::optional<std::vector<std::uint8_t>> preamble, StreamContext context, StreamKind kind,
                            RequestSender routing) {
    StreamTask task(key);
    task.pending_.emplace(Inbound{std::move(client), port, std::move(preamble), std::move(context), std::move(kind),
                                  std::move(routing), std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    return task;
  }

  StreamTask(StreamTask&&) noexcept = default;

  korvalen_base::task::Poll<StreamKey> poll(korvalen_base::task::Context& cx) {
    using korvalen_base::task::Pending;
    if (pending_ && !start(cx)) return pending_ ? korvalen_base::task::Poll<StreamKey>(Pending) : key_;
    if (!stream_) return key_;
    if (stream_->poll(cx).is_pending()) return Pending;
    stream_.reset();  // closes the client socket
    return key_;
  }

 private:
  struct Inbound {
    std::optional<typename R::TcpStream> client;  // ACCEPT; none for FORWARD
    std::uint16_t port = 0;
    std::optional<std::vector<std::uint8_t>> preamble;
    StreamContext context;
    StreamKind kind;
    RequestSender routing;
    std::optional<typename RequestSender::SendFuture> send;
    std::optional<korvalen_base::task::OneshotReceiver<BindReply>> reply;
    std::optional<Handle> handle;
    std::optional<decltype(R::TcpStream::connect(std::declval<korvalen_base::net::SocketAddr>()))> connect;
  };

  explicit StreamTask(StreamKey key) : key_(key) {}

  // Binds, connects, builds the stream. False while waiting (pending_ kept) or when the task
  // is over (pending_ cleared, no stream).
  bool start(korvalen_base::task::Context& cx) {
    auto& in = *pending_;
    if (!in.handle) {
      if (!in.reply) {
        if (!in.send) {
          auto [reply_tx, reply_rx] = korvalen_base::task::oneshot<BindReply>();
          in.reply.emplace(std::move(reply_rx));
          Request request{Request::BindHandle{in.context.remote, std::move(reply_tx)}};
          in.send.emplace(in.routing.send(std::move(request)));
        }
        auto sent = in.send->poll(cx);
        if (sent.is_pending()) return false;
        const bool refused = sent.take().has_value();
        in.send.reset();
        if (refused) return fail_bind();
      }
      auto answer = in.reply->poll(cx);
      if (answer.is_pending()) return false;
      auto context = answer.take();
      in.reply.reset();
      if (!context) return fail_bind();
      in.handle.emplace(in.context.remote, std::move(*context));
    }
    if (!in.client) {
      if (!in.connect) {
        in.connect.emplace(R::TcpStream::connect(korvalen_base::net::SocketAddr(korvalen_base::net::IpAddr::loopback_v4(), in.port)));
      }
      auto connected = in.connect->poll(cx);
      if (connected.is_pending()) return false;
      auto stream = connected.take();
      if (!stream) {
        KLOG_WARN(kStreamingLogTarget, "failed to open tcp stream to forwarded listener", KV("port", in.port),
                  KV("stream_id", key_.stream_id));
        pending_.reset();
        return false;
      }
      in.client.emplace(std::move(*stream));
    }
    stream_.emplace(std::move(*in.client), std::move(in.preamble), std::move(in.context), std::move(in.kind),
                    std::move(*in.handle));
    pending_.reset();
    return true;
  }

  bool fail_bind() {
    KLOG_WARN(kStreamingLogTarget, "failed to bind routing path handle, cannot accept inbound stream",
              KV("remote", pending_->context.remote), KV("stream_id", key_.stream_id));
    pending_.reset();
    return false;
  }

  StreamKey key_;
  std::optional<Inbound> pending_;
  std::optional<ActiveStream<R>> stream_;
};

}  // namespace korvalen_core::sam::protocol::streaming
