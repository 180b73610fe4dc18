/*
 * Sets up the pool in three steps: request it on the router's host, wait for the reply, then spawn
 * a task that turns pool events into counts and lists. The owner and that task share the handle
 * and the `Seen` through shared pointers. Results therefore build up as the simulation runs, and
 * tests read them between runs. Check `created()` before `send_to` or `shutdown`, since both
 * dereference the handle.
 */
#pragma once
// Test owner of a client tunnel pool on one simulated router: asks the router's tunnel manager
// for the pool, then a task on the router's host drains the pool's events into `Seen` (its live
// inbound leases, built and expired counts, the messages that reached the owner).

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "korvalen-core/tunnel/pool/event.hpp"
#include "korvalen-core/tunnel/pool/handle.hpp"
#include "korvalen-core/tunnel/pool/network/tests/sim_network.hpp"
#include "korvalen-core/tunnel/pool/tunnel_pool_config.hpp"
#include "korvalen-base/task/future.hpp"

namespace korvalen_core::tunnel::pool::network::testing {

struct Seen {
  std::vector<primitives::Lease> leases;  // live inbound tunnels
  std::vector<primitives::TunnelId> outbound;  // live outbound tunnels
  // The built counts only grow while the lists above shrink on expiry: two built and one expired
  // gives a count of 2 and one lease.
  std::size_t inbound_built = 0;
  std::size_t outbound_built = 0;
  std::vector<i2np::Message> messages;
  // Set by the pool's shutdown event, whereas `ended` is set when the event stream itself
  // finishes.
  bool shut_down = false;
  bool ended = false;
};

class PoolOwner {
 public:
  // Two inbound and two outbound tunnels of two hops each unless told otherwise.
  PoolOwner(SimNetwork& net, std::size_t router, TunnelPoolConfig config) : net_(net), router_(router) {
    // Stays empty when the manager refuses the request, which leaves `created()` false.
    std::optional<korvalen_base::task::OneshotReceiver<TunnelPoolHandle>> reply;
    net.on(router, [&](korvalen_base::task::Context&) {
      auto manager = net.router(router).tunnel_manager();
      auto asked = manager.create_tunnel_pool(std::move(config));
      if (asked.ok()) reply.emplace(std::move(asked).value());
    });
    if (!reply) return;
    // Shared so that the drain task can keep using the handle without holding a pointer to this
    // object.
    auto handle = std::make_shared<std::optional<TunnelPoolHandle>>();
    (void)net.host(router).block_on(korvalen_base::task::poll_fn(
        [&reply, handle](korvalen_base::task::Context& cx) -> korvalen_base::task::Poll<korvalen_base::task::Unit> {
          auto got = reply->poll(cx);
          if (got.is_pending()) return korvalen_base::task::Pending;
          if (auto h = got.take()) handle->emplace(std::move(*h));
          return korvalen_base::task::Unit{};
        }),
        std::chrono::seconds(5));
    // Still empty if no handle came within the five seconds; `handle_` then stays null.
    if (!*handle) return;
    handle_ = handle;
    auto seen = seen_;
    net.host(router).spawn(korvalen_base::task::poll_fn(
        [handle, seen](korvalen_base::task::Context& cx) -> korvalen_base::task::Poll<korvalen_base::task::Unit> {
          if (!*handle) return korvalen_base::task::Unit{};
          // Drains until the pool reports pending, because only a pending poll arranges the next
          // wake-up; returning `Pending` after a ready event could stall the task.
          for (;;) {
            auto next = (**handle).poll_next(cx);
            if (next.is_pending()) return korvalen_base::task::Pending;
            auto event = next.take();
            if (!event) {
              seen->ended = true;
              return korvalen_base::task::Unit{};
            }
            record(*seen, std::move(*event));
          }
        }));
  }

  bool created() const { return handle_ != nullptr; }
  const Seen& seen() const { return *seen_; }

  // Hands `message` (standard header) to the pool for tunnel delivery to `lease`'s gateway.
  bool send_to(const primitives::Lease& lease, std::vector<std::uint8_t> message) {
    // True means only that `try_send` accepted the message, not that it reached the gateway.
    bool sent = false;
    net_.on(router_, [&](korvalen_base::task::Context&) {
      sent = TunnelSender::create(**handle_, std::move(message))
                 .tunnel_delivery(lease.router_id, lease.tunnel_id)
                 .try_send()
                 .ok();
    });
    return sent;
  }

  void shutdown() {
    // The drain task keeps running, so events that follow the request still reach `seen()`.
    net_.on(router_, [&](korvalen_base::task::Context&) { (**handle_).shutdown(); });
  }

 private:
  static void record(Seen& seen, TunnelPoolEvent event) {
    std::visit(
        [&seen](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, TunnelPoolEvent::InboundTunnelBuilt>) {
            ++seen.inbound_built;
            seen.leases.push_back(e.lease);
          } else if constexpr (std::is_same_v<E, TunnelPoolEvent::OutboundTunnelBuilt>) {
            ++seen.outbound_built;
            seen.outbound.push_back(e.tunnel_id);
          } else if constexpr (std::is_same_v<E, TunnelPoolEvent::InboundTunnelExpired>) {
            // Expiry is matched by tunnel id alone; an id not in the list removes nothing.
            std::erase_if(seen.leases, [&](const primitives::Lease& l) { return l.tunnel_id == e.tunnel_id; });
          } else if constexpr (std::is_same_v<E, TunnelPoolEvent::OutboundTunnelExpired>) {
            std::erase(seen.outbound, e.tunnel_id);
          } else if constexpr (std::is_same_v<E, TunnelPoolEvent::Message>) {
            seen.messages.push_back(std::move(e.message));
          } else if constexpr (std::is_same_v<E, TunnelPoolEvent::TunnelPoolShutDown>) {
            seen.shut_down = true;
          }
        },
        event.value);
  }

  // Held by reference, so the network must outlive this owner.
  SimNetwork& net_;
  std::size_t router_;
  // Null until a handle has arrived, which is what `created()` tests.
  std::shared_ptr<std::optional<TunnelPoolHandle>> handle_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

}  // namespace korvalen_core::tunnel::pool::network::testing
