#pragma once
// SimRuntime: the Runtime interface over a deterministic simulation (korvalen-runtime/sim/
// simulation.hpp). Every function acts on the simulation running on the calling thread and on
// the host of the task being polled; tasks spawned from a task run on its host.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "korvalen-base/metrics/metric_type.hpp"
#include "korvalen-base/metrics/metrics_handle.hpp"
#include "korvalen-runtime/sim/host.hpp"
#include "korvalen-runtime/sim/instant.hpp"
#include "korvalen-runtime/sim/io_result.hpp"
#include "korvalen-runtime/sim/tcp.hpp"
#include "korvalen-runtime/sim/timer.hpp"
#include "korvalen-runtime/sim/udp.hpp"
#include "korvalen-runtime/sim/world.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/runtime.hpp"
#include "korvalen-base/task/task.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_runtime::sim {

struct SimRuntime {
  template <class T>
  using IoResult = sim::IoResult<T>;
  using TcpStream = SimTcpStream;
  using TcpListener = SimTcpListener;
  using UdpSocket = SimUdpSocket;
  using Instant = SimInstant;
  using Timer = SimTimer;
  using Delay = SimTimer;
  template <class T>
  using JoinSet = korvalen_base::task::JoinSet<T>;
  using MetricsHandle = korvalen_base::metrics::MetricsHandle;

  static Instant now();
  // The virtual wall clock: the simulation's start time plus the virtual time since.
  static korvalen_base::task::Duration time_since_epoch();
  static Timer timer(korvalen_base::task::Duration duration);
  static Delay delay(korvalen_base::task::Duration duration);

  // Detached task on the current host. Outside a simulation the future is dropped unpolled.
  template <korvalen_base::task::Future F>
  static void spawn(F future) {
    World* world = World::current();
    if (world == nullptr) return;
    Host* host = world->current_host();
    world->spawn_on(host != nullptr ? host->scheduler() : world->root_scheduler(), std::move(future));
  }

  // Describes the metrics in the current host's recorder (no exporter, nothing listens) and
  // returns a handle that updates it.
  static MetricsHandle register_metrics(std::vector<korvalen_base::metrics::MetricType> metrics, std::optional<std::uint16_t> port,
                                        std::optional<korvalen_base::net::IpAddr> host = {});

  static std::optional<std::vector<std::uint8_t>> gzip_compress(std::span<const std::uint8_t> bytes);
  static std::optional<std::vector<std::uint8_t>> gzip_decompress(std::span<const std::uint8_t> bytes,
                                                                  std::size_t max_output);

  // Drawn from the simulation's seeded generator.
  static std::uint64_t random_u64();
  static void fill_random(std::span<std::uint8_t> out);
};

static_assert(korvalen_base::task::Runtime<SimRuntime>);

}  // namespace korvalen_runtime::sim
