#pragma once
// What an I2CP server needs of a router, faked for tests: a tunnel manager that answers every
// pool request at once and reports the pool's tunnels built (gateways and tunnel ids counted
// from 1, leases ending ten minutes ahead), and a network database whose queries go unanswered.
// The test keeps every pool's ends, so it can push further events or end a pool. Deliveries
// between pools are never lost to a receiver that drains its events slowly: what its full event
// channel refuses waits and is offered again, in order.

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "korvalen-core/i2cp/i2cp_server.hpp"
#include "korvalen-core/netdb/handle/handle.hpp"
#include "korvalen-core/profile/profile_storage.hpp"
#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/primitives/lease_set.hpp"
#include "korvalen-core/tunnel/pool/handle.hpp"
#include "korvalen-core/tunnel/tunnel_manager.hpp"

namespace korvalen_core::i2cp::testing {

inline primitives::RouterId gateway(std::uint32_t n) {
  std::vector<std::uint8_t> hash(32, 0);
  for (int i = 0; i < 4; ++i) hash[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return primitives::RouterId::from(hash);
}

struct FakePools {
  std::vector<tunnel::pool::TunnelPoolEnds> ends;
  std::vector<tunnel::pool::TunnelPoolConfig> configs;
  // The inbound tunnel ids of each pool, to route tunnel deliveries between pools.
  std::vector<std::vector<primitives::TunnelId>> inbound;
  std::uint32_t next_tunnel = 1;
  bool build_tunnels = true;
  // Lease sets the network database answers with, by destination hash; other queries wait.
  std::map<std::vector<std::uint8_t>, std::vector<std::uint8_t>> lease_sets;
  // Where lease sets are also looked for, as files named by the hex of the hash.
  std::optional<std::string> lease_set_dir;
  std::vector<netdb::NetDbAction> unanswered;
  std::uint64_t delivered = 0;
  // Per pool, the deliveries its full event channel refused, oldest first.
  std::vector<std::deque<tunnel::pool::TunnelPoolEvent>> backlog;
};

// The tunnel manager's side of the command channel, the network database's side of its handle,
// and a network between the pools: a tunnel delivery to one of our pools' inbound tunnels
// arrives there as an inbound message.
template <class R>
struct FakeTunnelManager {
  using Output = korvalen_base::task::Unit;
  korvalen_base::task::Receiver<tunnel::TunnelManagerCommand> rx;
  netdb::NetDbCommandReceiver netdb_rx;
  std::shared_ptr<FakePools> pools;
  // Set while a backlog waits, to offer it again.
  std::optional<typename R::Timer> retry;

  static constexpr std::size_t kMaxBacklog = 4096;
  static constexpr auto kRetryInterval = std::chrono::milliseconds(2);

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    for (;;) {
      auto next = rx.poll_recv(cx);
      if (next.is_pending()) break;
      auto command = next.take();
      if (!command) return Output{};
      create_pool(std::get<tunnel::TunnelManagerCommand::CreateTunnelPool>(command->value));
    }
    for (;;) {
      auto next = netdb_rx.poll_recv(cx);
      if (next.is_pending()) break;
      auto action = next.take();
      if (!action) break;
      on_netdb(std::move(*action));
    }
    route(cx);
    return korvalen_base::task::Pending;
  }

  void create_pool(tunnel::TunnelManagerCommand::CreateTunnelPool& create) {
    auto config = create.config;
    auto [handle, ends] = tunnel::pool::make_tunnel_pool_channels(create.config);
    (void)create.reply.send(std::move(handle));
    std::vector<primitives::TunnelId> inbound;
    if (pools->build_tunnels) {
      using Event = tunnel::pool::TunnelPoolEvent;
      const auto expires = R::time_since_epoch() + std::chrono::seconds(600);
      for (std::size_t i = 0; i < config.num_inbound; ++i) {
        const auto id = primitives::TunnelId(pools->next_tunnel++);
        inbound.push_back(id);
        (void)ends.event_tx.try_send(
            Event{Event::InboundTunnelBuilt{id, primitives::Lease{gateway(id.value()), id, expires}}});
      }
      for (std::size_t i = 0; i < config.num_outbound; ++i) {
        (void)ends.event_tx.try_send(Event{Event::OutboundTunnelBuilt{primitives::TunnelId(pools->next_tunnel++)}});
      }
    }
    pools->configs.push_back(config);
    pools->inbound.push_back(std::move(inbound));
    pools->ends.push_back(std::move(ends));
    pools->backlog.emplace_back();
  }

  std::optional<std::vector<std::uint8_t>> stored_lease_set(const std::vector<std::uint8_t>& key) const {
    if (auto found = pools->lease_sets.find(key); found != pools->lease_sets.end()) return found->second;
    if (!pools->lease_set_dir) return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name;
    for (const auto byte : key) {
      name += kHex[byte >> 4];
      name += kHex[byte & 15];
    }
    std::ifstream file(*pools->lease_set_dir + "/" + name, std::ios::binary);
    if (!file) return std::nullopt;
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), {});
  }

  void on_netdb(netdb::NetDbAction action) {
    auto* query = std::get_if<netdb::NetDbAction::QueryLeaseSet>(&action.value);
    if (query == nullptr) {
      if (auto* floodfills = std::get_if<netdb::NetDbAction::GetClosestFloodfills>(&action.value)) {
        (void)floodfills->tx.send(netdb::Floodfills{});
        return;
      }
      pools->unanswered.push_back(std::move(action));
      return;
    }
    auto bytes = stored_lease_set(query->key);
    if (!bytes) {
      pools->unanswered.push_back(std::move(action));
      return;
    }
    auto parsed = primitives::LeaseSet2::parse<R>(*bytes);
    if (!parsed) {
      (void)query->tx.send(netdb::LeaseSetResult(err(error::QueryError::Malformed)));
      return;
    }
    (void)query->tx.send(netdb::LeaseSetResult(std::move(parsed->value)));
  }

  void route(korvalen_base::task::Context& cx) {
    for (std::size_t to = 0; to < pools->backlog.size(); ++to) offer_backlog(to);
    for (std::size_t from = 0; from < pools->ends.size(); ++from) {
      for (;;) {
        auto next = pools->ends[from].message_rx.poll_recv(cx);
        if (next.is_pending()) break;
        auto sent = next.take();
        if (!sent) break;
        const auto* delivery = std::get_if<tunnel::pool::TunnelPoolMessage::TunnelDelivery>(&sent->value);
        if (delivery == nullptr) continue;
        for (std::size_t to = 0; to < pools->inbound.size(); ++to) {
          const auto& ids = pools->inbound[to];
          if (std::find(ids.begin(), ids.end(), delivery->tunnel_id) == ids.end()) continue;
          auto message = i2np::Message::parse_standard(delivery->message);
          if (!message) break;
          ++pools->delivered;
          deliver(to, tunnel::pool::TunnelPoolEvent{tunnel::pool::TunnelPoolEvent::Message{std::move(*message)}});
          break;
        }
      }
    }
    const bool waiting = std::any_of(pools->backlog.begin(), pools->backlog.end(),
                                     [](const auto& queue) { return !queue.empty(); });
    if (!waiting) {
      retry.reset();
      return;
    }
    if (!retry) retry.emplace(R::timer(kRetryInterval));
    if (retry->poll(cx).is_ready()) {
      retry.reset();
      cx.waker().wake();
    }
  }

  void deliver(std::size_t to, tunnel::pool::TunnelPoolEvent event) {
    auto& queue = pools->backlog[to];
    if (queue.empty()) {
      auto refused = pools->ends[to].event_tx.try_send(std::move(event));
      if (!refused || !refused->is_full()) return;
      event = std::move(refused->value);
    }
    if (queue.size() < kMaxBacklog) queue.push_back(std::move(event));
  }

  void offer_backlog(std::size_t to) {
    auto& queue = pools->backlog[to];
    while (!queue.empty()) {
      auto refused = pools->ends[to].event_tx.try_send(std::move(queue.front()));
      if (refused && refused->is_full()) {
        queue.front() = std::move(refused->value);
        return;
      }
      queue.pop_front();
    }
  }
};

// The fake router's handles for a server, and the fakes behind them. `spawn` starts the tunnel
// manager with the runtime's spawner of the caller's choice.
template <class R>
struct FakeRouter {
  std::shared_ptr<FakePools> pools = std::make_shared<FakePools>();
  std::optional<netdb::NetDbCommandReceiver> netdb_rx;
  std::optional<netdb::NetDbHandle> netdb_handle;
  std::optional<tunnel::TunnelManagerHandle> tunnel_manager;
  std::optional<FakeTunnelManager<R>> manager_task;
  // Kept so that the routing table's channels stay open.
  std::optional<korvalen_base::task::Receiver<tunnel::TunnelManagerMessage>> manager_messages;
  std::optional<korvalen_base::task::Receiver<i2np::Message>> transit_messages;

  FakeRouter() {
    auto [netdb, rx] = netdb::NetDbHandle::channel();
    netdb_handle.emplace(std::move(netdb));
    netdb_rx.emplace(std::move(rx));
    auto [command_tx, command_rx] = korvalen_base::task::channel<tunnel::TunnelManagerCommand>(64);
    auto manager = korvalen_base::task::channel<tunnel::TunnelManagerMessage>(4);
    auto transit = korvalen_base::task::channel<i2np::Message>(4);
    tunnel::TunnelRoutingTable table{gateway(0xffff), manager.first, transit.first};
    manager_messages.emplace(std::move(manager.second));
    transit_messages.emplace(std::move(transit.second));
    tunnel_manager.emplace(std::move(command_tx), std::move(table));
    manager_task.emplace(FakeTunnelManager<R>{std::move(command_rx), std::move(*netdb_rx), pools, std::nullopt});
    netdb_rx.reset();
  }

  typename I2cpServer<R>::Handles handles(std::optional<HostResolver> resolver = std::nullopt,
                                          korvalen_base::metrics::MetricsHandle metrics = {}) const {
    return typename I2cpServer<R>::Handles{*netdb_handle, *tunnel_manager, std::move(resolver),
                                           profile::ProfileStorage<R>::create({}, {}), std::move(metrics)};
  }
};

}  // namespace korvalen_core::i2cp::testing
