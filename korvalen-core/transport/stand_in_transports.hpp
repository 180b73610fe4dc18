#pragma once
// STAND-IN until the NTCP2 (transport/ntcp2/) and SSU2 (transport/ssu2/) transports land:
// contexts with the fields the transport manager builder reads, and a transport that accepts
// no connections and fails every dial at once. transport_bindings.hpp is the one place that
// names these types; switching to the real transports changes only that file.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/error/error.hpp"
#include "korvalen-core/primitives/router_address.hpp"
#include "korvalen-core/transport/transport.hpp"
#include "korvalen-util/log/log.hpp"
#include "korvalen-util/task/async.hpp"
#include "korvalen-util/task/net.hpp"

namespace korvalen_core::transport::stand_in {

template <class R>
struct Ntcp2Context {
  std::optional<typename R::TcpListener> listener;
  korvalen_util::net::SocketAddr local_address;
  crypto::StaticPrivateKey static_key;
  std::array<std::uint8_t, 16> iv;
  primitives::RouterAddress address;
  std::optional<korvalen_util::net::IpAddr> host;
  bool publish;
};

template <class R>
struct Ssu2Context {
  std::optional<typename R::UdpSocket> socket;
  korvalen_util::net::SocketAddr local_address;
  crypto::StaticPrivateKey static_key;
  std::array<std::uint8_t, 32> intro_key;
  primitives::RouterAddress address;
  std::optional<korvalen_util::net::IpAddr> host;
  bool publish;
};

// Fails every dial with ConnectionFailure on its next poll; yields nothing else.
class FailingTransport final : public Transport {
 public:
  korvalen_util::task::Poll<std::optional<TransportEvent>> poll_next(korvalen_util::task::Context& cx) override {
    if (failed_.empty()) {
      waker_.register_waker(cx.waker());
      return korvalen_util::task::Pending;
    }
    auto id = std::move(failed_.front());
    failed_.pop_front();
    return std::optional<TransportEvent>(TransportEvent{TransportEvent::ConnectionFailure{std::move(id)}});
  }
  void connect(primitives::RouterInfo router_info) override {
    failed_.push_back(router_info.identity.id());
    waker_.take().wake();
  }
  void accept(const primitives::RouterId&) override {}
  void reject(const primitives::RouterId&) override {}

 private:
  // One entry per dial the manager has pending, so bounded by its pending dials.
  std::deque<primitives::RouterId> failed_;
  korvalen_util::task::WakerSlot waker_;
};

// Binds the NTCP2 listener and builds the local NTCP2 address as the real transport will.
template <class R>
korvalen_util::task::Async<ErrorOr<Ntcp2Context<R>>> initialize_ntcp2(
    std::uint16_t port, std::optional<korvalen_util::net::IpAddr> host, bool publish,
    crypto::StaticPrivateKey static_key, std::array<std::uint8_t, 16> iv) {
  auto listener =
      co_await R::TcpListener::bind(korvalen_util::net::SocketAddr(korvalen_util::net::IpAddr::unspecified_v4(), port));
  if (!listener) co_return err(error::Error(error::ConnectionError::BindFailure));
  auto local = listener->local_address();
  if (!local) {
    KLOG_WARN("korvalen::ntcp2", "failed to get local address of the ntcp2 listener");
    co_return err(error::Error(error::ConnectionError::BindFailure));
  }
  std::optional<primitives::RouterAddress> address;
  if (publish && host) {
    address = primitives::RouterAddress::new_published_ntcp2(static_key, iv, local->port(), *host);
  } else {
    if (publish) KLOG_DEBUG("korvalen::ntcp2", "ntcp2 requested to be published but no host provided");
    address = primitives::RouterAddress::new_unpublished_ntcp2(static_key, local->port());
  }
  co_return Ntcp2Context<R>{std::move(listener), *local, static_key, iv, std::move(*address), host, publish};
}

}  // namespace korvalen_core::transport::stand_in
