// One SSU2 data-phase session sending to another over UDP on 127.0.0.1 on the production
// runtime: MB/s of 1, 16 and 60 KiB messages against the bare UDP pipeline of the same run (the
// same messages cut into datagrams of the same sizes, sealed, sent over loopback, received and
// opened by two threads as the executor has, with the same window in flight; "ratio", goal
// >= 0.6), next to the single-core ChaCha20-Poly1305 seal rate of what is sealed per packet
// ("vs_seal", reported only); once with the sessions behind the tests' socket, once behind the
// transport's own socket after a real handshake. Each router runs on an executor of its own with
// one worker, as the pipeline's sending and receiving sides have a thread each; the driver runs
// on the sender's.
// Nothing is resent, so the sender keeps a window of bytes in flight small enough for the
// kernel's socket buffer and writes off what has not arrived after a pause ("lost_msgs").
// RSS per idle session with 1,000 open.

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "bench/transport/loopback_pipeline.hpp"
#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/events/event_manager.hpp"
#include "korvalen-core/transport/ssu2/socket/socket.hpp"
#include "korvalen-core/transport/ssu2/tests/fixtures.hpp"
#include "korvalen-core/transport/ssu2/tests/data_peer.hpp"
#include "korvalen-core/transport/ssu2/tests/exchange.hpp"
#include "korvalen-base/metrics/recorder.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"
#include "korvalen-runtime/runtime/executor.hpp"

namespace {

// Registered first, so that it runs first: the runtime keeps the heap memory that a benchmark
// before it freed, and sessions made in it would not show in the process's RSS.
void BM_IdleSessionMemory(benchmark::State& state);
BENCHMARK(BM_IdleSessionMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

using namespace korvalen_core;
using namespace korvalen_core::transport::ssu2;
using namespace korvalen_core::transport::ssu2::testing;
using R = korvalen_runtime::runtime::AsyncRuntime;
using korvalen_base::task::Async;
using namespace std::chrono_literals;
constexpr std::size_t kWindowKiB = 96;

double seal_bytes_per_second(std::size_t size) {
  std::array<std::uint8_t, 32> key{};
  crypto::chachapoly::ChaChaPoly cipher(key);
  std::vector<std::uint8_t> buffer(size);
  const std::array<std::uint8_t, 16> ad{};
  const auto start = std::chrono::steady_clock::now();
  std::size_t total = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(200)) {
    for (int i = 0; i < 16; ++i) {
      auto tag = cipher.encrypt_with_ad_detached(ad, buffer);
      benchmark::DoNotOptimize(tag);
      total += size;
    }
  }
  return static_cast<double>(total) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Sessions 0 -> 1 over two sockets; the context of router `at` for its session with `peer`.
Ssu2SessionContext context_for(std::size_t at, std::size_t peer, korvalen_base::net::SocketAddr peer_address,
                               korvalen_base::task::Receiver<Ssu2Packet> inbox) {
  const auto recv = exchange_keys(peer, at);
  const auto send = exchange_keys(at, peer);
  return Ssu2SessionContext{peer_address,          exchange_connection_id(peer, at), exchange_intro_key(peer),
                            exchange_router_id(peer), std::move(inbox),              recv.cipher_key,
                            recv.header_key,       send.cipher_key,                 send.header_key,
                            std::nullopt,          std::nullopt};
}

// Ready with the next event, or with nothing once a whole timer period passed without one (a
// loss stalled the window). One timer watches many events: when it fires after an event came, it
// is only armed again, so the driver does not arm and cancel a timer for every batch it reads.
struct NextEvent {
  using Output = std::optional<subsystem::InnerSubsystemEvent>;
  static constexpr korvalen_base::task::Duration kPause = std::chrono::milliseconds(20);
  subsystem::EventReceiver* events;
  std::optional<R::Timer>* timer;
  bool* seen;  // whether an event came since the timer was armed
  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    for (;;) {
      auto next = events->poll_recv(cx);
      if (next.is_ready()) {
        *seen = true;
        return next.take();
      }
      if (!*timer) timer->emplace(R::timer(kPause));
      if ((**timer).poll(cx).is_pending()) return korvalen_base::task::Pending;
      timer->reset();
      if (!std::exchange(*seen, false)) return Output();
    }
  }
};

struct Outcome {
  double bytes_per_second = 0;
  std::size_t lost = 0;
};

// Messages kept in flight: the window's bytes, at least two messages.
std::size_t window_messages(std::size_t payload_len) {
  return std::max<std::size_t>(2, (kWindowKiB * 1024) / (payload_len + 64));
}

// Keeps `tx` topped up to a window of messages in flight and counts what reaches `events`.
Async<Outcome> measure(benchmark::State* st, std::size_t payload_len, subsystem::MessageSender& tx,
                       subsystem::EventReceiver& events) {
  const auto message = short_message(0, payload_len, R::time_since_epoch() + 1h);
  // Distinct ids, so that the duplicate filter lets every message through.
  auto next_message = [&, id = std::uint32_t{1}]() mutable {
    auto copy = message;
    put_u32_be(copy.data() + 3, id++);
    return copy;
  };
  const std::size_t window = window_messages(payload_len);
  std::size_t sent = 0, received = 0, written_off = 0;
  auto step = [&]() {
    while (sent - received - written_off < window) {
      if (tx.try_send(next_message())) break;
      ++sent;
    }
  };
  // Waits for the receiver's next batch; a pause writes off what is in flight.
  auto handle = [&](std::optional<subsystem::InnerSubsystemEvent> event) {
    if (!event) {
      written_off = sent - received;
      return;
    }
    if (auto* batch = std::get_if<subsystem::InnerSubsystemEvent::I2np>(&event->value)) {
      received += batch->messages.size();
    }
  };
  std::optional<R::Timer> timer;
  bool seen = false;
  // Warm up.
  while (received < 500) {
    step();
    NextEvent next{&events, &timer, &seen};
    handle(co_await next);
  }
  const std::size_t received_before = received, written_off_before = written_off;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : *st) {
    step();
    NextEvent next{&events, &timer, &seen};
    handle(co_await next);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  co_return Outcome{static_cast<double>(received - received_before) * static_cast<double>(payload_len) / seconds,
                    written_off - written_off_before};
}

using Hosts = std::array<korvalen_base::task::Scheduler*, 2>;

// The sessions alone, each behind the tests' socket.
Async<Outcome> session_throughput(benchmark::State* st, std::size_t payload_len, std::vector<R::UdpSocket> sockets,
                                  Hosts hosts) {
  std::array<ExchangeRouter<R>, 2> routers;
  for (std::size_t i = 0; i < 2; ++i) {
    routers[i].address = *sockets[i].local_address();
    routers[i].counts->enabled = false;
  }
  for (std::size_t i = 0; i < 2; ++i) {
    auto& router = routers[i];
    auto [out_tx, out_rx] = korvalen_base::task::channel<Ssu2Packet>(8192);
    auto [ev_tx, ev_rx] = korvalen_base::task::channel<subsystem::InnerSubsystemEvent>(4096);
    router.events.emplace(std::move(ev_rx));
    router.handle.add_subsystem(std::move(ev_tx));
    auto [in_tx, in_rx] = korvalen_base::task::channel<Ssu2Packet>(256);
    std::map<std::uint64_t, korvalen_base::task::Sender<Ssu2Packet>> routes;
    routes.emplace(exchange_connection_id(i, 1 - i), std::move(in_tx));
    router.senders[1 - i] = std::make_shared<HandOver<subsystem::MessageSender>>();
    router.ended[1 - i] = std::make_shared<HandOver<TerminationContext>>();
    korvalen_base::task::spawn_on(
        *hosts[i], ExchangeSessionTask<R>{context_for(i, 1 - i, routers[1 - i].address, std::move(in_rx)), out_tx,
                                          router.handle, {}, router.senders[1 - i], router.ended[1 - i], std::nullopt});
    korvalen_base::task::spawn_on(*hosts[i], TestSocket<R>{std::move(sockets[i]), std::move(out_rx), std::move(routes),
                                                           exchange_intro_key(i), router.counts});
  }
  while (!routers[0].senders[1]->has_value()) {
    auto wait = R::delay(1ms);
    co_await wait;
  }
  co_return co_await measure(st, payload_len, **routers[0].senders[1], *routers[1].events);
}

// One transport's socket polled by a task of its own, which accepts every negotiated session.
struct SocketDriver {
  using Output = korvalen_base::task::Unit;
  std::shared_ptr<Ssu2Socket<R>> socket;
  std::shared_ptr<std::atomic<bool>> stop;
  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    for (;;) {
      if (stop->load()) return Output{};
      auto next = socket->poll_next(cx);
      if (next.is_pending()) return korvalen_base::task::Pending;
      if (!next->has_value()) return Output{};
      if (const auto* up = std::get_if<transport::TransportEvent::ConnectionEstablished>(&(*next)->value)) {
        socket->accept(up->router_id);
      }
    }
  }
};

// The whole path: a handshake between two transports' sockets, then the same measurement.
Async<Outcome> socket_throughput(benchmark::State* st, std::size_t payload_len, std::vector<R::UdpSocket> sockets,
                                 Hosts hosts) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::vector<testing::TestRouter> routers;
  std::vector<subsystem::EventReceiver> events;
  std::vector<std::shared_ptr<Ssu2Socket<R>>> transports;
  for (std::size_t i = 0; i < 2; ++i) {
    routers.push_back(testing::make_router(static_cast<std::uint8_t>(41 + i), *sockets[i].local_address()));
    auto& router = routers.back();
    auto storage = profile::ProfileStorage<R>::create({}, {});
    auto manager = events::EventManager<R>::create(std::nullopt);
    auto context = router_context::RouterContext<R>::create(
        storage, router.info.identity.id(), router.bytes, router.static_key, router.signing_key, 2, manager.handle,
        korvalen_base::metrics::MetricsHandle::for_recorder(std::make_shared<korvalen_base::metrics::Recorder>()));
    auto [ev_tx, ev_rx] = korvalen_base::task::channel<subsystem::InnerSubsystemEvent>(4096);
    events.push_back(std::move(ev_rx));
    subsystem::SubsystemHandle handle;
    handle.add_subsystem(std::move(ev_tx));
    transports.push_back(std::make_shared<Ssu2Socket<R>>(std::move(sockets[i]), router.static_key, router.intro_key,
                                                         handle, context, /*allow_local=*/true));
  }
  transports[0]->connect(routers[1].info);
  for (std::size_t i = 0; i < 2; ++i) korvalen_base::task::spawn_on(*hosts[i], SocketDriver{transports[i], stop});
  std::optional<subsystem::MessageSender> tx;
  while (!tx) {
    auto event = co_await events[0].recv();
    if (!event) co_return Outcome{};
    if (auto* up = std::get_if<subsystem::InnerSubsystemEvent::ConnectionEstablished>(&event->value)) tx = up->tx;
  }
  auto outcome = co_await measure(st, payload_len, *tx, events[1]);
  stop->store(true);
  co_return outcome;
}

template <class Path>
void throughput_against_seal(benchmark::State& state, Path path) {
  const std::size_t message_len = static_cast<std::size_t>(state.range(0));
  const std::size_t payload = message_len - i2np::kShortHeaderLen;
  std::array<std::unique_ptr<korvalen_runtime::runtime::Executor>, 2> executors{
      std::make_unique<korvalen_runtime::runtime::Executor>(1), std::make_unique<korvalen_runtime::runtime::Executor>(1)};
  const korvalen_base::net::SocketAddr loopback(korvalen_base::net::IpAddr::loopback_v4(), 0);
  std::vector<R::UdpSocket> sockets;
  for (auto& executor : executors) {
    auto bound = executor->block_on(R::UdpSocket::bind(loopback));
    if (!bound || !*bound) {
      state.SkipWithError("cannot bind 127.0.0.1");
      return;
    }
    sockets.push_back(std::move(**bound));
  }
  auto outcome = executors[0]->block_on(
      path(&state, payload, std::move(sockets), Hosts{&executors[0]->scheduler(), &executors[1]->scheduler()}));
  for (auto& executor : executors) executor->shutdown();
  if (!outcome || outcome->bytes_per_second == 0) {
    state.SkipWithError("no session");
    return;
  }
  const double seal = seal_bytes_per_second(message_len <= kMaxMessageChunk ? message_len : kMaxMessageChunk);
  const auto bare = korvalen_bench::bare_udp_pipeline(message_len, payload, kMaxMessageChunk, window_messages(payload));
  if (bare.bytes_per_second == 0) {
    state.SkipWithError("no loopback UDP pipeline");
    return;
  }
  state.counters["MB_per_s"] = outcome->bytes_per_second / 1e6;
  state.counters["seal_MB_per_s"] = seal / 1e6;
  state.counters["bare_MB_per_s"] = bare.bytes_per_second / 1e6;
  state.counters["vs_seal"] = outcome->bytes_per_second / seal;
  state.counters["ratio"] = outcome->bytes_per_second / bare.bytes_per_second;
  state.counters["goal_min"] = 0.6;
  state.counters["lost_msgs"] = static_cast<double>(outcome->lost);
  state.counters["bare_lost_msgs"] = static_cast<double>(bare.lost);
  state.SetLabel("loopback session vs bare UDP pipeline");
}

void BM_SessionThroughput(benchmark::State& state) { throughput_against_seal(state, session_throughput); }
BENCHMARK(BM_SessionThroughput)->Arg(1024)->Arg(16 * 1024)->Arg(60 * 1024)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SocketThroughput(benchmark::State& state) { throughput_against_seal(state, socket_throughput); }
BENCHMARK(BM_SocketThroughput)->Arg(1024)->Arg(16 * 1024)->Arg(60 * 1024)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_IdleSessionMemory(benchmark::State& state) {
  for (auto _ : state) {
    korvalen_runtime::runtime::Executor executor(2);
    auto per_session = executor.block_on([]() -> Async<double> {
      constexpr std::size_t kSessions = 1000;
      auto [out_tx, out_rx] = korvalen_base::task::channel<Ssu2Packet>(8192);
      auto [ev_tx, ev_rx] = korvalen_base::task::channel<subsystem::InnerSubsystemEvent>(2 * kSessions);
      subsystem::SubsystemHandle handle;
      handle.add_subsystem(std::move(ev_tx));
      std::vector<korvalen_base::task::Sender<Ssu2Packet>> inboxes;
      std::vector<std::shared_ptr<HandOver<subsystem::MessageSender>>> senders;
      const auto peer = *korvalen_base::net::SocketAddr::parse("127.0.0.1:9");
      const long before = rss_kib();
      for (std::size_t i = 0; i < kSessions; ++i) {
        auto [in_tx, in_rx] = korvalen_base::task::channel<Ssu2Packet>(256);
        inboxes.push_back(std::move(in_tx));
        senders.push_back(std::make_shared<HandOver<subsystem::MessageSender>>());
        R::spawn(ExchangeSessionTask<R>{context_for(0, 1, peer, std::move(in_rx)), out_tx, handle, {}, senders.back(),
                                        std::make_shared<HandOver<TerminationContext>>(), std::nullopt});
      }
      std::size_t established = 0;
      while (established < kSessions) {
        auto event = co_await ev_rx.recv();
        if (!event) break;
        if (std::holds_alternative<subsystem::InnerSubsystemEvent::ConnectionEstablished>(event->value)) ++established;
      }
      const long after = rss_kib();
      co_return static_cast<double>(after - before) / static_cast<double>(kSessions);
    }());
    executor.shutdown();
    state.counters["KiB_per_session"] = per_session ? *per_session : -1;
  }
}

}  // namespace

BENCHMARK_MAIN();
