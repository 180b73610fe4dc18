#pragma once
// The tasks the socket runs for a negotiated connection: the data phase of an accepted session,
// which ends with a TerminationContext, and the closing exchange that follows it (or a
// rejection), which ends with the router and the peer's connection id.
//
// INTERIM until the data-phase and terminating sessions land in session/active and
// session/terminating: the data phase reports the connection to the subsystems and holds it until
// its inbox closes, carrying no messages; the closing task sends one Termination packet and
// keeps the connection id for 60 seconds. The socket only uses make_active_session and
// make_terminating_session, so the real sessions replace these two functions.

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/primitives/router_id.hpp"
#include "korvalen-core/subsystem/subsystem_handle.hpp"
#include "korvalen-core/transport/ssu2/message/data_packet.hpp"
#include "korvalen-core/transport/ssu2/session/records.hpp"
#include "korvalen-util/task/async.hpp"
#include "korvalen-util/task/channel.hpp"

namespace korvalen_core::transport::ssu2 {

inline constexpr std::size_t kSessionMessageCapacity = 666;

namespace interim {

// Drops what arrives until the inbox closes, but answers a copy of the SessionConfirmed that
// completed the handshake with our first Data packet again: the initiator resends it when that
// packet was lost, and would otherwise give up on a connection we hold.
struct DrainUntilClosed {
  using Output = korvalen_util::task::Unit;
  Ssu2SessionContext* context;
  korvalen_util::task::Sender<Ssu2Packet>* pkt_tx;
  korvalen_util::task::Receiver<std::vector<std::uint8_t>>* msg_rx;

  korvalen_util::task::Poll<Output> poll(korvalen_util::task::Context& cx) {
    for (;;) {
      auto got = context->pkt_rx.poll_recv(cx);
      if (got.is_pending()) break;
      auto packet = got.take();
      if (!packet) return Output{};
      if (context->confirmed_digest && crypto::sha256(packet->pkt) == *context->confirmed_digest) {
        auto first = DataMessageBuilder()
                         .with_dst_id(context->dst_id)
                         .with_pkt_num(0)
                         .with_intro_key(context->intro_key)
                         .with_keys(DataKeys{context->send_k_data, context->send_k_header_2})
                         .with_ack(0, 0, std::nullopt)
                         .build();
        (void)pkt_tx->try_send(Ssu2Packet{std::move(first), context->address});
      }
    }
    while (msg_rx->poll_recv(cx).is_ready()) {
    }
    return korvalen_util::task::Pending;
  }
};

template <class R>
korvalen_util::task::Async<TerminationContext> run_active(Ssu2SessionContext context,
                                                          korvalen_util::task::Sender<Ssu2Packet> pkt_tx,
                                                          subsystem::SubsystemHandle subsystems) {
  auto [msg_tx, msg_rx] = korvalen_util::task::channel<std::vector<std::uint8_t>>(kSessionMessageCapacity);
  auto established = subsystems.report_connection_established(context.router_id, msg_tx);
  co_await established;
  DrainUntilClosed drain{&context, &pkt_tx, &msg_rx};
  co_await drain;
  auto closed = subsystems.report_connection_closed(context.router_id);
  co_await closed;
  co_return TerminationContext{context.address,        context.router_id,           std::move(context.pkt_rx),
                               std::move(pkt_tx),      context.dst_id,              context.intro_key,
                               context.recv_k_data,    context.recv_k_header_2,     context.send_k_data,
                               context.send_k_header_2, 1, error::TerminationReason::Kind::Unspecified};
}

template <class R>
struct Terminating {
  using Output = std::pair<primitives::RouterId, std::uint64_t>;
  TerminationContext context;
  typename R::Timer timer = R::timer(std::chrono::seconds(60));

  korvalen_util::task::Poll<Output> poll(korvalen_util::task::Context& cx) {
    for (;;) {
      auto got = context.pkt_rx.poll_recv(cx);
      if (got.is_pending()) break;
      if (!got.take()) return Output{context.router_id, context.dst_id};
    }
    if (timer.poll(cx).is_pending()) return korvalen_util::task::Pending;
    return Output{context.router_id, context.dst_id};
  }
};

template <class R>
Terminating<R> start_terminating(TerminationContext context) {
  if (context.reason.kind() != error::TerminationReason::Kind::TerminationReceived) {
    auto packet = DataMessageBuilder()
                      .with_dst_id(context.dst_id)
                      .with_pkt_num(context.pkt_num)
                      .with_intro_key(context.intro_key)
                      .with_keys(DataKeys{context.send_k_data, context.send_k_header_2})
                      .with_termination(context.reason, 0)
                      .build();
    (void)context.pkt_tx.try_send(Ssu2Packet{std::move(packet), context.address});
  }
  return Terminating<R>{std::move(context)};
}

}  // namespace interim

template <class R>
auto make_active_session(Ssu2SessionContext context, korvalen_util::task::Sender<Ssu2Packet> pkt_tx,
                         subsystem::SubsystemHandle subsystems) {
  return interim::run_active<R>(std::move(context), std::move(pkt_tx), std::move(subsystems));
}

template <class R>
auto make_terminating_session(TerminationContext context) {
  return interim::start_terminating<R>(std::move(context));
}

}  // namespace korvalen_core::transport::ssu2
