/*
 * Builds a TransportManager with all it depends on and runs it as a task of a simulation that
 * moves when a test tells it to. The constructor goes from storage and router context to the
 * builder, registers services, network database handle and transports there, then builds and
 * spawns the manager. A test puts work in through a service or a transport's shared state,
 * advances the time with settle or run_for, and reads the outcome from drain, take_netdb_commands,
 * the recorder or the manager itself. The spawned tasks hold plain pointers into the fixture, so
 * it has to stay where it was built.
 */
#pragma once
// A transport manager on the simulated runtime with a scripted transport, a network database
// played by the test (it reads the command channel itself) and both subsystems registered.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "korvalen-core/events/event_manager.hpp"
#include "korvalen-core/primitives/router_info_builder.hpp"
#include "korvalen-core/transport/tests/fake_transport.hpp"
#include "korvalen-core/transport/transport_manager_builder.hpp"
#include "korvalen-base/metrics/recorder.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace korvalen_core::transport::testing {

using R = korvalen_runtime::sim::SimRuntime;
using korvalen_base::task::Context;
using korvalen_base::task::Poll;
using korvalen_base::task::Unit;
using namespace std::chrono_literals;

// A signed, dialable router info of a new router.
inline primitives::RouterInfo make_remote_router(std::uint8_t last_octet = 3) {
  // New random keys on every call, so each router gets an identity of its own even when the
  // address is the same.
  auto static_key = crypto::StaticPrivateKey::random();
  auto signing_key = crypto::SigningPrivateKey::random();
  primitives::RouterInfo info{primitives::RouterIdentity::from_keys(static_key, signing_key),
                              1'700'000'000'000,
                              {},
                              {},
                              primitives::Capabilities::parse(std::string_view("L")),
                              2};
  info.options.insert(primitives::Str::from_static("caps"), primitives::Str::from_static("L"));
  info.options.insert(primitives::Str::from_static("netId"), primitives::Str::from_static("2"));
  // Uses the static key that is also in the identity, so address and identity belong together.
  info.addresses.emplace(primitives::TransportKind::Ntcp2,
                         primitives::RouterAddress::new_published_ntcp2(
                             static_key, {}, 12345, korvalen_base::net::IpAddr::v4(10, 1, 2, last_octet)));
  return info;
}

// The router info is thrown away and the id is in no storage, so dialing it makes the manager ask
// the network database first.
inline primitives::RouterId unknown_router() { return make_remote_router().identity.id(); }

// Polls the manager as a task of the simulation; the manager lives in the fixture.
struct Drive {
  using Output = Unit;
  TransportManager<R>* manager;
  bool* ended;
  Poll<Unit> poll(Context& cx) {
    auto result = manager->poll(cx);
    // The flag is how a test learns that the manager has finished; the simulation keeps the task
    // and its result.
    if (result.is_ready()) *ended = true;
    return result;
  }
};

// Polls a future that the fixture owns.
template <class F>
struct DriveRef {
  using Output = Unit;
  F* future;
  Poll<Unit> poll(Context& cx) { return future->poll(cx); }
};

struct Options {
  bool transit_tunnels_disabled = false;
  // Counts the scripted transports and is ignored when register_transports is set.
  std::size_t transports = 1;
  // Given the simulation too, for transports that bind sockets on a host of their own.
  std::optional<std::function<void(TransportManagerBuilder<R>&, korvalen_runtime::sim::Simulation&)>> register_transports;
};

class ManagerFixture {
 public:
  explicit ManagerFixture(Options options = {})
      : static_key_(crypto::StaticPrivateKey::random()),
        signing_key_(crypto::SigningPrivateKey::random()),
        recorder_(std::make_shared<korvalen_base::metrics::Recorder>()) {
    storage_.emplace(profile::ProfileStorage<R>::create({}, {}));
    auto events = events::EventManager<R>::create(std::nullopt);
    auto local = primitives::RouterInfoBuilder()
                     .with_caps("XR")
                     .with_ntcp2(primitives::RouterAddress::new_unpublished_ntcp2(static_key_, 25115))
                     .build<R>(static_key_, signing_key_);
    // Reads the id and the serialized form from `local`, so it must come before the builder, which
    // moves `local` away.
    context_.emplace(router_context::RouterContext<R>::create(
        *storage_, local.identity.id(), local.serialize(signing_key_), static_key_, signing_key_, 2,
        events.handle, korvalen_base::metrics::MetricsHandle::for_recorder(recorder_)));
    event_manager_.emplace(std::move(events.manager));
    subscriber_.emplace(std::move(events.subscriber));
    // The pointer goes into the optional, whose value stays at the same address until the
    // destructor resets it.
    sim_.spawn(DriveRef<events::EventManager<R>>{&*event_manager_});

    TransportManagerBuilder<R> builder(*context_, std::move(local), false);
    tunnel_.emplace(builder.register_subsystem(subsystem::SubsystemKind::Tunnel));
    netdb_service_.emplace(builder.register_subsystem(subsystem::SubsystemKind::NetDb));
    auto [handle, rx] = netdb::NetDbHandle::channel();
    netdb_rx_.emplace(std::move(rx));
    builder.register_netdb_handle(std::move(handle));
    // Fetched before build, which consumes the builder; tests use it to report sessions without
    // any transport.
    subsystems_ = builder.subsystem_handle();
    if (options.register_transports) {
      (*options.register_transports)(builder, sim_);
    } else {
      for (std::size_t i = 0; i < options.transports; ++i) {
        // Shared between the fixture and the transport: the manager takes the transport over, and
        // tests go on scripting it through this state.
        auto state = std::make_shared<FakeTransportState>();
        transports_.push_back(state);
        builder.register_transport(std::make_unique<FakeTransport>(state));
      }
    }
    builder.set_transit_tunnels_disabled(options.transit_tunnels_disabled);
    manager_.emplace(std::move(builder).build());
    sim_.spawn(Drive{&*manager_, &ended_});
  }

  ~ManagerFixture() {
    // Tasks and timers go before the simulation.
    manager_.reset();
    // The spawned tasks still point at both objects, but the simulation is not advanced again
    // after this.
    event_manager_.reset();
  }

  FakeTransportState& transport(std::size_t i = 0) { return *transports_.at(i); }
  TransportManager<R>& manager() { return *manager_; }
  TransportService& tunnel() { return *tunnel_; }
  TransportService& netdb_service() { return *netdb_service_; }
  netdb::NetDbCommandReceiver& netdb_commands() { return *netdb_rx_; }
  const subsystem::SubsystemHandle& subsystems() { return subsystems_; }
  profile::ProfileStorage<R>& storage() { return *storage_; }
  router_context::RouterContext<R>& context() { return *context_; }
  korvalen_runtime::sim::Simulation& sim() { return sim_; }
  korvalen_base::metrics::Recorder& recorder() { return *recorder_; }
  bool ended() const { return ended_; }

  // One millisecond of simulated time lets waiting tasks and what they set off run, while hardly
  // using up deadlines that the tests measure in seconds.
  void settle() { sim_.run_for(1ms); }

  // Leaves the command channel without senders. tunnel() and netdb_service() must not be used
  // afterwards.
  void drop_services() {
    tunnel_.reset();
    netdb_service_.reset();
  }

  // The latest status snapshot's count of connected routers.
  std::optional<std::uint64_t> reported_routers() {
    std::optional<std::uint64_t> last;
    // Empties the subscriber, so a second call gives nullopt unless a new snapshot has come in.
    while (auto event = subscriber_->router_status()) {
      if (auto* status = std::get_if<events::RouterEvent::Status>(&event->value)) last = status->num_routers;
    }
    return last;
  }

  // Takes every queued netDb command.
  std::vector<netdb::NetDbAction> take_netdb_commands() {
    std::vector<netdb::NetDbAction> commands;
    for (;;) {
      auto next = netdb_rx_->try_recv();
      // An empty channel and a closed one both end the loop.
      if (!next.ok()) return commands;
      commands.push_back(std::move(next).value());
    }
  }

  // Every event the service has ready now.
  static std::vector<SubsystemEvent> drain(TransportService& service) {
    std::vector<SubsystemEvent> events;
    // The waker does nothing, so this sees what has already been delivered and waits for nothing;
    // settle first if a report is still on its way.
    Context cx(korvalen_base::task::Waker::noop());
    for (;;) {
      auto next = service.poll_next(cx);
      if (next.is_pending() || !next->has_value()) return events;
      events.push_back(std::move(**next));
    }
  }

  // Leaves open on which side of ours the hash sorts; where that decides the outcome, use the
  // overload below.
  primitives::RouterId add_known_router() {
    auto info = make_remote_router();
    auto id = info.identity.id();
    EXPECT_TRUE(storage_->add_router(std::move(info)));
    return id;
  }

  // A known router whose hash sorts below (or above) ours.
  primitives::RouterId add_known_router(bool below_local) {
    const auto local = context_->router_id().to_bytes();
    for (;;) {
      auto info = make_remote_router();
      // Draws new routers until one fits; the others are dropped without being stored. With
      // below_local true and a hash above ours, false != true holds and the loop goes on.
      if ((info.identity.id().to_bytes() < local) != below_local) continue;
      auto id = info.identity.id();
      EXPECT_TRUE(storage_->add_router(std::move(info)));
      return id;
    }
  }

 private:
  // Declared first and therefore destroyed last, after the services, storage and context that were
  // used with it.
  korvalen_runtime::sim::Simulation sim_{7};
  crypto::StaticPrivateKey static_key_;
  crypto::SigningPrivateKey signing_key_;
  std::shared_ptr<korvalen_base::metrics::Recorder> recorder_;
  std::optional<profile::ProfileStorage<R>> storage_;
  std::optional<router_context::RouterContext<R>> context_;
  std::optional<events::EventManager<R>> event_manager_;
  std::optional<events::EventSubscriber> subscriber_;
  std::optional<TransportService> tunnel_;
  std::optional<TransportService> netdb_service_;
  std::optional<netdb::NetDbCommandReceiver> netdb_rx_;
  subsystem::SubsystemHandle subsystems_;
  std::vector<std::shared_ptr<FakeTransportState>> transports_;
  std::optional<TransportManager<R>> manager_;
  bool ended_ = false;
};

}  // namespace korvalen_core::transport::testing
