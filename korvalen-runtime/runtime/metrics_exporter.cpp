// AsyncRuntime::register_metrics: installs the process-wide recorder and starts its exporter.
#include <cassert>
#include <memory>
#include <variant>

#include "korvalen-base/log/log.hpp"
#include "korvalen-base/metrics/metrics_handle.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"
#include "korvalen-runtime/runtime/detail/metrics_server.hpp"

namespace korvalen_runtime::runtime {

namespace {
constexpr const char* kTarget = "korvalen::runtime";

// Whatever is neither a counter nor a gauge is reported as a histogram, so a new alternative in
// the variant needs its own test here.
korvalen_base::metrics::MetricKind kind_of(const korvalen_base::metrics::MetricType& type) {
  if (std::holds_alternative<korvalen_base::metrics::MetricType::Counter>(type.value())) return korvalen_base::metrics::MetricKind::Counter;
  if (std::holds_alternative<korvalen_base::metrics::MetricType::Gauge>(type.value())) return korvalen_base::metrics::MetricKind::Gauge;
  return korvalen_base::metrics::MetricKind::Histogram;
}
}  // namespace

// Each path returns a default handle, success included, so callers cannot tell from it whether
// metrics are running. The socket is bound before the recorder is installed, so a failed bind does
// not leave behind a recorder that no server exports.
AsyncRuntime::MetricsHandle AsyncRuntime::register_metrics(std::vector<korvalen_base::metrics::MetricType> metric_types,
                                                           std::optional<std::uint16_t> port,
                                                           std::optional<korvalen_base::net::IpAddr> host) {
  if (metric_types.empty()) {
    KLOG_INFO(kTarget, "disabling metrics server");
    return MetricsHandle();
  }
  // A second recorder cannot be installed.
  assert(korvalen_base::metrics::installed_recorder() == nullptr && "to succeed");
  // Returns here with a recorder present only when assertions are compiled out.
  if (korvalen_base::metrics::installed_recorder() != nullptr) return MetricsHandle();

  auto recorder = std::make_shared<korvalen_base::metrics::Recorder>();
  for (const auto& type : metric_types) {
    if (const auto* histogram = std::get_if<korvalen_base::metrics::MetricType::Histogram>(&type.value())) {
      assert(!histogram->buckets.empty() && "to succeed");
      // Done before installation, so the recorder already has its bucket limits when the rest of
      // the process can first reach it.
      if (!histogram->buckets.empty()) recorder->set_buckets(histogram->name, histogram->buckets);
    }
  }

  // The router's statistics are not for everyone: loopback unless a host is configured.
  const korvalen_base::net::SocketAddr address(host.value_or(korvalen_base::net::IpAddr::loopback_v4()), port.value_or(kDefaultMetricsPort));
  auto listener = TcpListener::try_bind(address);
  if (!listener) {
    KLOG_WARN(kTarget, "failed to start prometheus server, metrics disabled", KV("address", address),
              KV("error", listener.error()));
    return MetricsHandle();
  }
  // With port 0 the system picks the port, and only the bound address shows which; the requested
  // address is used if the query fails.
  const korvalen_base::net::SocketAddr bound = listener->local_address().value_or(address);
  KLOG_INFO(kTarget, "starting prometheus server", KV("address", bound));

  // Installation can still be refused, and the listener is then dropped unused as the function
  // returns.
  if (!korvalen_base::metrics::install_recorder(recorder)) return MetricsHandle();
  for (const auto& type : metric_types) recorder->describe(kind_of(type), type.name(), type.description());
  spawn(detail::MetricsServer(std::move(listener).value(), std::move(recorder)));
  return MetricsHandle();
}

}  // namespace korvalen_runtime::runtime
