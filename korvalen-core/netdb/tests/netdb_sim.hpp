/*
 * Runs a NetDb task on a simulated host and leaves the test holding the far end of the channels it
 * talks through. The NetDbSim constructor fills the profile storage, wires the channels, spawns
 * the task and settles once, so start-up is over before a test makes its first call. Most inputs
 * are sent and then settled in one helper, while calls on handle() need a settle or a longer run
 * afterwards. Outputs wait in their channels until dials(), pool_messages() or a receiver from
 * connect() is read. by_distance gives the expected order of floodfills, and await_reply bounds
 * the wait for an answer.
 */
#pragma once
// A network database on the simulated runtime with everything around it played by the test: a
// transport service over channels the test reads and writes (dial commands out, connection
// events and sessions in), a test pool holding the pool's ends of the exploratory pool's
// channels, and the tunnel manager's 32-slot channel.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvalen-core/events/event_manager.hpp"
#include "korvalen-core/netdb/netdb.hpp"
#include "korvalen-core/netdb/testing/sim_netdb.hpp"
#include "korvalen-core/netdb/tests/fixtures.hpp"
#include "korvalen-core/tunnel/pool/handle.hpp"
#include "korvalen-base/metrics/recorder.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace korvalen_core::netdb::testing {

using R = korvalen_runtime::sim::SimRuntime;
using korvalen_base::task::Context;
using korvalen_base::task::Poll;
using korvalen_base::task::Unit;
using primitives::RouterId;
using primitives::TunnelId;
using namespace std::chrono_literals;

// Wraps the task because the host owns it once spawned, after which a test could not ask whether
// it has finished.
struct DriveNetDb {
  using Output = Unit;
  NetDb<R> netdb;
  // Shared with NetDbSim, so the flag can still be read after the host has dropped the finished
  // task.
  std::shared_ptr<bool> ended;
  Poll<Unit> poll(Context& cx) {
    auto result = netdb.poll(cx);
    if (result.is_ready()) *ended = true;
    return result;
  }
};

// Stored routers get published addresses, so the profile storage keeps them.
inline TestRouter stored_router(std::uint64_t seed, const std::string& caps) {
  // The low 16 bits of the seed become the last two octets: seed 300 gives 10.9.1.44. Seeds 65536
  // apart would share an address.
  return make_router(seed, caps,
                     korvalen_base::net::SocketAddr(korvalen_base::net::IpAddr::v4(10, 9, static_cast<std::uint8_t>(seed >> 8),
                                                                                   static_cast<std::uint8_t>(seed)),
                                                    12000));
}

// `count` stored routers with consecutive seeds from `first`.
inline std::vector<TestRouter> routers(std::uint64_t first, std::size_t count, const std::string& caps) {
  std::vector<TestRouter> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(stored_router(first + i, caps));
  return out;
}

// The routers ordered by distance from the routing key of `key` today.
inline std::vector<RouterId> by_distance(std::vector<RouterId> ids, std::span<const std::uint8_t> key) {
  // Distances run from the day's routing key, not from `key` itself, so compute the order after
  // the NetDbSim is built: wall_clock_start may have moved the day.
  const auto target = routing_key<R>(key);
  std::sort(ids.begin(), ids.end(), [&](const RouterId& a, const RouterId& b) {
    return Distance::between(a.to_bytes(), target.bytes) < Distance::between(b.to_bytes(), target.bytes);
  });
  return ids;
}

struct NetDbSimOptions {
  // Sets both the local router's capabilities ("Lf" or "L") and the flag given to the netDb, so
  // the two agree.
  bool floodfill = false;
  // Also picks the local router, made from seed 1000 + seed, so 1003 by default. Stored routers
  // should use other seeds.
  std::uint64_t seed = 3;
  // Where the simulated wall clock starts, when not at the simulator's default.
  std::optional<korvalen_base::task::Duration> wall_clock_start = std::nullopt;
};

class NetDbSim {
 public:
  explicit NetDbSim(const std::vector<TestRouter>& stored, NetDbSimOptions options = {})
      : sim_(options.seed),
        host_(&sim_.add_host(korvalen_base::net::IpAddr::v4(10, 0, 0, 1))),
        recorder_(std::make_shared<korvalen_base::metrics::Recorder>()),
        local_(make_router(1000 + options.seed, options.floodfill ? "Lf" : "L")) {
    // Set before the storage, the router context and the task exist, so none of them sees the
    // clock jump.
    if (options.wall_clock_start) sim_.set_wall_clock_start(*options.wall_clock_start);
    std::vector<std::vector<std::uint8_t>> bytes;
    for (const auto& router : stored) bytes.push_back(router.bytes);
    // The router context below is built on this storage, which is why storage() shows a test the
    // penalties the netDb records.
    storage_.emplace(profile::ProfileStorage<R>::create(bytes, {}));
    auto events = events::EventManager<R>::create(std::nullopt);
    event_manager_.emplace(std::move(events.manager));
    auto ctx = router_context::RouterContext<R>::create(*storage_, local_.id(), local_.bytes, local_.static_key,
                                                local_.signing_key, 2, events.handle,
                                                korvalen_base::metrics::MetricsHandle::for_recorder(recorder_));
    // The service gets the command sender and the event receiver; the opposite ends stay here, so
    // the test stands in for the transport manager.
    auto [command_tx, command_rx] = korvalen_base::task::channel<transport::TransportManagerCommand>(256);
    commands_.emplace(std::move(command_rx));
    auto [event_tx, event_rx] = korvalen_base::task::channel<subsystem::InnerSubsystemEvent>(1024);
    events_.emplace(std::move(event_tx));
    transport::TransportService service(std::move(command_tx), std::move(event_rx), transport::HashSeed{});
    auto [pool_handle, pool_ends] = tunnel::pool::make_tunnel_pool_channels(tunnel::pool::TunnelPoolConfig{"exploratory"});
    pool_.emplace(std::move(pool_ends));
    auto [netdb_tx, netdb_rx] = korvalen_base::task::channel<i2np::Message>(32);
    netdb_tx_.emplace(std::move(netdb_tx));
    auto [netdb, handle] = NetDb<R>::create(std::move(ctx), options.floodfill, std::move(service),
                                            std::move(pool_handle), std::move(netdb_rx));
    handle_.emplace(std::move(handle));
    // The netDb moves into the host here. From now on a test reaches it through the handle and the
    // channels.
    host_->spawn(DriveNetDb{std::move(netdb), ended_});
    // Lets the task start, so that its start-up log line and counters are there when the
    // constructor returns.
    settle();
  }

  ~NetDbSim() {
    // Members are destroyed in reverse order of declaration, which would drop the event manager
    // after the channel ends. Resetting these two here makes them go first.
    handle_.reset();
    event_manager_.reset();
  }

  // Long enough for work that is ready now, and far below the 1.6 s between query steps, so
  // settling does not set off a step by itself. Each call still moves the clock by 1 ms.
  void settle() { sim_.run_for(1ms); }

  // The test pool announces tunnels.
  void outbound_built(std::uint32_t id) {
    send_pool_event(tunnel::pool::TunnelPoolEvent{tunnel::pool::TunnelPoolEvent::OutboundTunnelBuilt{TunnelId(id)}});
  }
  void inbound_built(std::uint32_t id, const RouterId& gateway) {
    // The lease ends 600 s from the current virtual time, and its gateway is the router that
    // lookups name for replies through this tunnel.
    primitives::Lease lease{gateway, TunnelId(id), R::time_since_epoch() + 600s};
    send_pool_event(
        tunnel::pool::TunnelPoolEvent{tunnel::pool::TunnelPoolEvent::InboundTunnelBuilt{TunnelId(id), lease}});
  }
  void send_pool_event(tunnel::pool::TunnelPoolEvent event) {
    // try_send returns an error when it fails, so a false result means the event was accepted. A
    // failed ASSERT leaves this helper without settling, but the calling test goes on.
    ASSERT_FALSE(pool_->event_tx.try_send(std::move(event)));
    settle();
  }

  // Everything the netDb handed to the test pool so far.
  std::vector<tunnel::pool::TunnelPoolMessage> pool_messages() {
    // Messages are taken out of the channel, so a later call shows just what came since. The
    // simulation is not run here; settle first if the netDb still has to act.
    std::vector<tunnel::pool::TunnelPoolMessage> out;
    for (auto next = pool_->message_rx.try_recv(); next.ok(); next = pool_->message_rx.try_recv()) {
      out.push_back(std::move(next).value());
    }
    return out;
  }

  // The routers the netDb asked to dial.
  std::vector<RouterId> dials() {
    std::vector<RouterId> out;
    for (auto next = commands_->try_recv(); next.ok(); next = commands_->try_recv()) {
      // Commands of other kinds are taken out and dropped as well, so a test cannot look for them
      // after this call.
      if (auto* connect = std::get_if<transport::TransportManagerCommand::Connect>(&next.value().value)) {
        out.push_back(connect->router_id);
      }
    }
    return out;
  }

  // A session to `router` comes up, from `address` when given; what the netDb sends it arrives on
  // the returned receiver.
  korvalen_base::task::Receiver<std::vector<std::uint8_t>> connect(
      const RouterId& router, std::optional<korvalen_base::net::IpAddr> address = std::nullopt) {
    auto [tx, rx] = korvalen_base::task::channel<std::vector<std::uint8_t>>(512);
    EXPECT_FALSE(events_->try_send(subsystem::InnerSubsystemEvent{
        subsystem::InnerSubsystemEvent::ConnectionEstablished{router, std::move(tx), address}}));
    // Messages that waited for this session are sent during the settle, so the caller can read
    // them at once.
    settle();
    return std::move(rx);
  }
  // Messages arriving over the session of `sender`, as one batch.
  void deliver(const RouterId& sender, std::vector<i2np::Message> messages) {
    subsystem::ReceivedMessages batch;
    for (auto& message : messages) batch.emplace_back(sender, std::move(message));
    EXPECT_FALSE(events_->try_send(subsystem::InnerSubsystemEvent{subsystem::InnerSubsystemEvent::I2np{std::move(batch)}}));
    settle();
  }
  // A message the tunnel manager forwards.
  void through_tunnels(i2np::Message message) {
    // This channel carries the bare message: unlike with deliver, the netDb is told no sender.
    EXPECT_FALSE(netdb_tx_->try_send(std::move(message)));
    settle();
  }
  void connection_failed(const RouterId& router) {
    EXPECT_FALSE(events_->try_send(
        subsystem::InnerSubsystemEvent{subsystem::InnerSubsystemEvent::ConnectionFailure{router}}));
    settle();
  }

  korvalen_runtime::sim::Simulation& sim() { return sim_; }
  NetDbHandle& handle() { return *handle_; }
  // Ends the task if the test has copied the handle nowhere else. handle() must not be called
  // afterwards, since it dereferences the emptied optional.
  void drop_handle() { handle_.reset(); }
  tunnel::pool::TunnelPoolEnds& pool() { return *pool_; }
  profile::ProfileStorage<R>& storage() { return *storage_; }
  korvalen_base::metrics::Recorder& recorder() { return *recorder_; }
  const TestRouter& local() const { return local_; }
  bool ended() const { return *ended_; }

 private:
  korvalen_runtime::sim::Simulation sim_;
  // Points into sim_, which is declared first and therefore exists before this is set and outlives
  // it.
  korvalen_runtime::sim::Host* host_;
  std::shared_ptr<korvalen_base::metrics::Recorder> recorder_;
  TestRouter local_;
  std::optional<profile::ProfileStorage<R>> storage_;
  std::optional<events::EventManager<R>> event_manager_;
  std::optional<transport::CommandReceiver> commands_;
  std::optional<subsystem::EventSender> events_;
  std::optional<tunnel::pool::TunnelPoolEnds> pool_;
  std::optional<korvalen_base::task::Sender<i2np::Message>> netdb_tx_;
  std::optional<NetDbHandle> handle_;
  std::shared_ptr<bool> ended_ = std::make_shared<bool>(false);
};

// Waits (in virtual time) for a one-shot reply.
template <class T>
std::optional<std::optional<T>> await_reply(korvalen_runtime::sim::Simulation& sim,
                                            korvalen_base::task::OneshotReceiver<T>& reply,
                                            korvalen_base::task::Duration limit = 60s) {
  // The outer optional is empty when the limit passed without an answer, the inner one when the
  // sender went away without a value. Tests therefore check `reply && *reply` before reading a
  // result.
  std::optional<std::optional<T>> out;
  korvalen_base::task::Context cx(korvalen_base::task::Waker::noop());
  // Polls before the first wait, so an answer that is already there costs no time. A limit of 1 s
  // gives eleven polls, at 0, 100, ... 1000 ms. Answers are seen up to 100 ms late, too coarse for
  // exact timings.
  for (auto waited = korvalen_base::task::Duration(0); waited <= limit; waited += 100ms) {
    auto polled = reply.poll(cx);
    if (polled.is_ready()) {
      out.emplace(polled.take());
      return out;
    }
    sim.run_for(100ms);
  }
  return out;
}

}  // namespace korvalen_core::netdb::testing
