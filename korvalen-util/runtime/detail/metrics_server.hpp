#pragma once
// Internal to the runtime: the HTTP side of the metrics exporter. A task accepts connections on
// the exporter's listener and answers each request with the recorder's Prometheus text, then
// closes. Requests are bounded in size, time and number so that no client can hold resources.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "korvalen-util/metrics/recorder.hpp"
#include "korvalen-util/runtime/tcp_listener.hpp"
#include "korvalen-util/runtime/timer.hpp"
#include "korvalen-util/task/task.hpp"

namespace korvalen_util::runtime::detail {

class MetricsServer {
 public:
  using Output = task::Unit;

  static constexpr std::size_t kMaxConnections = 32;
  static constexpr std::size_t kMaxRequestHead = 8192;
  static constexpr std::chrono::seconds kRequestDeadline{10};
  static constexpr std::chrono::milliseconds kAcceptRetry{100};

  MetricsServer(TcpListener listener, std::shared_ptr<metrics::Recorder> recorder)
      : listener_(std::move(listener)), recorder_(std::move(recorder)) {}

  task::Poll<task::Unit> poll(task::Context& cx);

 private:
  TcpListener listener_;
  std::shared_ptr<metrics::Recorder> recorder_;
  task::JoinSet<task::Unit> connections_;
  std::optional<Timer> retry_;
};

}  // namespace korvalen_util::runtime::detail
