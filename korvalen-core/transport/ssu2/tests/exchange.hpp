#pragma once
// Three routers, each with one UDP socket and a data-phase session towards each of the other
// two, built from fixed keys as a finished handshake would leave them. Every router sends a
// numbered series of messages of mixed sizes to each peer; what arrives is checked against the
// series. Shared by the simulated and the loopback tests.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "korvalen-core/subsystem/subsystem_handle.hpp"
#include "korvalen-core/transport/ssu2/session/active/session.hpp"
#include "korvalen-core/transport/ssu2/tests/test_bytes.hpp"
#include "korvalen-core/transport/ssu2/tests/test_socket.hpp"

namespace korvalen_core::transport::ssu2::testing {

inline constexpr std::size_t kRouters = 3;

inline primitives::RouterId exchange_router_id(std::size_t i) {
  return primitives::RouterId::from(std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(0x40 + i)));
}
// The connection id under which router `at` receives from router `from`.
inline std::uint64_t exchange_connection_id(std::size_t at, std::size_t from) {
  return 0x1000 + at * 16 + from;
}
inline std::array<std::uint8_t, 32> exchange_intro_key(std::size_t i) { return key_of(static_cast<std::uint8_t>(10 + i)); }
// Data and header key of the direction from -> to.
inline DataKeys exchange_keys(std::size_t from, std::size_t to) {
  const auto seed = static_cast<std::uint8_t>(100 + from * 8 + to * 2);
  return DataKeys{crypto::SecretBytes<32>(std::span<const std::uint8_t, 32>(key_of(seed))),
                  crypto::SecretBytes<32>(std::span<const std::uint8_t, 32>(key_of(static_cast<std::uint8_t>(seed + 1))))};
}

// Payload sizes: 1 byte to 60 KiB, with the sizes around one packet's limit and the multiples
// of the fragment size among them; mostly small, as real traffic is.
inline std::size_t exchange_payload_len(std::size_t from, std::size_t to, std::uint32_t index) {
  static const std::vector<std::size_t> special = [] {
    std::vector<std::size_t> s;
    for (std::size_t n = 1179; n <= 1211; ++n) s.push_back(n);
    for (std::size_t k = 1; k <= 51; ++k) s.push_back(1200 * k);
    s.push_back(1);
    s.push_back(60 * 1024);
    return s;
  }();
  std::mt19937 rng(static_cast<std::uint32_t>(from * 1'000'003 + to * 10'007 + index));
  if (index % 4 == 0) return special[(index / 4) % special.size()];
  const auto roll = rng() % 100;
  if (roll < 70) return 1 + rng() % 2048;
  if (roll < 95) return 1 + rng() % (16 * 1024);
  return 1 + rng() % (60 * 1024);
}

inline std::vector<std::uint8_t> exchange_payload(std::size_t from, std::size_t to, std::uint32_t index) {
  auto payload = pattern_bytes(exchange_payload_len(from, to, index), static_cast<std::uint8_t>(index * 31 + from + to));
  for (std::size_t b = 0; b < 4 && b < payload.size(); ++b) payload[b] = static_cast<std::uint8_t>(index >> (8 * b));
  return payload;
}

// A value one task writes once and others read, possibly on other workers of the production
// runtime: the value is written before the flag is raised (release), and read only once the
// flag is seen (acquire), so a reader that sees it also sees the whole value.
template <class T>
class HandOver {
 public:
  void publish(T value) {
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
  }
  bool has_value() const { return ready_.load(std::memory_order_acquire); }
  // Only once has_value() has returned true.
  T& operator*() { return *value_; }
  T* operator->() { return &*value_; }

 private:
  std::optional<T> value_;
  std::atomic<bool> ready_{false};
};

// One router's side: its socket's channels, subsystem events and the sessions' senders.
template <class R>
struct ExchangeRouter {
  korvalen_base::net::SocketAddr address;
  std::optional<korvalen_base::task::Sender<Ssu2Packet>> out_tx;
  std::optional<subsystem::EventReceiver> events;
  subsystem::SubsystemHandle handle;
  std::map<std::size_t, std::shared_ptr<HandOver<subsystem::MessageSender>>> senders;
  std::map<std::size_t, std::shared_ptr<HandOver<TerminationContext>>> ended;
  std::shared_ptr<SocketCounts> counts = std::make_shared<SocketCounts>();
};

// Makes the session in its first poll (on its host), publishes its sender, runs it.
template <class R>
struct ExchangeSessionTask {
  using Output = korvalen_base::task::Unit;
  using Session = Ssu2Session<R>;
  std::optional<Ssu2SessionContext> context;
  std::optional<korvalen_base::task::Sender<Ssu2Packet>> pkt_tx;
  subsystem::SubsystemHandle handle;
  Ssu2SessionOptions options;
  std::shared_ptr<HandOver<subsystem::MessageSender>> sender;
  std::shared_ptr<HandOver<TerminationContext>> ended;
  std::optional<korvalen_base::task::Async<TerminationContext>> running;

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    if (!running) {
      Session session(std::move(*context), std::move(*pkt_tx), handle, options);
      sender->publish(session.sender());
      running.emplace(Session::run(std::move(session)));
    }
    auto done = running->poll(cx);
    if (done.is_pending()) return korvalen_base::task::Pending;
    ended->publish(done.take());
    return Output{};
  }
};

// What one router received, checked against the series: (from, index) pairs, duplicates and
// corrupted messages counted.
struct Received {
  std::vector<std::pair<std::size_t, std::uint32_t>> order;
  std::map<std::pair<std::size_t, std::uint32_t>, std::size_t> times;
  std::size_t corrupted = 0;
  std::size_t closed = 0;
};

inline void take_events(subsystem::EventReceiver& events, std::size_t at, Received& received) {
  while (auto event = events.try_recv()) {
    if (std::holds_alternative<subsystem::InnerSubsystemEvent::ConnectionClosed>(event->value)) ++received.closed;
    auto* batch = std::get_if<subsystem::InnerSubsystemEvent::I2np>(&event->value);
    if (batch == nullptr) continue;
    for (auto& [router, message] : batch->messages) {
      std::size_t from = kRouters;
      for (std::size_t j = 0; j < kRouters; ++j) {
        if (router == exchange_router_id(j)) from = j;
      }
      const std::uint32_t index = message.message_id - 1;
      if (from == kRouters || message.payload != exchange_payload(from, at, index)) {
        ++received.corrupted;
        continue;
      }
      received.order.emplace_back(from, index);
      ++received.times[{from, index}];
    }
  }
}

inline std::vector<std::uint8_t> exchange_message(std::size_t from, std::size_t to, std::uint32_t index,
                                                  korvalen_base::task::Duration expiration) {
  const auto payload = exchange_payload(from, to, index);
  return *i2np::MessageBuilder::short_form()
              .with_message_type(i2np::MessageType::Data)
              .with_message_id(index + 1)
              .with_expiration(expiration)
              .with_payload(payload)
              .build();
}

}  // namespace korvalen_core::transport::ssu2::testing
