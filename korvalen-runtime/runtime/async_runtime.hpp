#pragma once
// AsyncRuntime: the production implementation of the Runtime interface, on the process's
// Executor (a multi-threaded io_context). It has no state of its own: every function acts on the
// executor of the calling worker thread (or the process's executor) and on the process-wide
// metrics recorder. Asio stays inside the .cpp files.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "korvalen-base/metrics/metric_type.hpp"
#include "korvalen-base/metrics/metrics_handle.hpp"
#include "korvalen-runtime/runtime/instant.hpp"
#include "korvalen-runtime/runtime/io_result.hpp"
#include "korvalen-runtime/runtime/tcp_listener.hpp"
#include "korvalen-runtime/runtime/tcp_stream.hpp"
#include "korvalen-runtime/runtime/timer.hpp"
#include "korvalen-runtime/runtime/udp_socket.hpp"
#include "korvalen-base/task/net.hpp"
#include "korvalen-base/task/runtime.hpp"
#include "korvalen-base/task/task.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_runtime::runtime {

struct AsyncRuntime {
  template <class T>
  using IoResult = runtime::IoResult<T>;
  using TcpStream = runtime::TcpStream;
  using TcpListener = runtime::TcpListener;
  using UdpSocket = runtime::UdpSocket;
  using Instant = runtime::Instant;
  using Timer = runtime::Timer;
  template <class T>
  using JoinSet = korvalen_base::task::JoinSet<T>;
  using MetricsHandle = korvalen_base::metrics::MetricsHandle;

  // Port the metrics exporter listens on when none is configured.
  static constexpr std::uint16_t kDefaultMetricsPort = 12842;

  // A detached task on the current executor; its output is discarded.
  template <korvalen_base::task::Future F>
  static void spawn(F future) {
    korvalen_base::task::spawn_on(scheduler(), std::move(future));
  }
  // The current executor's scheduler.
  static korvalen_base::task::Scheduler& scheduler();
  // Runs `job` on the executor's pool for blocking work (file writes) and returns at once.
  static void spawn_blocking(std::function<void()> job);

  static Instant now() noexcept { return Instant::now(); }
  // Wall-clock time since the UNIX epoch; zero for a clock set before 1970.
  static korvalen_base::task::Duration time_since_epoch() noexcept;
  static Timer timer(korvalen_base::task::Duration duration) { return Timer(duration); }
  // Awaited in place; completes once the duration has passed.
  static Timer delay(korvalen_base::task::Duration duration) { return Timer(duration); }

  // Empty list: no exporter ("disabling metrics server"). Otherwise installs the process-wide
  // recorder and serves it in the Prometheus text format over HTTP on host:port, where the host
  // defaults to 127.0.0.1 and the port to 12842. A port that cannot be bound is logged at WARN
  // and metrics stay off.
  static MetricsHandle register_metrics(std::vector<korvalen_base::metrics::MetricType> metrics, std::optional<std::uint16_t> port,
                                        std::optional<korvalen_base::net::IpAddr> host = {});

  static std::optional<std::vector<std::uint8_t>> gzip_compress(std::span<const std::uint8_t> bytes);
  static std::optional<std::vector<std::uint8_t>> gzip_decompress(std::span<const std::uint8_t> bytes,
                                                                  std::size_t max_output);

  // The operating system's secure random source.
  static std::uint64_t random_u64();
  static void fill_random(std::span<std::uint8_t> out);
};

static_assert(korvalen_base::task::Runtime<AsyncRuntime>);

}  // namespace korvalen_runtime::runtime
