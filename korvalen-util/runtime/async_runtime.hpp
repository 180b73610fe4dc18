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

#include "korvalen-util/metrics/metric_type.hpp"
#include "korvalen-util/metrics/metrics_handle.hpp"
#include "korvalen-util/runtime/instant.hpp"
#include "korvalen-util/runtime/io_result.hpp"
#include "korvalen-util/runtime/tcp_listener.hpp"
#include "korvalen-util/runtime/tcp_stream.hpp"
#include "korvalen-util/runtime/timer.hpp"
#include "korvalen-util/runtime/udp_socket.hpp"
#include "korvalen-util/task/net.hpp"
#include "korvalen-util/task/runtime.hpp"
#include "korvalen-util/task/task.hpp"
#include "korvalen-util/task/time.hpp"

namespace korvalen_util::runtime {

struct AsyncRuntime {
  template <class T>
  using IoResult = runtime::IoResult<T>;
  using TcpStream = runtime::TcpStream;
  using TcpListener = runtime::TcpListener;
  using UdpSocket = runtime::UdpSocket;
  using Instant = runtime::Instant;
  using Timer = runtime::Timer;
  template <class T>
  using JoinSet = task::JoinSet<T>;
  using MetricsHandle = metrics::MetricsHandle;

  // Port the metrics exporter listens on when none is configured.
  static constexpr std::uint16_t kDefaultMetricsPort = 12842;

  // A detached task on the current executor; its output is discarded.
  template <task::Future F>
  static void spawn(F future) {
    task::spawn_on(scheduler(), std::move(future));
  }
  // The current executor's scheduler.
  static task::Scheduler& scheduler();
  // Runs `job` on the executor's pool for blocking work (file writes) and returns at once.
  static void spawn_blocking(std::function<void()> job);

  static Instant now() noexcept { return Instant::now(); }
  // Wall-clock time since the UNIX epoch; zero for a clock set before 1970.
  static task::Duration time_since_epoch() noexcept;
  static Timer timer(task::Duration duration) { return Timer(duration); }
  // Awaited in place; completes once the duration has passed.
  static Timer delay(task::Duration duration) { return Timer(duration); }

  // Empty list: no exporter ("disabling metrics server"). Otherwise installs the process-wide
  // recorder and serves it in the Prometheus text format over HTTP on host:port, where the host
  // defaults to 127.0.0.1 and the port to 12842. A port that cannot be bound is logged at WARN
  // and metrics stay off.
  static MetricsHandle register_metrics(std::vector<metrics::MetricType> metrics, std::optional<std::uint16_t> port,
                                        std::optional<net::IpAddr> host = {});

  static std::optional<std::vector<std::uint8_t>> gzip_compress(std::span<const std::uint8_t> bytes);
  static std::optional<std::vector<std::uint8_t>> gzip_decompress(std::span<const std::uint8_t> bytes,
                                                                  std::size_t max_output);

  // The operating system's secure random source.
  static std::uint64_t random_u64();
  static void fill_random(std::span<std::uint8_t> out);
};

static_assert(task::Runtime<AsyncRuntime>);

}  // namespace korvalen_util::runtime
