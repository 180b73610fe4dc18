#pragma once
// SSU2 start-up: binds the UDP socket and builds the local SSU2 address.
//
// Stand-in: the SSU2 transport replaces this with the full transport; until then the context
// is the transport manager's stand-in one and the bound socket carries no traffic.

#include <cstdint>
#include <optional>
#include <utility>

#include "korvalen-core/config/router_config.hpp"
#include "korvalen-core/error/error.hpp"
#include "korvalen-core/primitives/router_address.hpp"
#include "korvalen-core/transport/stand_in_transports.hpp"
#include "korvalen-util/log/log.hpp"
#include "korvalen-util/task/async.hpp"

namespace korvalen_core::transport::ssu2 {

template <class R>
using Ssu2Context = stand_in::Ssu2Context<R>;

template <class R>
struct Ssu2Transport {
  static korvalen_util::task::Async<ErrorOr<Ssu2Context<R>>> initialize(const config::Ssu2Config& config) {
    KLOG_WARN("korvalen::ssu2", "ssu2 support is experimental and not recommend for general use");
    auto socket =
        co_await R::UdpSocket::bind(korvalen_util::net::SocketAddr(korvalen_util::net::IpAddr(), config.port));
    if (!socket) co_return err(error::Error(error::ConnectionError::BindFailure));
    auto local = socket->local_address();
    if (!local) {
      KLOG_WARN("korvalen::ssu2", "failed to get local address of the ssu2 listener");
      co_return err(error::Error(error::ConnectionError::BindFailure));
    }
    const crypto::StaticPrivateKey key(config.static_key.span());
    std::optional<primitives::RouterAddress> address;
    if (config.publish && config.host) {
      address = primitives::RouterAddress::new_published_ssu2(key, config.intro_key, local->port(), *config.host);
    } else {
      if (config.publish) KLOG_DEBUG("korvalen::ssu2", "ssu2 requested to be published but no host provided");
      address = primitives::RouterAddress::new_unpublished_ssu2(key, config.intro_key, local->port());
    }
    co_return Ssu2Context<R>{std::move(socket), *local, key, config.intro_key, std::move(*address), config.host,
                             config.publish};
  }
};

}  // namespace korvalen_core::transport::ssu2
