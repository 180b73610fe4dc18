/*
 * Defines the messages of two one-way flows as plain comparable values. Handles send an Event when
 * a destination starts; the manager gathers these into a RouterEvent::Status, or sends one of the
 * two shutdown markers instead.
 */
#pragma once
// What subsystems announce to the event manager, and what the manager publishes to its one
// subscriber (the web console).

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace korvalen_core::events {

struct ClientDestinationStarted {
  std::string name;
  bool operator==(const ClientDestinationStarted&) const = default;
};

struct ServerDestinationStarted {
  std::string name;
  std::string address;
  bool operator==(const ServerDestinationStarted&) const = default;
};

using Event = std::variant<ClientDestinationStarted, ServerDestinationStarted>;

struct RouterEvent {
  // The destination lists hold only what was gathered since the previous snapshot was built, while
  // the numbers are read from the shared counters, which are not reset.
  struct Status {
    std::vector<std::string> client_destinations;
    // Pairs of name and address, in that order.
    std::vector<std::pair<std::string, std::string>> server_destinations;
    std::uint64_t bandwidth = 0;
    // This and num_transit_tunnels are current counts that may fall; the other four numbers are
    // sums that updaters add to.
    std::uint64_t num_routers = 0;
    std::uint64_t num_transit_tunnels = 0;
    std::uint64_t num_tunnel_build_failures = 0;
    std::uint64_t num_tunnels_built = 0;
    std::uint64_t transit_bandwidth = 0;
    bool operator==(const Status&) const = default;
  };
  struct GracefulShutdown {
    bool operator==(const GracefulShutdown&) const = default;
  };
  struct ShuttingDown {
    bool operator==(const ShuttingDown&) const = default;
  };
  using Value = std::variant<Status, GracefulShutdown, ShuttingDown>;

  Value value;

  template <class V>
  bool is() const noexcept { return std::holds_alternative<V>(value); }
  template <class V>
  const V* get() const noexcept { return std::get_if<V>(&value); }
  bool operator==(const RouterEvent&) const = default;
};

}  // namespace korvalen_core::events
