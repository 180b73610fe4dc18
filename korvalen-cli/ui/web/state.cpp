/*
 * Folds router events into counters and two bounded destination lists, and renders them as the
 * JSON text that sessions push. apply writes the state and status_message reads it under the same
 * mutex, so a message reflects whole events and not half of one. Both take the current time from
 * the caller, so uptime and the shutdown countdown follow from the arguments and the stored start
 * times alone.
 */
#include "korvalen-cli/ui/web/state.hpp"

#include <fmt/format.h>

#include "korvalen-cli/ui/web/format.hpp"
#include "korvalen-cli/ui/web/json_text.hpp"

namespace korvalen_cli::ui::web {
namespace {

template <class List, class Item>
void append_bounded(List& list, Item&& item) {
  // At most one entry has to go per call: with 1024 listed, the push makes 1025 and the oldest
  // leaves.
  list.push_back(std::forward<Item>(item));
  if (list.size() > kMaxListedDestinations) list.pop_front();
}

}  // namespace

void RouterUiState::apply(korvalen_core::events::RouterEvent&& event, Clock::time_point now) {
  using korvalen_core::events::RouterEvent;
  std::lock_guard lock(mutex_);
  if (auto* status = std::get_if<RouterEvent::Status>(&event.value)) {
    bandwidth_ = status->bandwidth;
    num_routers_ = status->num_routers;
    num_transit_tunnels_ = status->num_transit_tunnels;
    tunnel_builds_failed_ = status->num_tunnel_build_failures;
    tunnel_builds_succeeded_ = status->num_tunnels_built;
    transit_bandwidth_ = status->transit_bandwidth;
    for (auto& name : status->client_destinations) append_bounded(client_destinations_, std::move(name));
    for (auto& pair : status->server_destinations) append_bounded(server_destinations_, std::move(pair));
  } else if (event.is<RouterEvent::GracefulShutdown>()) {
    // Only the first event sets the time; a repeated one would otherwise restart the countdown.
    if (!shutdown_started_) shutdown_started_ = now;
  }
}

std::string RouterUiState::status_message(Clock::time_point now) const {
  std::string out;
  std::lock_guard lock(mutex_);
  // Worked out once, so both rates and the uptime text in one message agree.
  const std::uint64_t up = uptime_seconds(now - started_);
  std::size_t names = 0;
  // The 3 is two quotes and a comma; the 8 below is two brackets, four quotes and two commas.
  // Escapes can take more, and then the string just grows.
  for (const auto& name : client_destinations_) names += name.size() + 3;
  for (const auto& [name, address] : server_destinations_) names += name.size() + address.size() + 8;
  out.reserve(names + 512);

  // Keys are written by hand in sorted order; a new one must go in its sorted place, since
  // state_test compares this text with a sorting serializer's.
  out += '{';
  append_json_key(out, "bandwidth");
  append_json_string(out, bandwidth_text("Total bandwidth", bandwidth_, up));
  out += ',';
  append_json_key(out, "client_destinations");
  out += '[';
  for (std::size_t i = 0; i < client_destinations_.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, client_destinations_[i]);
  }
  out += "],";
  append_json_key(out, "num_routers");
  append_json_string(out, fmt::format("Number of connected routers: {}", num_routers_));
  out += ',';
  append_json_key(out, "num_transit_tunnels");
  append_json_string(out, fmt::format("Transit tunnels: {}", num_transit_tunnels_));
  out += ',';
  append_json_key(out, "server_destinations");
  out += '[';
  for (std::size_t i = 0; i < server_destinations_.size(); ++i) {
    if (i) out += ',';
    out += '[';
    append_json_string(out, server_destinations_[i].first);
    out += ',';
    append_json_string(out, server_destinations_[i].second);
    out += ']';
  }
  out += "],";
  append_json_key(out, "status");
  // Stays empty until a graceful shutdown is noted, which router_status renders as "Active".
  std::optional<Elapsed> since_shutdown;
  if (shutdown_started_) since_shutdown = now - *shutdown_started_;
  append_json_string(out, "Status: " + router_status(since_shutdown));
  out += ',';
  append_json_key(out, "transit_bandwidth");
  append_json_string(out, bandwidth_text("Transit bandwidth", transit_bandwidth_, up));
  out += ',';
  append_json_key(out, "tunnel_build_ratio");
  append_json_string(out, fmt::format("Tunnel build success rate: {}%",
                                      build_success_percent(tunnel_builds_succeeded_, tunnel_builds_failed_)));
  out += ',';
  append_json_key(out, "uptime");
  append_json_string(out, uptime_text(up));
  out += '}';
  return out;
}

bool RouterUiState::offer_graceful_shutdown() {
  std::lock_guard lock(mutex_);
  // try_send gives back a value when the request was not queued, hence the negation.
  return !shutdown_tx_.try_send(korvalen_base::task::Unit{}).has_value();
}

std::size_t RouterUiState::num_client_destinations() const {
  std::lock_guard lock(mutex_);
  return client_destinations_.size();
}

std::size_t RouterUiState::num_server_destinations() const {
  std::lock_guard lock(mutex_);
  return server_destinations_.size();
}

}  // namespace korvalen_cli::ui::web
