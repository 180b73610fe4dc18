#pragma once
// TransportService: a registered subsystem's handle on the transports. It asks the manager to
// dial, sends serialized I2NP messages straight into connected routers' sessions, and yields
// the subsystem's connection events and received messages. It belongs to one task.

#include <cstdint>
#include <optional>
#include <vector>

#include "korvalen-core/error/plain_errors.hpp"
#include "korvalen-core/error/result.hpp"
#include "korvalen-core/subsystem/inner_subsystem_event.hpp"
#include "korvalen-core/transport/router_hash.hpp"
#include "korvalen-core/transport/subsystem_event.hpp"
#include "korvalen-base/task/channel.hpp"

namespace korvalen_core::transport {

using CommandSender = korvalen_base::task::Sender<TransportManagerCommand>;
using CommandReceiver = korvalen_base::task::Receiver<TransportManagerCommand>;

// A refused message, handed back with the reason.
struct SendFailure {
  error::ChannelError error;
  std::vector<std::uint8_t> message;
};

class TransportService {
 public:
  TransportService(CommandSender commands, subsystem::EventReceiver events, const HashSeed& seed);

  // False only when the command could not be queued (256 waiting, or the manager is gone).
  // A router this service already sees connected is not dialed again.
  [[nodiscard]] bool connect(const primitives::RouterId& router_id) { return dial(router_id).ok(); }
  // The same, with why the command could not be queued: Full (256 waiting) or Closed (the
  // manager is gone).
  Result<void, error::ChannelError> dial(const primitives::RouterId& router_id);

  // Never waits: DoesntExist for a router not connected, Full or Closed from its session.
  Result<void, SendFailure> send(const primitives::RouterId& router_id, std::vector<std::uint8_t> message);

  // The next event, nullopt once every holder of the subsystem handle is gone.
  korvalen_base::task::Poll<std::optional<SubsystemEvent>> poll_next(korvalen_base::task::Context& cx);

  bool is_connected(const primitives::RouterId& router_id) const { return connected_.contains(router_id); }

 private:
  // The event the subsystem sees for one from the sessions, if any.
  std::optional<SubsystemEvent> take(subsystem::InnerSubsystemEvent event);

  CommandSender commands_;
  subsystem::EventReceiver events_;
  RouterMap<subsystem::MessageSender> connected_;
};

}  // namespace korvalen_core::transport
