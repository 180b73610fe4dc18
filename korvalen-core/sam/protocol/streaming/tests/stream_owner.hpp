/*
 * Runs a streaming session as one polled state machine. `State` holds what the session owns, and
 * the task spawned in the constructor shares it with the test-facing `StreamOwner`. Public methods
 * reach the session through `SimNetwork::on`, and those that give it work then wake the task. The
 * task first completes `build`, then goes round the waiting CONNECTs, the manager and the
 * destination until none of them makes progress. `connect` may be called early because it just
 * queues; the other calls that use the manager or the destination need `built()` to be true first.
 */
#pragma once
// Test owner of one session's streaming endpoint on a simulated router, doing the packet duty a
// SAM session does: a client pool from the router's tunnel manager, the destination built once
// the pool's first tunnels are up (every lease set signed and published), and a StreamManager
// whose `SendPacket`s are wrapped as I2CP payloads and sent through the destination, while the
// destination's messages are inflated (64 KiB at most) and handed to `on_packet`. One task on the
// router's host polls it all. SAM clients are simulated TCP connections on the router's host to
// the owner's listener; the owner turns the server side into `SamSocket`s for CONNECT, ACCEPT and
// FORWARD, a CONNECT waiting for the remote's lease set first as a session does.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/destination/local/local_destination.hpp"
#include "korvalen-core/destination/testing/sim_local_destination.hpp"
#include "korvalen-core/i2cp/payload/payload.hpp"
#include "korvalen-core/primitives/destination.hpp"
#include "korvalen-core/primitives/lease_set.hpp"
#include "korvalen-core/sam/protocol/streaming/manager/stream_manager.hpp"
#include "korvalen-core/sam/testing/sim_streaming.hpp"
#include "korvalen-core/tunnel/pool/handle.hpp"
#include "korvalen-core/tunnel/pool/network/tests/sim_network.hpp"
#include "korvalen-core/tunnel/pool/tunnel_pool_config.hpp"
#include "korvalen-base/task/future.hpp"

namespace korvalen_core::sam::protocol::streaming::network {

using R = korvalen_runtime::sim::SimRuntime;
using SimNetwork = tunnel::pool::network::testing::SimNetwork;
using Destination = destination::LocalDestination<R>;
using Manager = StreamManager<R>;
using SamSock = socket::SamSocket<R>;
using korvalen_base::task::Context;
using korvalen_base::task::Poll;
using korvalen_base::task::Unit;
using primitives::DestinationId;

inline constexpr std::uint16_t kSamPort = 7656;

// Counters and events for tests to check, filled in by the owner's task and by `send_raw`.
struct OwnerRecord {
  std::size_t opened = 0, closed = 0, rejected = 0, shut_down = 0;
  std::vector<StreamManagerEvent> events;  // all but SendPacket, in order
  // `sent_packets` counts attempts, so failures are in it too: ten sends of which two fail give 10
  // and 2 `send_errors`. Inbound, a message counts as `payload_refused` if it does not unpack as
  // streaming, and as `packet_errors` if the manager then turns it down.
  std::size_t sent_packets = 0, send_errors = 0, payload_refused = 0, packet_errors = 0;
  bool manager_ended = false;
  // Every SYN of ours that opens a stream: when it was handed to the destination, and its route.
  std::vector<std::pair<korvalen_base::task::Duration, destination::MessageTarget>> syns;
};

class StreamOwner {
 public:
  // Keys and identity exist when this returns, so `id()` and `identity()` work at once, while the
  // tunnels are still to come. If the pool request fails, `pool_reply` stays empty and `built()`
  // never becomes true.
  StreamOwner(SimNetwork& net, std::size_t router, tunnel::pool::TunnelPoolConfig config)
      : net_(net), router_(router), state_(std::make_shared<State>()) {
    net.on(router, [&](Context&) {
      auto& s = *state_;
      s.signing.emplace(crypto::SigningPrivateKey::random(&R::fill_random));
      s.encryption.emplace(crypto::StaticPrivateKey::random(&R::fill_random));
      s.identity.emplace(primitives::Destination::from_verifying_key(s.signing->public_key(), &R::fill_random));
      s.netdb.emplace(net.router(router).netdb_handle());
      s.profiles.emplace(net.router(router).profile_storage());
      // Copied before the move below, since `build` still needs `num_inbound` from it.
      s.config = config;
      auto manager = net.router(router).tunnel_manager();
      auto asked = manager.create_tunnel_pool(std::move(config));
      if (asked.ok()) s.pool_reply.emplace(std::move(asked).value());
    });
    const korvalen_base::net::SocketAddr sam(net.plan(router).ip, kSamPort);
    sam_listener_ = std::move(*net.host(router).block_on(R::TcpListener::bind(sam)));
    // The task holds its own reference, so `State` stays alive for it even if the owner goes
    // first.
    auto state = state_;
    net.host(router).spawn(korvalen_base::task::poll_fn([state](Context& cx) -> Poll<Unit> { return state->poll(cx); }));
  }

  DestinationId id() const { return state_->identity->id(); }
  const primitives::Destination& identity() const { return *state_->identity; }
  // The manager is created in the same `build` call as the destination, with no return in between,
  // so true here means both exist.
  bool built() const { return state_->destination.has_value(); }
  const OwnerRecord& record() const { return state_->record; }
  korvalen_base::net::SocketAddr sam_address() const { return {net_.plan(router_).ip, kSamPort}; }

  // The session's side of a client that has just connected to `sam_address()`.
  SamSock accept_client() {
    auto accepted = net_.host(router_).block_on(
        korvalen_base::task::poll_fn([&](Context& cx) { return sam_listener_->poll_accept(cx); }));
    return SamSock(std::move((*accepted)->first));
  }

  // Queues the request and returns; the stream is created by a later pass of the task, once the
  // remote's lease set is found.
  void connect(const DestinationId& remote, SamSock socket, parser::Options options) {
    net_.on(router_, [&](Context&) {
      state_->connects.push_back(Connect{remote, std::move(socket), std::move(options)});
      state_->wake();
    });
  }
  korvalen_core::Result<bool, error::StreamingError> listen(ListenerKind kind, bool silent, SamSock socket) {
    // Filled inside the callback, so this relies on `on` having run it by the time it returns.
    std::optional<korvalen_core::Result<bool, error::StreamingError>> result;
    net_.on(router_, [&](Context&) {
      auto& s = *state_;
      result = s.manager->register_listener(kind, silent, std::move(socket), s.destination->routing_path_manager().request_sender());
      // The ready call follows only a registration that returned true. An ok result holding false
      // goes back to the caller without it.
      if (result->ok() && **result) s.manager->on_listener_ready();
      s.wake();
    });
    return std::move(*result);
  }
  // Asks for the remote's lease set, as a session resolving a name does; true once it is cached.
  bool lease_set_known(const DestinationId& remote) {
    bool found = false;
    net_.on(router_, [&](Context&) {
      found = state_->destination->query_lease_set(remote) == destination::LeaseSetStatus::Found;
      // The query is made outside the task, so the wake gets the destination polled and whatever
      // the query started can move on.
      state_->wake();
    });
    return found;
  }
  // A raw streaming packet to `remote`, as if this session's manager had handed it out.
  void send_raw(const DestinationId& remote, std::vector<std::uint8_t> packet) {
    net_.on(router_, [&](Context&) {
      // Goes through the same `send` as the manager's packets, so it shows up in the record too,
      // with both ports 0.
      state_->send(destination::MessageTarget::destination(remote), packet, 0, 0);
      state_->wake();
    });
  }
  void shutdown() {
    net_.on(router_, [&](Context&) {
      // The resulting events are collected when the task next polls the manager, so `shut_down`
      // does not rise within this call.
      state_->manager->shutdown();
      state_->wake();
    });
  }
  // Runs `f` on the manager without waking the task: if `f` changes something, the effect may wait
  // for the next wake from elsewhere.
  template <class F>
  void inspect(F f) {
    net_.on(router_, [&](Context&) { f(*state_->manager); });
  }

 private:
  struct Connect {
    DestinationId remote;
    SamSock socket;
    parser::Options options;
  };

  struct State {
    std::optional<crypto::SigningPrivateKey> signing;
    std::optional<crypto::StaticPrivateKey> encryption;
    std::optional<primitives::Destination> identity;
    std::optional<netdb::NetDbHandle> netdb;
    std::optional<profile::ProfileStorage<R>> profiles;
    tunnel::pool::TunnelPoolConfig config;
    std::optional<korvalen_base::task::OneshotReceiver<tunnel::pool::TunnelPoolHandle>> pool_reply;
    // Held only between the pool's reply and the end of `build`, which moves it into the
    // destination.
    std::optional<tunnel::pool::TunnelPoolHandle> pool;
    std::vector<primitives::Lease> first_leases;
    std::vector<primitives::TunnelId> first_outbound;
    std::optional<Destination> destination;
    std::optional<Manager> manager;
    std::uint32_t last_published = 0;
    std::deque<Connect> connects;  // waiting for their remote's lease set
    std::optional<korvalen_base::task::Waker> waker;
    korvalen_base::log::LineLimits payload_lines;
    OwnerRecord record;

    void wake() {
      // Before the task's first poll there is no waker, and none is needed: that poll will see
      // whatever was queued.
      if (waker) waker->wake();
    }

    Poll<Unit> poll(Context& cx) {
      // Renewed at every poll, because calls from outside the task have no context of their own to
      // wake it with.
      waker = cx.waker();
      if (!destination && !build(cx)) return korvalen_base::task::Pending;
      // Passes repeat because one part feeds another: a message from the destination can give the
      // manager packets to send, which the next pass picks up. After 64 busy passes the task wakes
      // itself and yields, so that other tasks get a turn.
      for (int pass = 0; pass < 64; ++pass) {
        bool progress = start_connects();
        // `|=` does not short-circuit, so the manager and the destination are both polled in every
        // pass. A pass without progress therefore leaves the wakers of both registered before
        // Pending is returned.
        progress |= poll_manager(cx);
        progress |= poll_destination(cx);
        if (!progress) return korvalen_base::task::Pending;
      }
      cx.waker().wake();
      return korvalen_base::task::Pending;
    }

    // Waits for the pool and its first tunnels, then builds the destination and its manager.
    bool build(Context& cx) {
      using E = tunnel::pool::TunnelPoolEvent;
      // What has been gathered stays in `State`, so a poll that finds nothing ready resumes here
      // later. The reply is dropped once taken; if it came without a handle, later polls stop at
      // the check for `pool_reply`.
      if (!pool) {
        if (!pool_reply) return false;
        auto got = pool_reply->poll(cx);
        if (got.is_pending()) return false;
        auto handle = got.take();
        pool_reply.reset();
        if (!handle) return false;
        pool.emplace(std::move(*handle));
      }
      // Needs `num_inbound` live leases and at least one outbound tunnel at the same moment.
      // Expiries count against it: with `num_inbound` 3, two leases built and one of them expired
      // leave one, so two more must come.
      while (first_leases.size() < config.num_inbound || first_outbound.empty()) {
        auto polled = pool->poll_next(cx);
        if (polled.is_pending()) return false;
        auto event = polled.take();
        if (!event) return false;
        if (auto* in = std::get_if<E::InboundTunnelBuilt>(&event->value)) first_leases.push_back(in->lease);
        if (auto* out = std::get_if<E::OutboundTunnelBuilt>(&event->value)) first_outbound.push_back(out->tunnel_id);
        if (auto* gone = std::get_if<E::InboundTunnelExpired>(&event->value)) {
          std::erase_if(first_leases, [&](const primitives::Lease& l) { return l.tunnel_id == gone->tunnel_id; });
        }
        if (auto* gone = std::get_if<E::OutboundTunnelExpired>(&event->value)) std::erase(first_outbound, gone->tunnel_id);
      }
      auto lease_set = sign(first_leases);
      // Both private keys are passed as copies, because `sign` needs the originals for every later
      // lease set. The lease set is copied too, as it is published just below.
      destination.emplace(Destination::create(identity->id(), crypto::StaticPrivateKey(encryption->bytes()), lease_set,
                                              *netdb, std::move(*pool), first_outbound, first_leases, false, *profiles));
      pool.reset();
      destination->publish_lease_set(std::move(lease_set));
      manager.emplace(*identity, crypto::SigningPrivateKey(*signing));
      return true;
    }

    std::vector<std::uint8_t> sign(const std::vector<primitives::Lease>& leases) {
      const auto now = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(R::time_since_epoch()).count());
      // Publication times strictly increase, so two lease sets signed within one second still
      // differ: at 1000 with `last_published` 1000, the new one gets 1001.
      const auto published = std::max(now, last_published + 1);
      std::uint32_t lifetime = 1;
      for (const auto& lease : leases) {
        // Rounds up past the last part of a second so that the lease set covers its longest lease:
        // an expiry at 1600.4 s gives an end of 1601, and published at 1000 that is a lifetime of
        // 601.
        const auto end = std::chrono::duration_cast<std::chrono::seconds>(lease.expires).count() + 1;
        // Skips leases that have already ended, whose negative difference would wrap to a huge
        // lifetime in the cast. With none left the lifetime stays 1.
        if (end > published) lifetime = std::max(lifetime, static_cast<std::uint32_t>(end - published));
      }
      last_published = published;
      primitives::LeaseSet2 lease_set{primitives::LeaseSet2Header{*identity, published, lifetime, false, std::nullopt},
                                      {encryption->public_key()},
                                      leases};
      return primitives::LeaseSet2::serialize(std::move(lease_set), *signing);
    }

    // CONNECTs whose remote's lease set is known open now; the others wait for it.
    bool start_connects() {
      bool progress = false;
      for (auto it = connects.begin(); it != connects.end();) {
        // A CONNECT still waiting does not hold up those queued behind it. It does not count as
        // progress either, or the task would keep itself busy until the answer came.
        if (destination->query_lease_set(it->remote) != destination::LeaseSetStatus::Found) {
          ++it;
          continue;
        }
        auto created = manager->create_stream(it->remote, destination->routing_path_manager().handle(it->remote),
                                              std::move(it->socket), it->options);
        // `create_stream` hands back its first packet directly instead of through a `SendPacket`
        // event, so it has to be sent here.
        send(std::move(created.route), created.packet, created.src_port, created.dst_port);
        it = connects.erase(it);
        progress = true;
      }
      return progress;
    }

    void send(destination::MessageTarget route, const std::vector<std::uint8_t>& packet, std::uint16_t src,
              std::uint16_t dst) {
      // An answer to a remote's SYN also has the flag but carries the remote's stream id; zero
      // marks the opening one. It is noted before the send is tried, so an opening SYN that fails
      // to go out is listed as well.
      if (auto header = Packet::peek(packet); header && header->flags.synchronize() && header->send_stream_id == 0) {
        record.syns.emplace_back(R::now().since_start(), route);
      }
      auto payload = korvalen_core::i2cp::payload::I2cpPayloadBuilder{packet, src, dst, korvalen_core::protocol::Protocol::Streaming}.build<R>();
      ++record.sent_packets;
      // A payload that could not be built never reaches the destination and counts as one send
      // error, just like a refused message.
      if (!payload || !destination->send_message(route, std::move(*payload))) ++record.send_errors;
    }

    bool poll_manager(Context& cx) {
      // Once the manager has signalled its end it is not polled again.
      if (!manager || record.manager_ended) return false;
      bool progress = false;
      for (;;) {
        auto next = manager->poll_next(cx);
        if (next.is_pending()) return progress;
        progress = true;
        auto event = next.take();
        if (!event) {
          record.manager_ended = true;
          return progress;
        }
        using E = StreamManagerEvent;
        if (auto* packet = std::get_if<E::SendPacket>(&event->value)) {
          send(std::move(packet->route), packet->packet, packet->src_port, packet->dst_port);
          continue;
        }
        record.opened += std::holds_alternative<E::StreamOpened>(event->value) ? 1 : 0;
        record.closed += std::holds_alternative<E::StreamClosed>(event->value) ? 1 : 0;
        record.rejected += std::holds_alternative<E::StreamRejected>(event->value) ? 1 : 0;
        record.shut_down += std::holds_alternative<E::ShutDown>(event->value) ? 1 : 0;
        // Moved last, after the checks above have looked at the value. Kinds without a counter are
        // still kept here.
        record.events.push_back(std::move(*event));
      }
    }

    bool poll_destination(Context& cx) {
      bool progress = false;
      for (;;) {
        auto next = destination->poll_next(cx);
        if (next.is_pending()) return progress;
        progress = true;
        auto event = next.take();
        if (!event) return progress;
        using D = destination::DestinationEvent;
        if (auto* create = std::get_if<D::CreateLeaseSet>(&event->value)) {
          // Replacement leases go through the same `sign`, so the new lease set is dated later
          // than the one it replaces.
          destination->publish_lease_set(sign(create->leases));
        } else if (auto* messages = std::get_if<D::Messages>(&event->value)) {
          for (const auto& message : messages->messages) {
            korvalen_base::log::LimitScope scope(payload_lines, R::now().since_start());
            auto payload = korvalen_core::i2cp::payload::I2cpPayload::decompress<R>(message, manager::kMaxInboundPayloadLen);
            if (!payload || payload->protocol != korvalen_core::protocol::Protocol::Streaming) {
              ++record.payload_refused;
              // One bad message is counted and skipped; the rest of the batch is still delivered.
              continue;
            }
            if (!manager->on_packet(payload->payload, payload->src_port, payload->dst_port)) ++record.packet_errors;
          }
        }
      }
    }
  };

  SimNetwork& net_;
  std::size_t router_;
  std::shared_ptr<State> state_;
  // Kept outside `State` because the task never polls it: `accept_client` does so itself, under
  // `block_on`.
  std::optional<R::TcpListener> sam_listener_;
};

}  // namespace korvalen_core::sam::protocol::streaming::network
