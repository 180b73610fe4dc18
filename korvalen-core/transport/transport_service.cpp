#include "korvalen-core/transport/transport_service.hpp"

#include <type_traits>
#include <utility>

#include "korvalen-core/error/invariant.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_core::transport {

namespace {
constexpr const char* kTarget = "korvalen::transport-manager";
using korvalen_base::task::SendErrorKind;
using Inner = subsystem::InnerSubsystemEvent;
}  // namespace

TransportService::TransportService(CommandSender commands, subsystem::EventReceiver events, const HashSeed& seed)
    : commands_(std::move(commands)), events_(std::move(events)), connected_(0, SeededRouterHash(seed)) {}

Result<void, error::ChannelError> TransportService::dial(const primitives::RouterId& router_id) {
  if (connected_.contains(router_id)) {
    KLOG_DEBUG(kTarget, "tried to dial an already-connected router", KV("router_id", router_id));
    return Ok{};
  }
  if (auto refused = commands_.try_send(TransportManagerCommand{TransportManagerCommand::Connect{router_id}})) {
    return err(refused->kind == SendErrorKind::Full ? error::ChannelError::Full : error::ChannelError::Closed);
  }
  return Ok{};
}

Result<void, SendFailure> TransportService::send(const primitives::RouterId& router_id,
                                                 std::vector<std::uint8_t> message) {
  auto it = connected_.find(router_id);
  if (it == connected_.end()) return err(SendFailure{error::ChannelError::DoesntExist, std::move(message)});
  if (auto refused = it->second.try_send(std::move(message))) {
    const auto reason = refused->kind == SendErrorKind::Full ? error::ChannelError::Full : error::ChannelError::Closed;
    return err(SendFailure{reason, std::move(refused->value)});
  }
  return Ok{};
}

korvalen_base::task::Poll<std::optional<SubsystemEvent>> TransportService::poll_next(korvalen_base::task::Context& cx) {
  for (;;) {
    auto next = events_.poll_recv(cx);
    if (next.is_pending()) return korvalen_base::task::Pending;
    auto event = next.take();
    if (!event) return std::optional<SubsystemEvent>();
    if (auto taken = take(std::move(*event))) return std::optional<SubsystemEvent>(std::move(*taken));
  }
}

// A router that both dialed at once can have a second session for a moment: the newer one
// replaces the sender without a second announcement while the first is open, and the first
// one's close then leaves the newer session in place. A failed dial of a connected router is
// not announced either.
std::optional<SubsystemEvent> TransportService::take(subsystem::InnerSubsystemEvent event) {
  return std::visit(
      [this](auto& inner) -> std::optional<SubsystemEvent> {
        using T = std::decay_t<decltype(inner)>;
        if constexpr (std::is_same_v<T, Inner::ConnectionEstablished>) {
          auto it = connected_.find(inner.router_id);
          if (it != connected_.end() && !it->second.is_closed()) {
            it->second = std::move(inner.tx);
            return std::nullopt;
          }
          connected_.insert_or_assign(inner.router_id, std::move(inner.tx));
          return SubsystemEvent{SubsystemEvent::ConnectionEstablished{std::move(inner.router_id), inner.address}};
        } else if constexpr (std::is_same_v<T, Inner::ConnectionClosed>) {
          if (inner.session) {
            auto it = connected_.find(inner.router_id);
            if (it == connected_.end() || !it->second.same_channel(inner.session)) return std::nullopt;
          }
          connected_.erase(inner.router_id);
          return SubsystemEvent{SubsystemEvent::ConnectionClosed{std::move(inner.router_id)}};
        } else if constexpr (std::is_same_v<T, Inner::ConnectionFailure>) {
          // Our own dial of a router that dialed us first can fail while its connection stays;
          // the subsystems keep sending into that one.
          auto it = connected_.find(inner.router_id);
          if (it != connected_.end() && !it->second.is_closed()) return std::nullopt;
          return SubsystemEvent{SubsystemEvent::ConnectionFailure{std::move(inner.router_id)}};
        } else if constexpr (std::is_same_v<T, Inner::I2np>) {
          return SubsystemEvent{SubsystemEvent::I2np{std::move(inner.messages)}};
        } else {
          error::invariant_failed("dummy subsystem event never to be sent");
        }
      },
      event.value);
}

}  // namespace korvalen_core::transport
