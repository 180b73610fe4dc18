/*
 * Holds back the role of an accepted tunnel until the dial result is in, then turns into that
 * role. The whole state is one variant: `Waiting` keeps the role's inputs, a positive result
 * replaces it with one of the three roles, and from then on `poll` passes straight through to the
 * role. The receiver is among those inputs, so messages that arrive during the wait stay in the
 * channel until the role reads them.
 */
#pragma once
// The start routine of one accepted transit tunnel: it waits up to 120 seconds (from its first
// run) for the message to the next router to be handed over, then runs the hop's role on the
// same task until the role ends.

#include <optional>
#include <utility>
#include <variant>

#include "korvalen-core/i2np/hop_role.hpp"
#include "korvalen-core/tunnel/transit/inbound_gateway.hpp"
#include "korvalen-core/tunnel/transit/outbound_endpoint.hpp"
#include "korvalen-core/tunnel/transit/participant.hpp"

namespace korvalen_core::tunnel::transit {

inline constexpr Duration kDialWait = std::chrono::seconds(120);

// How a start routine ended: `started` is false when the role never ran.
struct TransitTunnelEnded {
  ids::TunnelId tunnel_id;
  bool started = false;
};

template <class R>
class TransitTunnelStart {
 public:
  using Output = TransitTunnelEnded;

  struct Inputs {
    i2np::HopRole role;
    ids::TunnelId tunnel_id;
    ids::TunnelId next_tunnel_id;
    primitives::RouterId next_router;
    TunnelKeys tunnel_keys;
    TunnelRoutingTable routing_table;
    TunnelReceiver message_rx;
    events::EventHandle<R> event_handle;
    TransitShared<R> shared;
  };

  // `tunnel_id_` is declared before `state_`, so the id is copied before `inputs` is moved; keep
  // that order. The copy serves the endings in which no role exists to report the id.
  TransitTunnelStart(Inputs inputs, FeedbackReceiver dial_result)
      : tunnel_id_(inputs.tunnel_id), state_(Waiting{std::move(inputs), std::move(dial_result), std::nullopt}) {}

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    if (auto* waiting = std::get_if<Waiting>(&state_)) {
      if (!waiting->delay) waiting->delay.emplace(R::delay(kDialWait));
      // The result is polled before the delay, so an answer that is already there when the time
      // runs out still wins. While both are pending both have been polled, and either can wake the
      // task.
      auto result = waiting->dial_result.poll(cx);
      if (result.is_ready()) {
        if (!result.take()) return Output{tunnel_id_, false};
        // Control goes on to the visit below, which polls the new role at once. Returning Pending
        // here would leave the role's channel and timers without a waker, and the task might not
        // run again.
        state_ = start_role(std::move(waiting->inputs));
      } else {
        if (waiting->delay->poll(cx).is_pending()) return korvalen_base::task::Pending;
        KLOG_WARN(kTransitTarget, "failed to receive dial result after 2 minutes", KV("tunnel_id", tunnel_id_));
        return Output{tunnel_id_, false};
      }
    }
    auto ended = std::visit(
        [&](auto& state) -> korvalen_base::task::Poll<ids::TunnelId> {
          using S = std::decay_t<decltype(state)>;
          // `Waiting` has returned or been replaced by now. The branch is there because the
          // visitor must compile for every alternative, and `Waiting` has no `poll`.
          if constexpr (std::is_same_v<S, Waiting>) {
            return korvalen_base::task::Pending;
          } else {
            return state.poll(cx);
          }
        },
        state_);
    if (ended.is_pending()) return korvalen_base::task::Pending;
    return Output{ended.take(), true};
  }

 private:
  struct Waiting {
    Inputs inputs;
    FeedbackReceiver dial_result;
    std::optional<decltype(R::delay(Duration{}))> delay;
  };
  using State = std::variant<Waiting, TransitParticipant<R>, TransitInboundGateway<R>, TransitOutboundEndpoint<R>>;

  // Taking the inputs by value moves them out of `state_` before the assignment in `poll` destroys
  // the `Waiting` they came from. The role's lifetime timer is created here, so the wait does not
  // shorten it: after an answer at 100 seconds the role still has its full 620.
  static State start_role(Inputs in) {
    switch (in.role) {
      case i2np::HopRole::InboundGateway:
        return State(std::in_place_type<TransitInboundGateway<R>>, in.tunnel_id, in.next_tunnel_id,
                     std::move(in.next_router), std::move(in.tunnel_keys), std::move(in.routing_table),
                     std::move(in.message_rx), std::move(in.event_handle), std::move(in.shared));
      case i2np::HopRole::OutboundEndpoint:
        return State(std::in_place_type<TransitOutboundEndpoint<R>>, in.tunnel_id, in.next_tunnel_id,
                     std::move(in.next_router), std::move(in.tunnel_keys), std::move(in.routing_table),
                     std::move(in.message_rx), std::move(in.event_handle), std::move(in.shared));
      // Leaves the switch for the return below it, which also gives the function a result on every
      // path.
      case i2np::HopRole::Participant:
        break;
    }
    return State(std::in_place_type<TransitParticipant<R>>, in.tunnel_id, in.next_tunnel_id,
                 std::move(in.next_router), std::move(in.tunnel_keys), std::move(in.routing_table),
                 std::move(in.message_rx), std::move(in.event_handle), std::move(in.shared));
  }

  ids::TunnelId tunnel_id_;
  State state_;
};

}  // namespace korvalen_core::tunnel::transit
