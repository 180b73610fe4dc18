#pragma once
// SimRuntime: the Runtime interface over a deterministic simulation (korvalen-util/sim/
// simulation.hpp). Every function acts on the simulation running on the calling thread and on
// the host of the task being polled; tasks spawned from a task run on its host.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "korvalen-util/metrics/metric_type.hpp"
#include "korvalen-util/metrics/metrics_handle.hpp"
#include "korvalen-util/sim/host.hpp"
#include "korvalen-util/sim/instant.hpp"
#include "korvalen-util/sim/io_result.hpp"
#include "korvalen-util/sim/tcp.hpp"
#include "korvalen-util/sim/timer.hpp"
#include "korvalen-util/sim/udp.hpp"
#include "korvalen-util/sim/world.hpp"
#include "korvalen-util/task/future.hpp"
#include "korvalen-util/task/runtime.hpp"
#include "korvalen-util/task/task.hpp"
#include "korvalen-util/task/time.hpp"

namespace korvalen_util::sim {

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
  using JoinSet = task::JoinSet<T>;
  using MetricsHandle = metrics::MetricsHandle;

  static Instant now();
  // The virtual wall clock: the simulation's start time plus the virtual time since.
  static task::Duration time_since_epoch();
  static Timer timer(task::Duration duration);
  static Delay delay(task::Duration duration);

  // Detached task on the current host. Outside a simulation the future is dropped unpolled.
  template <task::Future F>
  static void spawn(F future) {
    World* world = World::current();
    if (world == nullptr) return;
    Host* host = world->current_host();
    world->spawn_on(host != nullptr ? host->scheduler() : world->root_scheduler(), std::move(future));
  }

  // Describes the metrics in the current host's recorder (no exporter, nothing listens) and
  // returns a handle that updates it.
  static MetricsHandle register_metrics(std::vector<metrics::MetricType> metrics, std::optional<std::uint16_t> port,
                                        std::optional<net::IpAddr> host = {});

  static std::optional<std::vector<std::uint8_t>> gzip_compress(std::span<const std::uint8_t> bytes);
  static std::optional<std::vector<std::uint8_t>> gzip_decompress(std::span<const std::uint8_t> bytes,
                                                                  std::size_t max_output);

  // Drawn from the simulation's seeded generator.
  static std::uint64_t random_u64();
  static void fill_random(std::span<std::uint8_t> out);
};

static_assert(task::Runtime<SimRuntime>);

}  // namespace korvalen_util::sim
