// What the port mapper adds to its work:
// - one NAT-PMP exchange (request and answer over loopback UDP, a responder thread answering as a
//   gateway) through with_timeout, against the same exchange awaited bare; goal at most 1.3;
// - draining 64 external addresses through PortMapper::poll_address, against draining the bare
//   channel; goal at most 1.5.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "korvalen-base/task/async.hpp"
#include "korvalen-base/task/channel.hpp"
#include "korvalen-cli/port_mapper/nat_pmp/client.hpp"
#include "korvalen-cli/port_mapper/port_mapper.hpp"
#include "korvalen-cli/port_mapper/with_timeout.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"
#include "korvalen-runtime/runtime/executor.hpp"

namespace {

namespace task = korvalen_base::task;
using Clock = std::chrono::steady_clock;
using R = korvalen_runtime::runtime::AsyncRuntime;
using Client = korvalen_cli::port_mapper::nat_pmp::NatPmpClient<R>;

// Exchanges per call of exchanges(); each benchmark iteration makes this many bare and as many
// bounded.
constexpr int kExchanges = 2000;

// Supplies the log target that with_timeout takes as a type parameter.
struct Quiet {
  static constexpr std::string_view kLogTarget = "bench";
};

// Answers every external-address request on 127.0.0.1 as a gateway would.
class Responder {
 public:
  Responder() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one and getsockname reads it back for
    // port().
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, once fd_ and port_ are set, because the thread uses the socket at once.
    thread_ = std::thread([this] {
      std::uint8_t buffer[64];
      // The same bytes go back whatever the request holds, so the responder's work is equal for
      // both kinds of exchange.
      const std::uint8_t answer[12] = {0, 128, 0, 0, 0, 0, 0, 1, 127, 77, 0, 1};
      while (true) {
        sockaddr_in peer{};
        socklen_t peer_length = sizeof peer;
        const auto n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &peer_length);
        if (n <= 0 || stop_.load()) return;
        ::sendto(fd_, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&peer), peer_length);
      }
    });
  }
  ~Responder() {
    // Set before the shutdown, so that a thread woken from recvfrom finds the flag and returns.
    stop_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
    // The thread reads fd_ until it returns; closing first could let the descriptor number be
    // reused under it.
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sends one request at a time, each after the previous answer, and returns the time for all of
// them. Opening the client comes before the clock starts and is not in the result.
task::Async<std::chrono::nanoseconds> exchanges(std::uint16_t port, bool bounded) {
  korvalen_cli::config::NatPmpGateway gateway{{{127, 0, 0, 1}}, port};
  auto opening = Client::open(gateway);
  auto opened = co_await opening;
  auto client = std::move(opened).value();
  const std::vector<std::uint8_t> request{0, 0};
  const auto start = Clock::now();
  for (int i = 0; i < kExchanges; ++i) {
    if (bounded) {
      // The lambda holds client and request by reference; both live in this coroutine's frame and
      // outlast the exchange, which is awaited before the loop goes on.
      auto exchange = korvalen_cli::port_mapper::with_timeout<R, Quiet>([&] { return client.exchange(request); });
      auto answer = co_await exchange;
      benchmark::DoNotOptimize(answer);
    } else {
      auto exchange = client.exchange(request);
      auto answer = co_await exchange;
      benchmark::DoNotOptimize(answer);
    }
  }
  co_return Clock::now() - start;
}

void BM_ExchangeThroughWithTimeout(benchmark::State& state) {
  // Declared before the executor, so it is destroyed after it.
  Responder responder;
  korvalen_runtime::runtime::Executor executor(1);
  std::chrono::nanoseconds ours{0}, baseline{0};
  for (auto _ : state) {
    // Both kinds run in every iteration on the same executor and responder, so a change in machine
    // load reaches both totals.
    baseline += *executor.block_on(exchanges(responder.port(), false));
    ours += *executor.block_on(exchanges(responder.port(), true));
  }
  const double n = static_cast<double>(state.iterations()) * kExchanges;
  state.counters["ns_per_op"] = static_cast<double>(ours.count()) / n;
  state.counters["ns_per_op_baseline"] = static_cast<double>(baseline.count()) / n;
  // Our time over the bare time, so lower is better: 13 us against 10 us gives 1.3, the limit.
  state.counters["ratio"] = static_cast<double>(ours.count()) / static_cast<double>(baseline.count());
  state.counters["goal_max"] = 1.3;
  state.SetLabel("NAT-PMP exchange through with_timeout vs the same exchange bare");
}
BENCHMARK(BM_ExchangeThroughWithTimeout)->Unit(benchmark::kMillisecond)->UseRealTime();

// Rounds of 64 addresses: 128,000 per side in each iteration.
constexpr int kRounds = 2000;

korvalen_base::net::IpAddr address(int i) { return korvalen_base::net::IpAddr::v4(127, 77, 0, static_cast<std::uint8_t>(i)); }

void BM_DrainAddresses(benchmark::State& state) {
  // The polls run outside any task, so there is nothing to wake.
  task::Context cx(task::Waker::noop());
  std::chrono::nanoseconds ours{0}, baseline{0};
  for (auto _ : state) {
    {
      auto [tx, rx] = task::channel<korvalen_base::net::IpAddr>(korvalen_cli::port_mapper::kAddressSlots);
      const auto start = Clock::now();
      for (int round = 0; round < kRounds; ++round) {
        // The result of try_send is dropped, so a full round needs a channel with at least 64
        // slots; each round empties it before the next one fills it.
        for (int i = 0; i < 64; ++i) (void)tx.try_send(address(i));
        for (int i = 0; i < 64; ++i) {
          auto next = rx.poll_recv(cx);
          benchmark::DoNotOptimize(next);
        }
      }
      baseline += Clock::now() - start;
    }
    {
      // Empty until the launcher below fills it, so start must have called that launcher before
      // the loop sends.
      korvalen_cli::port_mapper::AddressSender tx;
      korvalen_cli::port_mapper::MapperLaunchers launchers;
      // Stands in for a real mapper: it keeps only the sending end and lets the rest of the
      // handover go, so no gateway is contacted.
      launchers.nat_pmp = [&](korvalen_cli::port_mapper::MapperHandover h) { tx = std::move(h.address_tx); };
      auto mapper = korvalen_cli::port_mapper::PortMapper::start(
          korvalen_cli::config::PortForwardingConfig{true, false, "bench"}, 1, 2, launchers);
      // Starting the mapper is left out of the time, as making the channel is above.
      const auto start = Clock::now();
      for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < 64; ++i) (void)tx.try_send(address(i));
        for (int i = 0; i < 64; ++i) {
          // The one call that differs from the baseline loop, so the ratio shows what poll_address
          // adds to a send and receive.
          auto next = mapper.poll_address(cx);
          benchmark::DoNotOptimize(next);
        }
      }
      ours += Clock::now() - start;
    }
  }
  // One operation is one address sent and polled: 3 iterations make 384,000.
  const double n = static_cast<double>(state.iterations()) * kRounds * 64;
  state.counters["ns_per_op"] = static_cast<double>(ours.count()) / n;
  state.counters["ns_per_op_baseline"] = static_cast<double>(baseline.count()) / n;
  state.counters["ratio"] = static_cast<double>(ours.count()) / static_cast<double>(baseline.count());
  state.counters["goal_max"] = 1.5;
  state.SetLabel("64 addresses through PortMapper::poll_address vs the bare channel");
}
BENCHMARK(BM_DrainAddresses)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
