#pragma once
// `I2cpServer<R>`: the I2CP listener. Each accepted connection first has 10 seconds to send its
// protocol byte 0x2a, then runs as a pending session until its first lease set, and finally as an
// active session, a detached task of its own. Session ids count from 1; 65,535 means "no
// session" on the wire, so 65,534 is followed by 0. At most 128 connections are in admission or
// pending at once; more are closed at once and counted. The server and the connections it still
// holds end when `lifetime` fires (the router is gone); active sessions end with their own
// connections or pools.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "korvalen-base/log/log.hpp"
#include "korvalen-base/metrics/metrics_handle.hpp"
#include "korvalen-base/task/async.hpp"
#include "korvalen-base/task/net.hpp"
#include "korvalen-core/error/error.hpp"
#include "korvalen-core/i2cp/host_resolver.hpp"
#include "korvalen-core/i2cp/metrics.hpp"
#include "korvalen-core/i2cp/pending.hpp"
#include "korvalen-core/i2cp/session.hpp"
#include "korvalen-core/netdb/handle/handle.hpp"
#include "korvalen-core/profile/profile_storage.hpp"
#include "korvalen-core/tunnel/tunnel_manager.hpp"
#include "korvalen-core/util/socket.hpp"

namespace korvalen_core::i2cp {

inline constexpr const char* kServerTarget = "korvalen::i2cp";
inline constexpr std::uint8_t kProtocolByte = 0x2a;

template <class R>
class I2cpServer {
 public:
  using Output = korvalen_base::task::Unit;
  static constexpr std::size_t kMaxPendingConnections = 128;

  struct Handles {
    netdb::NetDbHandle netdb_handle;
    tunnel::TunnelManagerHandle tunnel_manager_handle;
    std::optional<HostResolver> address_book;
    profile::ProfileStorage<R> profile_storage;
    korvalen_base::metrics::MetricsHandle metrics;
  };

  static korvalen_base::task::Async<ErrorOr<I2cpServer>> create(std::string host, std::uint16_t port, Handles handles,
                                                                tunnel::Lifetime lifetime) {
    KLOG_INFO(kServerTarget, "starting i2cp server", KV("port", port));
    auto ip = korvalen_base::net::IpAddr::parse(host);
    if (!ip) co_return err(error::Error::custom("invalid i2cp host"));
    auto listener = co_await R::TcpListener::bind(korvalen_base::net::SocketAddr(*ip, port));
    if (!listener) co_return err(error::Error(error::ConnectionError::BindFailure));
    co_return I2cpServer(std::move(*listener), std::move(handles), std::move(lifetime));
  }

  I2cpServer(I2cpServer&&) noexcept = default;

  std::optional<korvalen_base::net::SocketAddr> local_address() const { return listener_.local_address(); }

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    if (lifetime_.poll(cx).is_ready()) return Output{};
    // 1. Accept.
    for (;;) {
      auto accepted = listener_.poll_accept(cx);
      if (accepted.is_pending()) break;
      auto connection = accepted.take();
      if (!connection) {
        KLOG_ERROR(kServerTarget, "ready `None` from i2cp server socket");
        return Output{};
      }
      if (pending_connections_.len() + pending_sessions_.len() >= kMaxPendingConnections) {
        handles_.metrics.counter(metrics::kRefusedConnectionCount).increment(1);
        KORVALEN_I2CP_WARN(log_.get(), kServerTarget, "too many pending i2cp connections, connection refused");
        continue;  // dropping the stream closes it
      }
      KLOG_TRACE(kServerTarget, "incoming connection, read protocol byte");
      pending_connections_.push(read_protocol_byte(std::move(connection->first)));
    }
    // 2. Admission results.
    for (;;) {
      auto next = pending_connections_.poll_next(cx);
      if (next.is_pending()) break;
      auto result = next.take();
      if (!result) {
        KLOG_ERROR(kServerTarget, "read `None` from pending connections");
        return Output{};
      }
      if (!result->ok()) {
        KORVALEN_I2CP_WARN(log_.get(), kServerTarget, "failed to accept inbound i2cp connection",
                           KV("error", result->error().debug()));
        continue;
      }
      const auto session_id = next_session_id_;
      next_session_id_ = next_session_id_ == I2cpSessionId::kNoSession - 1 ? 0 : next_session_id_ + 1;
      KLOG_TRACE(kServerTarget, "i2cp client session accepted", KV("session_id", session_id));
      pending_sessions_.push(PendingI2cpSession<R>(session_id, I2cpSocket<R>(std::move(*result).value(), log_),
                                                   handles_.profile_storage, handles_.tunnel_manager_handle,
                                                   handles_.address_book, handles_.metrics));
    }
    // 3. Session results.
    for (;;) {
      auto next = pending_sessions_.poll_next(cx);
      if (next.is_pending()) break;
      auto result = next.take();
      if (!result) return Output{};
      if (!*result) continue;
      KLOG_INFO(kServerTarget, "start active i2cp connection", KV("session_id", (*result)->session_id));
      R::spawn(I2cpSession<R>(handles_.netdb_handle, std::move(**result)));
    }
    return korvalen_base::task::Pending;
  }

  static korvalen_base::task::Async<ErrorOr<typename R::TcpStream>> read_protocol_byte(typename R::TcpStream stream) {
    std::uint8_t byte = 0;
    auto read = co_await util::read_exact_with_timeout<R>(stream, std::span<std::uint8_t>(&byte, 1));
    if (!read.ok()) co_return err(std::move(read).error());
    if (byte != kProtocolByte) co_return err(error::Error(error::I2cpError::InvalidProtocolByte{byte}));
    co_return std::move(stream);
  }

  // Sets the next session id (tests of the id sequence).
  void set_next_session_id(std::uint16_t id) noexcept { next_session_id_ = id; }

 private:
  I2cpServer(typename R::TcpListener listener, Handles handles, tunnel::Lifetime lifetime)
      : listener_(std::move(listener)),
        handles_(std::move(handles)),
        lifetime_(std::move(lifetime)),
        log_(I2cpLogLimiter::create<R>()) {}

  typename R::TcpListener listener_;
  Handles handles_;
  tunnel::Lifetime lifetime_;
  std::shared_ptr<I2cpLogLimiter> log_;
  typename R::template JoinSet<ErrorOr<typename R::TcpStream>> pending_connections_;
  typename R::template JoinSet<std::optional<I2cpSessionContext<R>>> pending_sessions_;
  std::uint16_t next_session_id_ = 1;
};

}  // namespace korvalen_core::i2cp
