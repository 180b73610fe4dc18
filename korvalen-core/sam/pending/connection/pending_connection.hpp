#pragma once
// `PendingSamConnection<R>`: one accepted SAMv3 client until it names a session. A task of its
// own that insists on HELLO first, then answers DEST GENERATE and NAMING LOOKUP by itself, and
// finishes with the command that binds the connection to a session (SESSION CREATE or a STREAM
// command) together with the socket, as a `ConnectionKind` for the server. A keep-alive of 10 s
// bounds each of the two waits: from the accept to HELLO, and from HELLO to that command; what
// comes in between does not extend the second.
//
// Everything logged here is caused by the client, so every line goes through the socket's
// limiter, and none holds a key: commands are logged by their display form.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-core/error/error.hpp"
#include "korvalen-core/primitives/string.hpp"
#include "korvalen-core/sam/parser/command.hpp"
#include "korvalen-core/sam/parser/log_limiter.hpp"
#include "korvalen-core/sam/pending/connection/dest_reply.hpp"
#include "korvalen-core/sam/socket/sam_socket.hpp"

namespace korvalen_core::sam::pending::connection {

inline constexpr const char* kTarget = "korvalen::sam::pending::connection";
inline constexpr std::chrono::seconds kKeepAlive{10};

// The version a HELLO settles on: its MAX alone decides, 3.3 and anything absent or unparsed
// become 3.2.
inline parser::SamVersion choose_version(const std::optional<parser::SamVersion>& max) noexcept {
  if (max && max->value == parser::SamVersion::V31) return parser::SamVersion::V31;
  return parser::SamVersion::V32;
}

// What a finished handshake hands to the server, with the client's socket.
template <class R>
struct ConnectionKind {
  struct CreateSession {
    socket::SamSocket<R> socket;
    parser::SamVersion version;
    primitives::Str session_id;
    parser::SessionKind session_kind;
    parser::DestinationContext destination;
    parser::Options options;
  };
  struct StreamConnect {
    socket::SamSocket<R> socket;
    primitives::Str session_id;
    parser::HostKind host;
    parser::Options options;
  };
  struct StreamAccept {
    socket::SamSocket<R> socket;
    primitives::Str session_id;
    parser::Options options;
  };
  struct StreamForward {
    socket::SamSocket<R> socket;
    primitives::Str session_id;
    std::uint16_t port;
    parser::Options options;
  };
  std::variant<CreateSession, StreamConnect, StreamAccept, StreamForward> value;

  template <class T>
  T* get() noexcept {
    return std::get_if<T>(&value);
  }
};

template <class R>
struct PendingConnectionState {
  struct AwaitingHandshake {
    socket::SamSocket<R> socket;
  };
  struct AwaitingCommand {
    socket::SamSocket<R> socket;
    parser::SamVersion version;
  };
  // Left in place while a step runs.
  struct Poisoned {};
  std::variant<AwaitingHandshake, AwaitingCommand, Poisoned> value;
};

template <class R>
class PendingSamConnection {
 public:
  using Output = ErrorOr<ConnectionKind<R>>;

  // Built at the accept: the 10 s to HELLO start now.
  explicit PendingSamConnection(socket::SamSocket<R> socket)
      : state_{typename State::AwaitingHandshake{std::move(socket)}}, keep_alive_timer_(R::timer(kKeepAlive)) {}

  PendingSamConnection(PendingSamConnection&&) noexcept = default;
  PendingSamConnection& operator=(PendingSamConnection&&) noexcept = default;

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    for (;;) {
      auto state = std::exchange(state_.value, typename State::Poisoned{});
      if (std::holds_alternative<typename State::Poisoned>(state)) {
        KLOG_WARN(kTarget, "pending connection state has been poisoned");
        return finish(error::Error(error::Error::InvalidState{}));
      }
      if (auto* handshake = std::get_if<typename State::AwaitingHandshake>(&state)) {
        auto next = handshake->socket.poll_next(cx);
        if (next.is_pending()) {
          state_.value = std::move(state);
          break;
        }
        auto* log = handshake->socket.log_limiter();
        auto command = next.take();
        if (!command) return closed(log);
        auto* hello = command->template get<parser::SamCommand::Hello>();
        if (hello == nullptr) {
          KORVALEN_SAM_LOG(log, korvalen_base::log::Level::Debug, kTarget,
                           "received an unexpected command, expected `HELLO`", KV("command", command->to_string()));
          return finish(error::Error(error::Error::InvalidState{}));
        }
        if (hello->max && hello->max->value == parser::SamVersion::V33) {
          KORVALEN_SAM_LOG(log, korvalen_base::log::Level::Debug, kTarget, "v3.3 not supported");
        }
        const auto version = choose_version(hello->max);
        KORVALEN_SAM_LOG(log, korvalen_base::log::Level::Debug, kTarget, "client connected",
                         KV("version", version.to_string()));
        handshake->socket.send_message("HELLO REPLY RESULT=OK VERSION=" + std::string(version.to_string()) + "\n");
        state_.value = typename State::AwaitingCommand{std::move(handshake->socket), version};
        // The only restart: the client now has 10 s for its session or stream command.
        keep_alive_timer_ = R::timer(kKeepAlive);
        continue;
      }
      auto& awaiting = std::get<typename State::AwaitingCommand>(state);
      auto next = awaiting.socket.poll_next(cx);
      if (next.is_pending()) {
        state_.value = std::move(state);
        break;
      }
      auto* log = awaiting.socket.log_limiter();
      auto command = next.take();
      if (!command) return closed(log);
      if (auto finished = take_command(awaiting, std::move(*command))) return std::move(*finished);
      state_.value = std::move(state);
    }
    if (keep_alive_timer_.poll(cx).is_ready()) {
      auto* log = log_of(state_);
      KORVALEN_SAM_LOG(log, korvalen_base::log::Level::Debug, kTarget, "keep-alive timer expired, closing connection");
      state_.value = typename State::Poisoned{};
      return finish(error::Error(error::ConnectionError::KeepAliveTimeout));
    }
    return korvalen_base::task::Pending;
  }

 private:
  using State = PendingConnectionState<R>;
  using Awaiting = typename State::AwaitingCommand;
  using Kind = ConnectionKind<R>;

  static korvalen_base::task::Poll<Output> finish(error::Error error) { return Output(err(std::move(error))); }
  static korvalen_base::task::Poll<Output> finish(Kind kind) { return Output(std::move(kind)); }

  static korvalen_base::task::Poll<Output> closed(parser::SamLogLimiter* log) {
    KORVALEN_SAM_LOG(log, korvalen_base::log::Level::Debug, kTarget, "client closed socket");
    return finish(error::Error(error::ConnectionError::SocketClosed));
  }

  static parser::SamLogLimiter* log_of(State& state) noexcept {
    if (auto* s = std::get_if<typename State::AwaitingHandshake>(&state.value)) return s->socket.log_limiter();
    if (auto* s = std::get_if<Awaiting>(&state.value)) return s->socket.log_limiter();
    return nullptr;
  }

  // A command after HELLO: the output when it ends the handshake, nothing when it was answered
  // here and the wait goes on.
  static std::optional<korvalen_base::task::Poll<Output>> take_command(Awaiting& awaiting, parser::SamCommand command) {
    using Command = parser::SamCommand;
    auto* log = awaiting.socket.log_limiter();
    constexpr auto kDebug = korvalen_base::log::Level::Debug;
    constexpr auto kInfo = korvalen_base::log::Level::Info;
    if (auto* c = command.get<Command::CreateSession>()) {
      KORVALEN_SAM_LOG(log, kInfo, kTarget, "create session", KV("session_id", c->session_id),
                       KV("session_kind", parser::debug(c->session_kind)), KV("destination", c->destination.debug()));
      return finish(Kind{typename Kind::CreateSession{std::move(awaiting.socket), awaiting.version,
                                                      primitives::Str::from(std::move(c->session_id)), c->session_kind,
                                                      std::move(c->destination), std::move(c->options)}});
    }
    if (auto* c = command.get<Command::Connect>()) {
      KORVALEN_SAM_LOG(log, kInfo, kTarget, "connect to destination", KV("session_id", c->session_id));
      return finish(Kind{typename Kind::StreamConnect{std::move(awaiting.socket),
                                                      primitives::Str::from(std::move(c->session_id)),
                                                      std::move(c->host), std::move(c->options)}});
    }
    if (auto* c = command.get<Command::Accept>()) {
      KORVALEN_SAM_LOG(log, kInfo, kTarget, "accept inbound connection", KV("session_id", c->session_id));
      return finish(Kind{typename Kind::StreamAccept{
          std::move(awaiting.socket), primitives::Str::from(std::move(c->session_id)), std::move(c->options)}});
    }
    if (auto* c = command.get<Command::Forward>()) {
      KORVALEN_SAM_LOG(log, kInfo, kTarget, "forward inbound connections", KV("session_id", c->session_id),
                       KV("port", c->port));
      return finish(Kind{typename Kind::StreamForward{std::move(awaiting.socket),
                                                      primitives::Str::from(std::move(c->session_id)), c->port,
                                                      std::move(c->options)}});
    }
    if (auto* c = command.get<Command::NamingLookup>()) {
      // No name is looked up before a session exists, not even ME.
      KORVALEN_SAM_LOG(log, kDebug, kTarget, "destination lookup", KV("version", awaiting.version.to_string()),
                       KV("name", c->name));
      awaiting.socket.send_message("NAMING REPLY RESULT=KEY_NOT_FOUND NAME=" + c->name + "\n");
      return std::nullopt;
    }
    if (command.get<Command::GenerateDestination>() != nullptr) {
      KORVALEN_SAM_LOG(log, kDebug, kTarget, "generate destination", KV("version", awaiting.version.to_string()));
      const auto reply = generate_destination(&R::fill_random);
      awaiting.socket.send_message(reply.text());
      return std::nullopt;
    }
    if (command.get<Command::UnsupportedSignatureType>() != nullptr) {
      // The parser has logged the type; the client hears why and may try again.
      awaiting.socket.send_message(kUnsupportedSignatureTypeReply);
      return std::nullopt;
    }
    KORVALEN_SAM_LOG(log, kDebug, kTarget, "received an unexpected command, expected `SESSION`/`STREAM`",
                     KV("command", command.to_string()));
    return finish(error::Error(error::Error::InvalidState{}));
  }

  State state_;
  typename R::Timer keep_alive_timer_;
};

}  // namespace korvalen_core::sam::pending::connection
