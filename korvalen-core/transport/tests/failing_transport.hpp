#pragma once
// A test double for the transport manager's tests: a transport that accepts no connections and
// fails every dial at once, telling the registered subsystems as a real transport does, and an
// SSU2-like context with the fields the transport manager builder reads, which the builder turns
// into that failing transport through make_transport below.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/error/error.hpp"
#include "korvalen-core/primitives/router_address.hpp"
#include "korvalen-core/router_context/router_context.hpp"
#include "korvalen-core/subsystem/subsystem_handle.hpp"
#include "korvalen-core/transport/address_settings.hpp"
#include "korvalen-core/transport/transport.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/async.hpp"
#include "korvalen-base/task/net.hpp"

namespace korvalen_core::transport::test_doubles {

template <class R>
struct Ssu2Context {
  std::optional<typename R::UdpSocket> socket;
  korvalen_base::net::SocketAddr local_address;
  crypto::StaticPrivateKey static_key;
  std::array<std::uint8_t, 32> intro_key;
  primitives::RouterAddress address;
  std::optional<korvalen_base::net::IpAddr> host;
  bool publish;
};

// Fails every dial with ConnectionFailure on its next poll, and reports the failure to the
// subsystems (the manager leaves that to the transport); yields nothing else.
template <class R>
class FailingTransport final : public Transport {
 public:
  explicit FailingTransport(subsystem::SubsystemHandle subsystems) : subsystems_(std::move(subsystems)) {}

  korvalen_base::task::Poll<std::optional<TransportEvent>> poll_next(korvalen_base::task::Context& cx) override {
    if (failed_.empty()) {
      waker_.register_waker(cx.waker());
      return korvalen_base::task::Pending;
    }
    auto id = std::move(failed_.front());
    failed_.pop_front();
    R::spawn(subsystems_.report_connection_failure(id));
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
  korvalen_base::task::WakerSlot waker_;
  subsystem::SubsystemHandle subsystems_;
};

template <class R>
Ssu2AddressSettings address_settings(const Ssu2Context<R>& context) {
  return Ssu2AddressSettings{context.static_key, context.intro_key, context.local_address.port(), context.host,
                             context.publish};
}

template <class R>
std::unique_ptr<Transport> make_transport(Ssu2Context<R> /*context*/, bool /*allow_local*/,
                                          router_context::RouterContext<R> /*router*/,
                                          subsystem::SubsystemHandle subsystems) {
  return std::make_unique<FailingTransport<R>>(std::move(subsystems));
}

}  // namespace korvalen_core::transport::test_doubles
