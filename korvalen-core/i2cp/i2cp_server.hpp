#pragma once
// The I2CP server's start-up interface.
//
// Stand-in: the I2CP server replaces this. The stand-in binds the listener and refuses every
// client by dropping the connection; it ends when `lifetime` fires.

#include <cstdint>
#include <string>
#include <utility>

#include "korvalen-core/error/error.hpp"
#include "korvalen-core/tunnel/tunnel_manager.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/async.hpp"
#include "korvalen-base/task/net.hpp"

namespace korvalen_core::i2cp {

template <class R>
class I2cpServer {
 public:
  using Output = korvalen_base::task::Unit;

  static korvalen_base::task::Async<ErrorOr<I2cpServer>> create(std::string host, std::uint16_t port,
                                                                tunnel::Lifetime lifetime) {
    KLOG_INFO("korvalen::i2cp", "starting i2cp server", KV("port", port));
    auto ip = korvalen_base::net::IpAddr::parse(host);
    if (!ip) co_return err(error::Error::custom("invalid i2cp host"));
    auto listener = co_await R::TcpListener::bind(korvalen_base::net::SocketAddr(*ip, port));
    if (!listener) co_return err(error::Error(error::ConnectionError::BindFailure));
    co_return I2cpServer(std::move(*listener), std::move(lifetime));
  }

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    if (lifetime_.poll(cx).is_ready()) return Output{};
    for (;;) {
      auto accepted = listener_.poll_accept(cx);
      if (accepted.is_pending()) return korvalen_base::task::Pending;
    }
  }

 private:
  I2cpServer(typename R::TcpListener listener, tunnel::Lifetime lifetime)
      : listener_(std::move(listener)), lifetime_(std::move(lifetime)) {}

  typename R::TcpListener listener_;
  tunnel::Lifetime lifetime_;
};

}  // namespace korvalen_core::i2cp
