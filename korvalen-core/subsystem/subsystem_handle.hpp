#pragma once
// SubsystemHandle: the senders of the registered subsystems' event channels, in registration
// order: position 0 is the tunnel manager, position 1 the network database. Every transport
// session and the transport manager hold a clone.
//
// Connection reports wait for room in each channel in turn (a closed channel is skipped);
// message batches never wait: a batch that does not fit is dropped with a DEBUG line.

#include <memory>
#include <utility>
#include <vector>

#include "korvalen-core/error/result.hpp"
#include "korvalen-core/error/error.hpp"
#include "korvalen-core/subsystem/inner_subsystem_event.hpp"
#include "korvalen-base/task/async.hpp"

namespace korvalen_core::subsystem {

inline constexpr std::size_t kTunnelPosition = 0;
inline constexpr std::size_t kNetDbPosition = 1;

class SubsystemHandle {
 public:
  SubsystemHandle() = default;

  void add_subsystem(EventSender tx) { senders_.push_back(std::move(tx)); }
  std::size_t len() const noexcept { return senders_.size(); }

  // Each report owns copies of the senders, so the handle may go away while it runs.
  // `address` is the session's remote address, when known.
  korvalen_base::task::Async<void> report_connection_established(
      primitives::RouterId router_id, MessageSender tx,
      std::optional<korvalen_base::net::IpAddr> address = std::nullopt) const;
  korvalen_base::task::Async<void> report_connection_closed(primitives::RouterId router_id) const;
  // The close of the session whose sender is `session` (a copy of the one it was announced with).
  korvalen_base::task::Async<void> report_connection_closed(primitives::RouterId router_id,
                                                             MessageSender session) const;
  korvalen_base::task::Async<void> report_connection_failure(primitives::RouterId router_id) const;

  // Database messages to the network database, all others to the tunnel manager, at most one
  // event each. Always succeeds.
  Result<void, error::Error> dispatch_messages(const primitives::RouterId& router_id,
                                               std::vector<i2np::Message> messages);
  // The same for a caller that reuses its batch: the messages are moved out and `messages` is
  // left empty with its capacity. Each event's list is allocated once, at its final size, from
  // `pool` when one is given.
  Result<void, error::Error> dispatch_batch(const primitives::RouterId& router_id,
                                            std::vector<i2np::Message>& messages,
                                            const std::shared_ptr<BatchPool>& pool = nullptr);

 private:
  std::vector<EventSender> senders_;
};

}  // namespace korvalen_core::subsystem
