// AsyncRuntime::register_metrics: installs the process-wide recorder and starts its exporter.
#include <cassert>
#include <memory>
#include <variant>

#include "korvalen-util/log/log.hpp"
#include "korvalen-util/metrics/metrics_handle.hpp"
#include "korvalen-util/runtime/async_runtime.hpp"
#include "korvalen-util/runtime/detail/metrics_server.hpp"

namespace korvalen_util::runtime {

namespace {
constexpr const char* kTarget = "korvalen::runtime";

// Whatever is neither a counter nor a gauge counts as a histogram.
metrics::MetricKind kind_of(const metrics::MetricType& type) {
  if (std::holds_alternative<metrics::MetricType::Counter>(type.value())) return metrics::MetricKind::Counter;
  if (std::holds_alternative<metrics::MetricType::Gauge>(type.value())) return metrics::MetricKind::Gauge;
  return metrics::MetricKind::Histogram;
}
}  // namespace

// The order limits what a failure leaves behind: the port is bound before the recorder is
// installed, so a bind error leaves no process-wide recorder, and metrics are described only after
// installation succeeds.
AsyncRuntime::MetricsHandle AsyncRuntime::register_metrics(std::vector<metrics::MetricType> metric_types,
                                                           std::optional<std::uint16_t> port,
                                                           std::optional<net::IpAddr> host) {
  if (metric_types.empty()) {
    KLOG_INFO(kTarget, "disabling metrics server");
    return MetricsHandle();
  }
  // A second recorder cannot be installed.
  assert(metrics::installed_recorder() == nullptr && "to succeed");
  // With NDEBUG the assert vanishes, and this check keeps the first recorder in place.
  if (metrics::installed_recorder() != nullptr) return MetricsHandle();

  auto recorder = std::make_shared<metrics::Recorder>();
  for (const auto& type : metric_types) {
    if (const auto* histogram = std::get_if<metrics::MetricType::Histogram>(&type.value())) {
      assert(!histogram->buckets.empty() && "to succeed");
      // When asserts are compiled out, a histogram with no buckets simply skips set_buckets.
      if (!histogram->buckets.empty()) recorder->set_buckets(histogram->name, histogram->buckets);
    }
  }

  // The router's statistics are not for everyone: loopback unless a host is configured.
  const net::SocketAddr address(host.value_or(net::IpAddr::loopback_v4()), port.value_or(kDefaultMetricsPort));
  auto listener = TcpListener::try_bind(address);
  if (!listener) {
    KLOG_WARN(kTarget, "failed to start prometheus server, metrics disabled", KV("address", address),
              KV("error", listener.error()));
    return MetricsHandle();
  }
  // Asks the socket, since a configured port of 0 makes the system pick one; the requested address
  // is the fallback.
  const net::SocketAddr bound = listener->local_address().value_or(address);
  KLOG_INFO(kTarget, "starting prometheus server", KV("address", bound));

  // Installation can still be refused after the earlier check; the bound listener is then dropped
  // on return and no server starts.
  if (!metrics::install_recorder(recorder)) return MetricsHandle();
  for (const auto& type : metric_types) recorder->describe(kind_of(type), type.name(), type.description());
  // The recorder pointer is moved last, after the describe loop has used it; the detached task
  // then owns the listener.
  spawn(detail::MetricsServer(std::move(listener).value(), std::move(recorder)));
  return MetricsHandle();
}

}  // namespace korvalen_util::runtime
