#pragma once
// The NTCP2 listener: accepted TCP connections, with peers at local addresses (IPv4 and IPv6
// alike) closed at once unless local addresses are allowed.

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "korvalen-core/transport/ntcp2/address_scope.hpp"
#include "korvalen-core/transport/ntcp2/log_limiter.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/net.hpp"

namespace korvalen_core::transport::ntcp2 {

template <class R>
class Ntcp2Listener {
 public:
  using Connection = std::pair<typename R::TcpStream, korvalen_base::net::SocketAddr>;

  Ntcp2Listener(typename R::TcpListener listener, bool allow_local, std::shared_ptr<LogLimiter> log = nullptr)
      : listener_(std::move(listener)), allow_local_(allow_local), log_(std::move(log)) {}

  // Ready with the next admitted connection, or with nothing once the listener has ended.
  korvalen_base::task::Poll<std::optional<Connection>> poll_next(korvalen_base::task::Context& cx) {
    for (;;) {
      if (backoff_) {
        if (backoff_->poll(cx).is_pending()) return korvalen_base::task::Pending;
        backoff_.reset();
      }
      auto accepted = listener_.poll_accept(cx);
      if (accepted.is_pending()) return korvalen_base::task::Pending;
      // A failed accept (out of descriptors, say) leaves the listener usable; pause briefly
      // rather than spin on an error that repeats at once.
      if (!accepted->has_value()) {
        if (auto suppressed = admit(log_.get(), LogKind::AcceptError)) {
          KLOG_WARN("korvalen::ntcp2", "failed to accept inbound connection", KV("suppressed", *suppressed));
        }
        backoff_.emplace(R::timer(kAcceptBackoff));
        continue;
      }
      auto& [stream, address] = **accepted;
      if (!allow_local_ && !is_global(address.ip())) {
        if (auto suppressed = admit(log_.get(), LogKind::LocalAddressRefused)) {
          KLOG_WARN("korvalen::ntcp2", "incoming connection from local address but local addresses were disabled",
                    KV("address", address), KV("suppressed", *suppressed));
        }
        continue;
      }
      return std::optional<Connection>(std::move(**accepted));
    }
  }

 private:
  static constexpr korvalen_base::task::Duration kAcceptBackoff = std::chrono::milliseconds(100);

  typename R::TcpListener listener_;
  bool allow_local_;
  std::optional<typename R::Timer> backoff_;
  std::shared_ptr<LogLimiter> log_;
};

}  // namespace korvalen_core::transport::ntcp2
