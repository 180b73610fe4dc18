#pragma once
// Two endpoints connect and exchange messages of mixed sizes both ways; the receiving sides
// check that every message arrives once, whole and in order.

#include <string>
#include <vector>

#include "korvalen-core/transport/ntcp2/tests/endpoint.hpp"

namespace korvalen_core::transport::ntcp2::testing {

inline constexpr std::size_t kMixedSizes[] = {1, 16, 300, 1024, 5000, 16384, 60000, 64, 9};

inline std::size_t size_of(std::size_t i) { return kMixedSizes[i % std::size(kMixedSizes)]; }

struct ExchangeOutcome {
  std::string failure;  // empty on success
  subsystem::MessageSender a_to_b;
  subsystem::MessageSender b_to_a;
};

inline Async<std::optional<subsystem::MessageSender>> wait_established(subsystem::EventReceiver& rx) {
  for (;;) {
    auto event = co_await rx.recv();
    if (!event) co_return std::nullopt;
    if (auto* est = std::get_if<subsystem::InnerSubsystemEvent::ConnectionEstablished>(&event->value)) {
      // Both ends announce where the connection runs to.
      if (!est->address) co_return std::nullopt;
      co_return est->tx;
    }
  }
}

// Reads `count` Data messages from the tunnel channel; empty text when all were as sent.
inline Async<std::string> receive_all(subsystem::EventReceiver& rx, std::size_t count) {
  std::size_t next = 0;
  while (next < count) {
    auto event = co_await rx.recv();
    if (!event) co_return "channel closed after " + std::to_string(next);
    auto* batch = std::get_if<subsystem::InnerSubsystemEvent::I2np>(&event->value);
    if (batch == nullptr) continue;
    for (const auto& [from, message] : batch->messages) {
      if (message.message_id != next) co_return "message " + std::to_string(message.message_id) + " out of order";
      if (!payload_matches(message, size_of(next))) co_return "payload of " + std::to_string(next) + " differs";
      ++next;
    }
  }
  co_return std::string();
}

template <class R>
Async<ExchangeOutcome> exchange(EndpointHandle& a, EndpointHandle& b, std::size_t count) {
  ExchangeOutcome out;
  (void)a.dial.try_send(b.router.info);
  auto ab = co_await wait_established(a.tunnel_rx);
  auto ba = co_await wait_established(b.tunnel_rx);
  if (!ab || !ba) {
    out.failure = "not established";
    co_return out;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (co_await ab->send(test_message<R>(static_cast<std::uint32_t>(i), size_of(i)))) {
      out.failure = "a->b closed";
      co_return out;
    }
    if (co_await ba->send(test_message<R>(static_cast<std::uint32_t>(i), size_of(i)))) {
      out.failure = "b->a closed";
      co_return out;
    }
  }
  out.failure = co_await receive_all(b.tunnel_rx, count);
  if (out.failure.empty()) out.failure = co_await receive_all(a.tunnel_rx, count);
  out.a_to_b = std::move(*ab);
  out.b_to_a = std::move(*ba);
  co_return out;
}

}  // namespace korvalen_core::transport::ntcp2::testing
