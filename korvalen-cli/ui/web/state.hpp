#pragma once
// RouterUiState: what the console knows of the router, filled from the router's status events
// by the console and read by every WebSocket session for its pushes. One mutex, held only for
// the reads or writes of one event, one push or one shutdown offer, never across a wait.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "korvalen-base/task/channel.hpp"
#include "korvalen-core/events/event.hpp"

namespace korvalen_cli::ui::web {

// Each destination list keeps its latest entries only: a client that reconnects every minute
// would otherwise grow the state and every push for as long as the router runs.
inline constexpr std::size_t kMaxListedDestinations = 1024;

class RouterUiState {
 public:
  using Clock = std::chrono::steady_clock;

  RouterUiState(Clock::time_point started, std::chrono::seconds refresh_interval,
                korvalen_base::task::Sender<korvalen_base::task::Unit> shutdown_tx)
      : started_(started), refresh_interval_(refresh_interval), shutdown_tx_(std::move(shutdown_tx)) {}

  // Counters replaced, destinations appended in order, the shutdown start noted once.
  void apply(korvalen_core::events::RouterEvent&& event, Clock::time_point now);

  // The status message: one compact JSON object, its nine keys in byte order.
  std::string status_message(Clock::time_point now) const;

  // Offers one request to the front end without waiting; a taken slot or a closed channel
  // drops it. True when it was queued.
  bool offer_graceful_shutdown();

  std::chrono::seconds refresh_interval() const noexcept { return refresh_interval_; }
  std::size_t num_client_destinations() const;
  std::size_t num_server_destinations() const;

 private:
  mutable std::mutex mutex_;
  const Clock::time_point started_;
  std::optional<Clock::time_point> shutdown_started_;
  const std::chrono::seconds refresh_interval_;
  std::uint64_t bandwidth_ = 0;
  std::uint64_t num_routers_ = 0;
  std::uint64_t num_transit_tunnels_ = 0;
  std::uint64_t tunnel_builds_failed_ = 0;
  std::uint64_t tunnel_builds_succeeded_ = 0;
  std::uint64_t transit_bandwidth_ = 0;
  std::deque<std::string> client_destinations_;
  std::deque<std::pair<std::string, std::string>> server_destinations_;
  korvalen_base::task::Sender<korvalen_base::task::Unit> shutdown_tx_;
};

}  // namespace korvalen_cli::ui::web
