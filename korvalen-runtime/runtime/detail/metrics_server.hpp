#pragma once
// Internal to the runtime: the HTTP side of the metrics exporter. A task accepts connections on
// the exporter's listener and answers each request with the recorder's Prometheus text, then
// closes. Requests are bounded in size, time and number so that no client can hold resources.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "korvalen-base/metrics/recorder.hpp"
#include "korvalen-runtime/runtime/tcp_listener.hpp"
#include "korvalen-runtime/runtime/timer.hpp"
#include "korvalen-base/task/task.hpp"

namespace korvalen_runtime::runtime::detail {

class MetricsServer {
 public:
  using Output = korvalen_base::task::Unit;

  static constexpr std::size_t kMaxConnections = 32;
  static constexpr std::size_t kMaxRequestHead = 8192;
  static constexpr std::chrono::seconds kRequestDeadline{10};
  static constexpr std::chrono::milliseconds kAcceptRetry{100};

  MetricsServer(TcpListener listener, std::shared_ptr<korvalen_base::metrics::Recorder> recorder)
      : listener_(std::move(listener)), recorder_(std::move(recorder)) {}

  korvalen_base::task::Poll<korvalen_base::task::Unit> poll(korvalen_base::task::Context& cx);

 private:
  TcpListener listener_;
  std::shared_ptr<korvalen_base::metrics::Recorder> recorder_;
  korvalen_base::task::JoinSet<korvalen_base::task::Unit> connections_;
  std::optional<Timer> retry_;
};

}  // namespace korvalen_runtime::runtime::detail
