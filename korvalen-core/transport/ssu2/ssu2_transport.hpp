/*
 * Start-up runs in stages joined by one Ssu2Context value. The initialize coroutine fills it from
 * the configuration and the bound socket, address_settings only reads it, and make_transport
 * consumes it, moving the socket and key into an Ssu2Socket that the finished transport owns.
 * Anything wanted from the context must therefore be read before make_transport is called. Bind
 * trouble comes back as an error from initialize, while a context without a socket counts as a
 * broken invariant in create.
 */
#pragma once
// Ssu2Transport: the SSU2 implementation of the Transport interface, forwarding every call to
// its Ssu2Socket; and the start-up that binds the UDP socket and builds the local SSU2 address.
// The transport manager builder finds address_settings and make_transport by argument-dependent
// lookup on Ssu2Context.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "korvalen-core/config/router_config.hpp"
#include "korvalen-core/error/error.hpp"
#include "korvalen-core/error/invariant.hpp"
#include "korvalen-core/primitives/router_address.hpp"
#include "korvalen-core/router_context/router_context.hpp"
#include "korvalen-core/subsystem/subsystem_handle.hpp"
#include "korvalen-core/transport/address_settings.hpp"
#include "korvalen-core/transport/ssu2/limits.hpp"
#include "korvalen-core/transport/ssu2/socket/socket.hpp"
#include "korvalen-core/transport/transport.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/async.hpp"

namespace korvalen_core::transport::ssu2 {

inline constexpr const char* kSsu2Target = "korvalen::ssu2";

// What the start-up hands to the transport manager's builder.
template <class R>
struct Ssu2Context {
  std::optional<typename R::UdpSocket> socket;
  // As reported by the bound socket, not as configured, so its port is the one really in use.
  korvalen_base::net::SocketAddr local_address;
  crypto::StaticPrivateKey static_key;
  std::array<std::uint8_t, 32> intro_key;
  primitives::RouterAddress address;
  std::optional<korvalen_base::net::IpAddr> host;
  // The configured wish, not the outcome: it can be true while host is empty, and address is then
  // the unpublished form.
  bool publish;
};

template <class R>
class Ssu2Transport final : public Transport {
 public:
  // Only a reference to config is kept, and it is read again after the bind has been awaited, so
  // the caller must keep config alive until the task finishes.
  static korvalen_base::task::Async<ErrorOr<Ssu2Context<R>>> initialize(const config::Ssu2Config& config) {
    KLOG_WARN(kSsu2Target, "ssu2 support is experimental and not recommend for general use");
    auto bind = R::UdpSocket::bind(korvalen_base::net::SocketAddr(korvalen_base::net::IpAddr(), config.port));
    auto socket = co_await bind;
    if (!socket) co_return err(error::Error(error::ConnectionError::BindFailure));
    // The port goes into the router address below, so a socket that can't report its address is
    // treated like a failed bind.
    auto local = socket->local_address();
    if (!local) {
      KLOG_WARN(kSsu2Target, "failed to get local address of the ssu2 listener");
      co_return err(error::Error(error::ConnectionError::BindFailure));
    }
    const crypto::StaticPrivateKey key(config.static_key.span());
    std::optional<primitives::RouterAddress> address;
    // Publishing needs both the flag and a host. With publish true and no host, the address is
    // built unpublished and a debug line says so; with publish false, a configured host is left
    // out of it without a log line.
    if (config.publish && config.host) {
      address = primitives::RouterAddress::new_published_ssu2(key, config.intro_key, local->port(), *config.host);
    } else {
      if (config.publish) KLOG_DEBUG(kSsu2Target, "ssu2 requested to be published but no host provided");
      address = primitives::RouterAddress::new_unpublished_ssu2(key, config.intro_key, local->port());
    }
    // Both branches above have set address, so the dereference holds. The socket can be moved here
    // because its local address was already copied out.
    co_return Ssu2Context<R>{std::move(socket), *local, key, config.intro_key, std::move(*address), config.host,
                             config.publish};
  }

  // Takes the context by value and uses up its socket and key. The address, host and publish
  // fields are not passed on and vanish with the context.
  static std::unique_ptr<Ssu2Transport> create(Ssu2Context<R> context, bool allow_local,
                                               router_context::RouterContext<R> router,
                                               subsystem::SubsystemHandle subsystems, Ssu2Limits limits = {}) {
    if (!context.socket) error::invariant_failed("ssu2 socket to exist");
    KLOG_INFO(kSsu2Target, "starting ssu2", KV("listen_address", context.local_address),
              KV("allow_local", allow_local));
    // Plain new is needed because the constructor is private, which std::make_unique could not
    // reach.
    return std::unique_ptr<Ssu2Transport>(new Ssu2Transport(Ssu2Socket<R>(
        std::move(*context.socket), std::move(context.static_key), context.intro_key, std::move(subsystems),
        std::move(router), allow_local, limits)));
  }

  korvalen_base::task::Poll<std::optional<TransportEvent>> poll_next(korvalen_base::task::Context& cx) override {
    return socket_.poll_next(cx);
  }
  void connect(primitives::RouterInfo router_info) override { socket_.connect(std::move(router_info)); }
  void accept(const primitives::RouterId& router_id) override { socket_.accept(router_id); }
  void reject(const primitives::RouterId& router_id) override { socket_.reject(router_id); }

  const Ssu2Socket<R>& socket() const noexcept { return socket_; }

 private:
  explicit Ssu2Transport(Ssu2Socket<R> socket) : socket_(std::move(socket)) {}

  Ssu2Socket<R> socket_;
};

template <class R>
Ssu2AddressSettings address_settings(const Ssu2Context<R>& context) {
  // The port comes from the bound address, and host is passed on even when publish is false, so a
  // reader must check both.
  return Ssu2AddressSettings{context.static_key, context.intro_key, context.local_address.port(), context.host,
                             context.publish};
}

template <class R>
std::unique_ptr<Transport> make_transport(Ssu2Context<R> context, bool allow_local,
                                          router_context::RouterContext<R> router,
                                          subsystem::SubsystemHandle subsystems) {
  // Leaves limits at the default of create; a caller wanting other limits has to call create
  // directly.
  return Ssu2Transport<R>::create(std::move(context), allow_local, std::move(router), std::move(subsystems));
}

}  // namespace korvalen_core::transport::ssu2
