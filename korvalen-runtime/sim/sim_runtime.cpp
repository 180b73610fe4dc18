/*
 * Answers runtime calls from the simulation current on the calling thread. World::current() gives
 * the world, and its current host picks the clock offset, the random generator and the metrics
 * recorder; code on no host uses the world's own generator and recorder. With no world, the clocks
 * read zero, random values are zero and the metrics handle is a default one. The gzip calls do not
 * consult the world and are passed straight on.
 */
#include "korvalen-runtime/sim/sim_runtime.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "korvalen-base/log/log.hpp"

#include "korvalen-runtime/runtime/gzip.hpp"
namespace korvalen_runtime::sim {

SimInstant SimRuntime::now() {
  const World* world = World::current();
  return SimInstant(world != nullptr ? world->now_ns() : 0);
}

korvalen_base::task::Duration SimRuntime::time_since_epoch() {
  const World* world = World::current();
  if (world == nullptr) return korvalen_base::task::Duration(0);
  const Host* host = world->current_host();
  // The offset affects only this wall clock; now() reads the same on every host. With a start of
  // 1000 s, 5 s of virtual time and an offset of -2 s, the result is 1003 s.
  const korvalen_base::task::Duration offset = host != nullptr ? host->clock_offset() : korvalen_base::task::Duration(0);
  return korvalen_base::task::Duration(world->wall_start_ns() + world->now_ns()) + offset;
}

namespace {
// The pointer is borrowed from the host or the world. A task on a host draws from that host's
// generator, so its draws leave the program's own sequence alone.
Rng* current_rng() {
  World* world = World::current();
  if (world == nullptr) return nullptr;
  Host* host = world->current_host();
  return host != nullptr ? &host->rng() : &world->program_rng();
}
}  // namespace

SimRuntime::Timer SimRuntime::timer(korvalen_base::task::Duration duration) {
  World* world = World::current();
  // Without a world there is no clock to reckon from, so the deadline is just 0.
  return SimTimer(world, world != nullptr ? world->deadline_after(duration) : 0);
}

SimRuntime::Delay SimRuntime::delay(korvalen_base::task::Duration duration) { return timer(duration); }

SimRuntime::MetricsHandle SimRuntime::register_metrics(std::vector<korvalen_base::metrics::MetricType> list,
                                                       std::optional<std::uint16_t>, std::optional<korvalen_base::net::IpAddr>) {
  World* world = World::current();
  if (world == nullptr) return MetricsHandle();
  // An empty list changes only the log; the handle returned below is still tied to the recorder.
  if (list.empty()) KLOG_INFO("korvalen::runtime", "disabling metrics server");
  Host* host = world->current_host();
  auto recorder = host != nullptr ? host->metrics_recorder() : world->root_metrics();
  for (const auto& metric : list) {
    std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, korvalen_base::metrics::MetricType::Counter>) {
            recorder->describe(korvalen_base::metrics::MetricKind::Counter, m.name, m.description);
          } else if constexpr (std::is_same_v<M, korvalen_base::metrics::MetricType::Gauge>) {
            recorder->describe(korvalen_base::metrics::MetricKind::Gauge, m.name, m.description);
          } else {
            // Whatever is neither a counter nor a gauge lands here, so a new metric type without
            // `buckets` fails to compile until it gets its own branch.
            recorder->set_buckets(m.name, m.buckets);
            recorder->describe(korvalen_base::metrics::MetricKind::Histogram, m.name, m.description);
          }
        },
        metric.value());
  }
  return MetricsHandle::for_recorder(std::move(recorder));
}

std::optional<std::vector<std::uint8_t>> SimRuntime::gzip_compress(std::span<const std::uint8_t> bytes) {
  return runtime::gzip_compress(bytes);
}

std::optional<std::vector<std::uint8_t>> SimRuntime::gzip_decompress(std::span<const std::uint8_t> bytes,
                                                                     std::size_t max_output) {
  return runtime::gzip_decompress(bytes, max_output);
}

std::uint64_t SimRuntime::random_u64() {
  Rng* rng = current_rng();
  return rng != nullptr ? rng->next_u64() : 0;
}

void SimRuntime::fill_random(std::span<std::uint8_t> out) {
  if (Rng* rng = current_rng()) {
    rng->fill(out);
  } else {
    // The whole buffer is overwritten even without a generator, so the caller never reads its old
    // contents.
    std::fill(out.begin(), out.end(), std::uint8_t{0});
  }
}

}  // namespace korvalen_runtime::sim
