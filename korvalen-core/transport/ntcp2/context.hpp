#pragma once
// Ntcp2Context: what the router's constructor prepares for the NTCP2 transport (the bound
// listener, its address, the keys and the published settings), and Ntcp2Transport's
// initialisation that makes it.

#include <array>
#include <cstdint>
#include <optional>

#include "korvalen-core/config/router_config.hpp"
#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/error/error.hpp"
#include "korvalen-core/primitives/router_address.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/async.hpp"
#include "korvalen-base/task/net.hpp"

namespace korvalen_core::transport::ntcp2 {

template <class R>
struct Ntcp2Context {
  std::optional<typename R::TcpListener> listener;
  korvalen_base::net::SocketAddr local_address;
  crypto::StaticPrivateKey static_key;
  std::array<std::uint8_t, 16> iv;
  // The local NTCP2 address for the router info, carrying the bound port.
  primitives::RouterAddress address;
  std::optional<korvalen_base::net::IpAddr> host;
  bool publish;
};

// Binds 0.0.0.0 at the configured port (0: the system chooses) and builds the local address.
template <class R>
korvalen_base::task::Async<ErrorOr<Ntcp2Context<R>>> initialize_ntcp2(config::Ntcp2Config config) {
  const crypto::StaticPrivateKey static_key(config.key.span());
  auto listener = co_await R::TcpListener::bind(
      *korvalen_base::net::SocketAddr::parse("0.0.0.0:" + std::to_string(config.port)));
  if (!listener) co_return err(Error(error::ConnectionError::BindFailure));
  const auto local = listener->local_address();
  if (!local) {
    KLOG_WARN("korvalen::ntcp2", "failed to get local address of the ntcp2 listener");
    co_return err(Error(error::ConnectionError::BindFailure));
  }
  std::optional<primitives::RouterAddress> address;
  if (config.publish && config.host) {
    address = primitives::RouterAddress::new_published_ntcp2(static_key, config.iv, local->port(), *config.host);
  } else {
    if (config.publish) KLOG_DEBUG("korvalen::ntcp2", "ntcp2 requested to be published but no host provided");
    address = primitives::RouterAddress::new_unpublished_ntcp2(static_key, local->port());
  }
  co_return Ntcp2Context<R>{std::move(listener), *local,       static_key, config.iv, std::move(*address),
                            config.host,         config.publish};
}

}  // namespace korvalen_core::transport::ntcp2
