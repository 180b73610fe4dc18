// TransportService::send to a connected router: nanoseconds and heap allocations per message,
// from 1 and 8 sending threads. The baseline is a bare try_send on the same kind of session
// channel; compare the two lines of one run. Every thread has its own service (a service
// belongs to one task) and all send into one shared 512-slot session channel, taking a message
// back out after each send so the channel never fills and message buffers are reused.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "korvalen-core/transport/transport_service.hpp"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// GCC sees free() of what its own model calls operator-new memory; here both sides are ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using korvalen_core::primitives::RouterId;
using korvalen_core::subsystem::InnerSubsystemEvent;
using korvalen_core::transport::SubsystemEvent;
using korvalen_core::transport::TransportManagerCommand;
using korvalen_core::transport::TransportService;
using korvalen_base::task::channel;

struct Session {
  Session() {
    auto [tx_, rx_] = channel<std::vector<std::uint8_t>>(korvalen_core::subsystem::kNtcp2SessionChannelCapacity);
    tx = std::move(tx_);
    rx = std::move(rx_);
  }
  korvalen_core::subsystem::MessageSender tx;
  korvalen_base::task::Receiver<std::vector<std::uint8_t>> rx;
};

Session& shared_session() {
  static Session session;
  return session;
}

const RouterId& remote() {
  static const RouterId id = RouterId::from(std::vector<std::uint8_t>(32, 0x5a));
  return id;
}

// A service that has seen the session established, as after a ConnectionEstablished event.
struct ConnectedService {
  ConnectedService() {
    auto [commands_tx, commands_rx] = channel<TransportManagerCommand>(256);
    auto [events_tx, events_rx] = channel<InnerSubsystemEvent>(1024);
    commands = std::move(commands_rx);
    korvalen_core::transport::HashSeed seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 37 + 1);
    service.emplace(std::move(commands_tx), std::move(events_rx), seed);
    (void)events_tx.try_send(
        InnerSubsystemEvent{InnerSubsystemEvent::ConnectionEstablished{remote(), shared_session().tx}});
    korvalen_base::task::Context cx(korvalen_base::task::Waker::noop());
    (void)service->poll_next(cx);
  }
  korvalen_base::task::Receiver<TransportManagerCommand> commands;
  std::optional<TransportService> service;
};

// Takes one message out (any thread's) to reuse as the next message buffer.
std::vector<std::uint8_t> take_back(std::vector<std::uint8_t> fallback) {
  auto got = shared_session().rx.try_recv();
  return got.ok() ? std::move(got).value() : std::move(fallback);
}

void report(benchmark::State& state, std::uint64_t allocations_before) {
  const auto allocations = g_allocations.load(std::memory_order_relaxed) - allocations_before;
  state.counters["allocs_per_msg"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.threads()),
                         benchmark::Counter::kAvgIterations);
}

void BM_BaselineTrySend(benchmark::State& state) {
  auto tx = shared_session().tx;
  std::vector<std::uint8_t> message(1024, 0xab);
  const auto before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    if (auto refused = tx.try_send(std::move(message))) message = std::move(refused->value);
    message = take_back(std::move(message));
    if (message.empty()) message.assign(1024, 0xab);
  }
  report(state, before);
}

void BM_TransportServiceSend(benchmark::State& state) {
  ConnectedService connected;
  std::vector<std::uint8_t> message(1024, 0xab);
  const auto before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    auto result = connected.service->send(remote(), std::move(message));
    if (!result.ok()) message = std::move(result.error().message);
    message = take_back(std::move(message));
    if (message.empty()) message.assign(1024, 0xab);
  }
  report(state, before);
}

BENCHMARK(BM_BaselineTrySend)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_TransportServiceSend)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
