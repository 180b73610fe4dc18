#pragma once
// StreamListener: the STREAM ACCEPT and STREAM FORWARD sockets of one session, which inbound
// streams take their client side from.
//
// ACCEPT sockets queue, first in first out, once they are ready: a SILENT one at once, any other
// once "STREAM STATUS RESULT=OK\n" has been written to it, in the order those writes finish. A
// FORWARD is taken only while no ACCEPT socket is registered or waits; its own socket stays open
// and every stream it serves gets a new connection to 127.0.0.1 at its port. Any other pairing is
// answered "STREAM STATUS RESULT=I2P_ERROR\n" and closed. When every status write has failed the
// listener is empty again, so a client whose socket went away before its reply leaves nothing
// behind; only a status task that ends abnormally ends the listener.
//
// Used from the task that owns the stream manager; the status writes run as tasks of their own.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/poll.hpp"
#include "korvalen-base/task/waker.hpp"
#include "korvalen-core/destination/routing_path/types.hpp"
#include "korvalen-core/error/result.hpp"
#include "korvalen-core/error/streaming_error.hpp"
#include "korvalen-core/primitives/destination_id.hpp"
#include "korvalen-core/sam/protocol/streaming/manager/line_writer.hpp"
#include "korvalen-core/sam/socket/sam_socket.hpp"

namespace korvalen_core::sam::protocol::streaming {

inline constexpr const char* kListenerLogTarget = "korvalen::streaming::listener";
inline constexpr std::string_view kStatusOk = "STREAM STATUS RESULT=OK\n";
inline constexpr std::string_view kStatusError = "STREAM STATUS RESULT=I2P_ERROR\n";

using RoutingRequestSender = destination::routing_path::RequestSender;

// How a socket is registered: from STREAM ACCEPT, or from STREAM FORWARD with its port.
struct ListenerKind {
  struct Ephemeral {};
  struct Persistent {
    std::uint16_t port = 0;
  };
  std::variant<Ephemeral, Persistent> value;

  static ListenerKind ephemeral() { return {Ephemeral{}}; }
  static ListenerKind persistent(std::uint16_t port) { return {Persistent{port}}; }
  bool is_persistent() const noexcept { return std::holds_alternative<Persistent>(value); }
  std::string debug() const {
    if (const auto* p = std::get_if<Persistent>(&value)) return fmt::format("ListenerKind::Persistent {{ port: {} }}", p->port);
    return "ListenerKind::Ephemeral";
  }
};

// What an inbound stream gets as its client side.
template <class R>
struct ReadySocket {
  // An ACCEPT socket: the client's TCP stream carries the stream.
  struct Ephemeral {
    typename R::TcpStream stream;
    bool silent = false;
    RoutingRequestSender routing;
  };
  // A FORWARD listener: a new connection to 127.0.0.1 at `port`, not yet started.
  struct Persistent {
    std::uint16_t port = 0;
    bool silent = false;
    RoutingRequestSender routing;
  };
  std::variant<Ephemeral, Persistent> value;

  bool silent() const noexcept {
    return std::visit([](const auto& v) { return v.silent; }, value);
  }
};

template <class R>
class StreamListener {
 public:
  using Socket = socket::SamSocket<R>;
  using Registered = korvalen_core::Result<bool, error::StreamingError>;

  explicit StreamListener(primitives::DestinationId local) : local_(std::move(local)) {}
  StreamListener(StreamListener&&) noexcept = default;
  StreamListener& operator=(StreamListener&&) noexcept = default;

  // True: a socket is ready now (the caller pairs pending streams at once); false: its status
  // reply is on its way; `ListenerMismatch`: the socket was refused and is being answered.
  Registered register_listener(ListenerKind kind, bool silent, Socket socket, RoutingRequestSender routing) {
    KLOG_DEBUG(kListenerLogTarget, "register listener", KV("local", local_), KV("kind", kind.debug()));
    const bool persistent = kind.is_persistent();
    if (persistent && std::holds_alternative<Uninitialized>(state_)) {
      const auto port = std::get<ListenerKind::Persistent>(kind.value).port;
      state_ = Initializing{true, port, silent};
      start_status(true, std::move(socket), std::move(routing));
      return Registered(false);
    }
    const bool takes_accept = std::holds_alternative<Uninitialized>(state_) || std::holds_alternative<Queue>(state_) ||
                              (std::holds_alternative<Initializing>(state_) && !std::get<Initializing>(state_).persistent);
    if (!persistent && takes_accept) {
      if (silent) {
        if (auto* queue = std::get_if<Queue>(&state_)) {
          queue->sockets.push_back(Entry{std::move(socket), true, std::move(routing)});
        } else {
          Queue fresh;
          fresh.sockets.push_back(Entry{std::move(socket), true, std::move(routing)});
          state_ = std::move(fresh);
        }
        return Registered(true);
      }
      if (std::holds_alternative<Uninitialized>(state_)) state_ = Initializing{false, 0, false};
      start_status(false, std::move(socket), std::move(routing));
      return Registered(false);
    }
    KLOG_WARN(kListenerLogTarget, "invalid (state, kind) combination for listener", KV("state", state_text()),
              KV("kind", kind.debug()));
    R::spawn(send_error_status(std::move(socket)));
    return err(error::StreamingError(error::StreamingError::ListenerMismatch{}));
  }

  // Ready(true): a socket became ready; Ready(false): the listener has ended; else pending.
  korvalen_base::task::Poll<bool> on_socket_ready(korvalen_base::task::Context& cx) {
    for (;;) {
      auto next = status_tasks_.poll_next(cx);
      if (next.is_pending()) {
        waker_ = cx.waker();
        return korvalen_base::task::Pending;
      }
      auto finished = next.take();
      if (!finished) return false;  // a status task that ended without a result
      if (!finished->ready) {
        KLOG_DEBUG(kListenerLogTarget, "failed to send status message", KV("local", local_),
                   KV("error", finished->error));
        // With no reply left to finish, nothing is registered any more.
        if (std::holds_alternative<Initializing>(state_) && status_tasks_.is_empty()) state_ = Uninitialized{};
        continue;
      }
      const auto adopted = adopt(std::move(*finished));
      if (adopted == Adopted::Refused) continue;
      return adopted == Adopted::Ready;
    }
  }

  // The next client side for an inbound stream, or nothing.
  std::optional<ReadySocket<R>> pop_socket() {
    if (auto* queue = std::get_if<Queue>(&state_)) {
      Entry entry = std::move(queue->sockets.front());
      queue->sockets.pop_front();
      if (queue->sockets.empty()) state_ = Uninitialized{};
      return ReadySocket<R>{typename ReadySocket<R>::Ephemeral{std::move(entry.socket).into_stream(), entry.silent,
                                                               std::move(entry.routing)}};
    }
    if (auto* forward = std::get_if<Forward>(&state_)) {
      return ReadySocket<R>{typename ReadySocket<R>::Persistent{forward->port, forward->silent, forward->entry.routing}};
    }
    KLOG_DEBUG(kListenerLogTarget, "no stream available", KV("local", local_), KV("state", state_text()));
    return std::nullopt;
  }

  // "ListenerState::Uninitialized" and the like.
  std::string state_text() const {
    if (std::holds_alternative<Uninitialized>(state_)) return "ListenerState::Uninitialized";
    if (const auto* i = std::get_if<Initializing>(&state_)) {
      if (i->persistent) {
        return fmt::format("ListenerState::Initialzing {{ kind: PendingListenerKind::Persistent {{ port: {}, silent: {} }} }}",
                           i->port, i->silent);
      }
      return "ListenerState::Initialzing { kind: PendingListenerKind::Ephemeral }";
    }
    if (const auto* q = std::get_if<Queue>(&state_)) {
      return fmt::format("ListenerState::Ephemeral {{ num_listeners: {} }}", q->sockets.size());
    }
    if (const auto* f = std::get_if<Forward>(&state_)) return fmt::format("ListenerState::Persistent {{ port: {} }}", f->port);
    return "ListenerState::Poisoned";
  }

  std::size_t num_ready() const noexcept {
    if (const auto* q = std::get_if<Queue>(&state_)) return q->sockets.size();
    return std::holds_alternative<Forward>(state_) ? 1 : 0;
  }
  bool is_forwarding() const noexcept { return std::holds_alternative<Forward>(state_); }
  std::size_t num_status_tasks() const { return status_tasks_.len(); }

 private:
  struct Entry {
    Socket socket;
    bool silent = false;
    RoutingRequestSender routing;
  };
  struct Uninitialized {};
  struct Initializing {
    bool persistent = false;
    std::uint16_t port = 0;
    bool silent = false;
  };
  struct Queue {
    std::deque<Entry> sockets;  // never empty
  };
  struct Forward {
    Entry entry;  // the FORWARD command's socket, kept open, never read or written again
    std::uint16_t port = 0;
    bool silent = false;
  };
  struct Poisoned {};
  using State = std::variant<Uninitialized, Initializing, Queue, Forward, Poisoned>;

  // What a status task hands back: the socket once its reply is written, or why it failed.
  struct StatusDone {
    bool persistent = false;
    bool ready = false;
    std::optional<Entry> entry;
    std::string error;
  };

  void start_status(bool persistent, Socket socket, RoutingRequestSender routing) {
    status_tasks_.push(SendStatus(persistent, std::move(socket), std::move(routing)));
    waker_.wake();
  }

  // Writes the status line; done with the socket once it is written, or with why it failed.
  class SendStatus {
   public:
    using Output = StatusDone;
    SendStatus(bool persistent, Socket socket, RoutingRequestSender routing)
        : persistent_(persistent), write_(std::move(socket), kStatusOk), routing_(std::move(routing)) {}

    korvalen_base::task::Poll<StatusDone> poll(korvalen_base::task::Context& cx) {
      auto written = write_.poll(cx);
      if (written.is_pending()) return korvalen_base::task::Pending;
      auto result = written.take();
      if (!result.ok()) return StatusDone{persistent_, false, std::nullopt, result.error().to_string()};
      return StatusDone{persistent_, true, Entry{std::move(write_.socket()), false, std::move(routing_)}, {}};
    }

   private:
    bool persistent_;
    WriteLine<R> write_;
    RoutingRequestSender routing_;
  };

  static WriteLineAndClose<R> send_error_status(Socket socket) { return WriteLineAndClose<R>(std::move(socket), kStatusError); }

  enum class Adopted { Ready, Refused, Ended };

  // Files a socket whose status reply was written.
  Adopted adopt(StatusDone done) {
    State state = std::exchange(state_, Poisoned{});
    Entry entry = std::move(*done.entry);
    if (std::holds_alternative<Uninitialized>(state) && !done.persistent) {
      Queue queue;
      queue.sockets.push_back(std::move(entry));
      state_ = std::move(queue);
      return Adopted::Ready;
    }
    if (auto* init = std::get_if<Initializing>(&state)) {
      if (!init->persistent && !done.persistent) {
        Queue queue;
        queue.sockets.push_back(std::move(entry));
        state_ = std::move(queue);
        return Adopted::Ready;
      }
      if (init->persistent && done.persistent) {
        state_ = Forward{std::move(entry), init->port, init->silent};
        return Adopted::Ready;
      }
    }
    if (auto* queue = std::get_if<Queue>(&state); queue && !done.persistent) {
      queue->sockets.push_back(std::move(entry));
      state_ = std::move(state);
      return Adopted::Ready;
    }
    if (!done.persistent && (std::holds_alternative<Initializing>(state) || std::holds_alternative<Forward>(state))) {
      // An ACCEPT whose reply finished after its queue had emptied and a FORWARD had taken the
      // listener: it cannot be served, and must not pass for the FORWARD socket.
      state_ = std::move(state);
      KLOG_WARN(kListenerLogTarget, "invalid (state, kind) combination for listener", KV("state", state_text()),
                KV("kind", ListenerKind::ephemeral().debug()));
      R::spawn(send_error_status(std::move(entry.socket)));
      return Adopted::Refused;
    }
    state_ = std::move(state);
    KLOG_WARN(kListenerLogTarget, "invalid listener state for ready socket", KV("local", local_), KV("state", state_text()));
    state_ = Poisoned{};
    return Adopted::Ended;
  }

  primitives::DestinationId local_;
  State state_ = Uninitialized{};
  typename R::template JoinSet<StatusDone> status_tasks_;
  korvalen_base::task::Waker waker_;
};

}  // namespace korvalen_core::sam::protocol::streaming
