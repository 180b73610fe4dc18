/*
 * Starts whole routers on a simulated host and checks start up, port binding, identity reuse,
 * status events, shutdown and profile backups. Harness creates the router, moves it into state
 * shared with a spawned task and keeps the event subscriber and router info for the test. The
 * router then advances when the test runs the simulation, so a test alternates between calls on
 * the router and spans of virtual time. What happened is read from captured logs, subscriber
 * events, the bound addresses and a storage that records its calls.
 */
#include "korvalen-core/router/testing/sim_router.hpp"

#include <gtest/gtest.h>

#include "korvalen-core/profile/tests/router_infos.hpp"
#include "korvalen-base/log/capture.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace {

using korvalen_core::router::BoundBy;

using namespace korvalen_core;
using namespace std::chrono_literals;
using events::RouterEvent;
using korvalen_base::log::CaptureLogs;
using korvalen_base::net::IpAddr;
using korvalen_runtime::sim::Host;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::Simulation;
using R = SimRuntime;
using Router = router::Router<R>;

// The default port 0 leaves the choice of port to the bind, so tests that don't care about the
// number cannot collide; the port really bound is read from local_addresses().
config::Ntcp2Config ntcp2(std::uint16_t port = 0) {
  config::Ntcp2Config c;
  c.port = port;
  R::fill_random(c.key.span());
  return c;
}

// The smallest configuration that starts: one transport and no client servers. Tests add to it
// what they are about.
config::RouterConfig base_config() {
  config::RouterConfig config;
  config.ntcp2 = ntcp2();
  return config;
}

// Keeps, for each save, the virtual time and the number of entries, and counts the abandon calls.
// The test must set sim before a router can save, because save reads the clock through it.
struct RecordingStorage : profile::Storage {
  std::vector<std::pair<korvalen_base::task::Duration, std::size_t>> saves;
  Simulation* sim = nullptr;
  std::size_t abandoned = 0;
  void save(std::vector<profile::StorageEntry> entries) override { saves.emplace_back(sim->elapsed(), entries.size()); }
  void abandon() override { ++abandoned; }
};

// Drives a router on a simulated host: the router future runs as a task; the test calls
// shutdown between runs, as the front end's run loop does.
struct Harness {
  using Unit = korvalen_base::task::Unit;
  explicit Harness(std::uint64_t seed = 1) : sim(seed) {}
  Simulation sim;
  // Refers into sim, so sim has to be declared before it: members are initialised in the order of
  // their declaration.
  Host& host = sim.add_host(IpAddr::v4(10, 0, 0, 1));
  struct Shared {
    std::optional<Router> router;
    bool completed = false;
  };
  // Owned jointly with the spawned task, which still polls the router and sets completed after
  // start has returned.
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::optional<events::EventSubscriber> subscriber;
  std::vector<std::uint8_t> router_info;

  // Blocks until creation has finished, then hands the router to the task that polls it. On an
  // error nothing is stored and no task is spawned, so router() may be called only after a start
  // that succeeded.
  ErrorOr<Unit> start(config::RouterConfig config, std::shared_ptr<profile::Storage> storage = nullptr) {
    auto started = host.block_on(Router::create(std::move(config), nullptr, std::move(storage)));
    if (!started) return err(error::Error::custom("did not finish"));
    if (!started->ok()) return err(started->error());
    auto& value = started->value();
    shared->router.emplace(std::move(value.router));
    subscriber.emplace(std::move(value.subscriber));
    router_info = std::move(value.router_info);
    // The lambda holds its own copy of the pointer rather than this, so the router lives at least
    // as long as the task that polls it.
    host.spawn(korvalen_base::task::poll_fn([shared = shared](korvalen_base::task::Context& cx)
                                                -> korvalen_base::task::Poll<korvalen_base::task::Unit> {
      if (shared->router->poll(cx).is_pending()) return korvalen_base::task::Pending;
      shared->completed = true;
      return korvalen_base::task::Unit{};
    }));
    return Unit{};
  }
  Router& router() { return *shared->router; }
};

TEST(RouterNew, RefusesToStartWithoutATransport) {
  Harness h;
  CaptureLogs logs;
  auto result = h.start(config::RouterConfig{});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), error::Error::custom("no transport"));
  EXPECT_TRUE(logs.contains("cannot start router, no active transport protocol"));
  // With neither of these lines logged, the transport check is known to come before any other step
  // has begun.
  EXPECT_FALSE(logs.contains("initialize profile storage"));
  EXPECT_FALSE(logs.contains("starting korvalen"));
}

TEST(RouterNew, RunsItsStepsAndReportsTheBoundPorts) {
  Harness h;
  CaptureLogs logs;
  auto config = base_config();
  // Publishing with a host puts an NTCP2 address in the router info. The configured port is 0, so
  // the check below shows that the published port is the one bound and not the one configured.
  config.ntcp2->publish = true;
  config.ntcp2->host = IpAddr::v4(10, 0, 0, 1);
  ASSERT_TRUE(h.start(std::move(config)).ok());
  const auto& addresses = h.router().local_addresses();
  ASSERT_TRUE(addresses.ntcp2_port);
  EXPECT_NE(*addresses.ntcp2_port, 0);
  // Neither SSU2 nor SAM is configured, so their entries stay empty instead of holding port 0.
  EXPECT_FALSE(addresses.ssu2_port);
  EXPECT_FALSE(addresses.sam_tcp);

  auto info = primitives::RouterInfo::parse(h.router_info);
  ASSERT_TRUE(info);
  const auto* address = info->address(primitives::TransportKind::Ntcp2);
  ASSERT_TRUE(address && address->options.get("port"));
  EXPECT_EQ(address->options.get("port")->to_string(), std::to_string(*addresses.ntcp2_port));

  // The steps' log lines in their order.
  std::vector<std::string> order;
  for (const auto& e : logs.events()) order.push_back(e.message);
  // Gives the index of the first event with that message, or the number of events when there is
  // none; a step that was not logged therefore fails as the left side of a comparison.
  auto position = [&](const std::string& m) { return std::find(order.begin(), order.end(), m) - order.begin(); };
  EXPECT_LT(position("initialize profile storage"), position("starting korvalen"));
  EXPECT_LT(position("starting korvalen"), position("disabling metrics server"));
  EXPECT_LT(position("disabling metrics server"), position("starting tunnel manager"));
  EXPECT_LT(position("starting tunnel manager"), position("starting netdb"));
  auto started = logs.find("starting korvalen");
  EXPECT_EQ(started->field("net_id"), "2");
  // The id logged at start must be the one that the returned router info carries.
  EXPECT_EQ(started->field("local_router_id"), info->identity.id().to_string());
}

TEST(RouterNew, Ssu2AloneIsEnoughAndSamAddressesAreKept) {
  Harness h;
  config::RouterConfig config;
  config.ssu2.emplace();
  // Both SAM ports are 0, so the nonzero TCP port expected below can only come from the bind.
  config.sam = config::SamConfig{"127.0.0.1", 0, 0};
  config.i2cp = config::I2cpConfig{"127.0.0.1", 0};
  CaptureLogs logs;
  ASSERT_TRUE(h.start(std::move(config)).ok());
  EXPECT_TRUE(logs.contains("ssu2 support is experimental and not recommend for general use"));
  EXPECT_FALSE(h.router().local_addresses().ntcp2_port);
  EXPECT_TRUE(h.router().local_addresses().ssu2_port);
  ASSERT_TRUE(h.router().local_addresses().sam_tcp);
  EXPECT_NE(h.router().local_addresses().sam_tcp->port(), 0);
  EXPECT_TRUE(logs.contains("starting i2cp server"));
}

TEST(RouterNew, BadServerHostsAndBusyPortsEndStartUpWithAnError) {
  {
    Harness h;
    auto config = base_config();
    // A host name where the other tests give a numeric address; start up must fail, not go on
    // without SAM.
    config.sam = config::SamConfig{"localhost", 0, 0};
    EXPECT_FALSE(h.start(std::move(config)).ok());
  }
  {
    Harness h;
    // The listener stays in scope until the block ends and so keeps the port busy while the router
    // tries to bind it.
    auto taken = h.host.block_on(R::TcpListener::bind(korvalen_base::net::SocketAddr(IpAddr(), 25115)));
    ASSERT_TRUE(taken && *taken);
    auto second = base_config();
    second.ntcp2 = ntcp2(25115);
    // Filled in by create with the server whose bind failed. Harness::start does not pass this
    // argument on, so create is called directly here.
    std::optional<BoundBy> unbound;
    auto result = h.host.block_on(Router::create(std::move(second), nullptr, nullptr, &unbound));
    ASSERT_TRUE(result && !result->ok());
    EXPECT_EQ(result->error(), error::Error(error::ConnectionError::BindFailure));
    EXPECT_EQ(unbound, BoundBy::Ntcp2);
  }
  {
    // SAM's port taken, after I2CP bound its own: the failure is SAM's.
    Harness h;
    auto taken = h.host.block_on(R::TcpListener::bind(korvalen_base::net::SocketAddr(IpAddr(), 7656)));
    ASSERT_TRUE(taken && *taken);
    auto config = base_config();
    config.i2cp = config::I2cpConfig{"127.0.0.1", 0};
    config.sam = config::SamConfig{"127.0.0.1", 7656, 0};
    std::optional<BoundBy> unbound;
    auto result = h.host.block_on(Router::create(std::move(config), nullptr, nullptr, &unbound));
    ASSERT_TRUE(result && !result->ok());
    EXPECT_EQ(result->error(), error::Error(error::ConnectionError::BindFailure));
    EXPECT_EQ(unbound, BoundBy::Sam);
  }
}

TEST(RouterNew, RefreshIntervalSetsTheStatusPeriod) {
  struct Case {
    std::optional<std::uint64_t> configured;
    korvalen_base::task::Duration period;
    bool warns;
  };
  // An interval of 1 gives a status each second; 0 is refused with a warning and falls back to 10
  // seconds; an absent value takes the same 10 seconds silently.
  for (const Case& c : {Case{1, 1s, false}, Case{0, 10s, true}, Case{std::nullopt, 10s, false}}) {
    Harness h;
    CaptureLogs logs;
    auto config = base_config();
    config.refresh_interval = c.configured;
    ASSERT_TRUE(h.start(std::move(config)).ok());
    EXPECT_EQ(logs.contains("invalid refresh interval, using default value"), c.warns);
    // Stops one millisecond short of the period, for example at 9.999 s of 10 s, so that the next
    // millisecond must bring the first status.
    h.sim.run_for(c.period - 1ms);
    EXPECT_FALSE(h.subscriber->router_status());
    h.sim.run_for(1ms);
    auto status = h.subscriber->router_status();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->is<RouterEvent::Status>());
  }
}

TEST(RouterShutdown, FirstRequestIsGracefulAndASecondEndsAtOnce) {
  {
    Harness h;
    ASSERT_TRUE(h.start(base_config()).ok());
    h.sim.run_for(1s);
    EXPECT_FALSE(h.shared->completed);
    // Capturing starts after start up, so the lines found below come from the shutdown.
    CaptureLogs logs;
    h.router().shutdown();
    EXPECT_TRUE(logs.contains("starting graceful shutdown"));
    auto event = h.subscriber->router_status();
    ASSERT_TRUE(event);
    EXPECT_TRUE(event->is<RouterEvent::GracefulShutdown>());
    h.sim.run_for(1s);
    EXPECT_TRUE(logs.contains("graceful shutdown requested"));  // the transit manager was told
    EXPECT_TRUE(h.shared->completed);
    EXPECT_FALSE(h.subscriber->router_status());  // never ShuttingDown
  }
  {
    Harness h;
    auto storage = std::make_shared<RecordingStorage>();
    storage->sim = &h.sim;
    auto config = base_config();
    // Gives the shutdown's backup one router to save.
    config.routers.push_back(profile::testing::make_router().bytes());
    ASSERT_TRUE(h.start(std::move(config), storage).ok());
    CaptureLogs logs;
    h.router().shutdown();
    // The simulation has not run since the request, so the backup must have reached the storage
    // within the shutdown call itself.
    EXPECT_EQ(storage->saves.size(), 1u) << "the graceful shutdown's backup";
    EXPECT_EQ(storage->abandoned, 0u);
    h.router().shutdown();
    EXPECT_GE(storage->abandoned, 1u) << "the second request drops the writes still queued";
    h.router().shutdown();
    // Three requests, two lines: the first takes the graceful path, and the second and third each
    // log this one.
    EXPECT_EQ(logs.count("shutting down router"), 2u);
    // Complete at the next poll, before the transit manager has had a chance to run.
    korvalen_base::task::Context cx(korvalen_base::task::Waker::noop());
    // The simulation is not advanced, so the spawned task does not run; the test polls the router
    // itself, with a waker that does nothing.
    EXPECT_TRUE(h.router().poll(cx).is_ready());
  }
}

TEST(RouterNew, StoredIdentityIsReusedOnlyWithItsOwnKeys) {
  Harness h;
  auto config = base_config();
  config.static_key.emplace();
  config.signing_key.emplace();
  R::fill_random(config.static_key->span());
  R::fill_random(config.signing_key->span());
  // Kept so that the second router can be given the same keys along with the first one's router
  // info.
  const auto keys = std::make_pair(*config.static_key, *config.signing_key);
  ASSERT_TRUE(h.start(config).ok());
  const auto first = primitives::RouterInfo::parse(h.router_info)->identity;

  // Same keys: the stored identity (and so the id) comes back.
  Harness again(3);
  auto same = base_config();
  same.static_key = keys.first;
  same.signing_key = keys.second;
  same.router_info = h.router_info;
  ASSERT_TRUE(again.start(std::move(same)).ok());
  EXPECT_EQ(primitives::RouterInfo::parse(again.router_info)->identity.id(), first.id());

  // Other keys: WARN and an identity made from the keys held.
  Harness other(2);
  CaptureLogs logs;
  auto mismatched = base_config();
  // Only the stored router info is passed and no keys, so the router holds keys that do not belong
  // to that identity.
  mismatched.router_info = h.router_info;
  ASSERT_TRUE(other.start(std::move(mismatched)).ok());
  EXPECT_TRUE(logs.contains("stored router identity does not match the router keys, generating new identity"));
  auto parsed = primitives::RouterInfo::parse(other.router_info);
  ASSERT_TRUE(parsed);  // verifies with the signing key it publishes
  EXPECT_NE(parsed->identity.id(), first.id());
}

// Every 900 seconds, and only what changed since the previous backup.
TEST(RouterBackup, SavesEveryNineHundredSecondsWhenThereIsSomethingToSave) {
  Harness h;
  auto storage = std::make_shared<RecordingStorage>();
  storage->sim = &h.sim;
  auto config = base_config();
  auto known = profile::testing::make_router();
  config.routers.push_back(known.bytes());
  CaptureLogs logs;
  ASSERT_TRUE(h.start(std::move(config), storage).ok());
  // One second before the first backup is due; the next second must bring it.
  h.sim.run_for(899s);
  EXPECT_TRUE(storage->saves.empty());
  h.sim.run_for(1s);
  ASSERT_EQ(storage->saves.size(), 1u);
  EXPECT_EQ(storage->saves[0].second, 1u);
  EXPECT_EQ(logs.find("taking backup of profile storage")->field("num_routers"), "1");
  h.sim.run_for(900s);
  EXPECT_EQ(storage->saves.size(), 1u) << "nothing changed";
  // Changes the known router's profile, which makes it due again. The backup at 1800 s found no
  // change, so this one is saved at 2700 s as the second save.
  h.router().profile_storage().tables().tunnel_accepted(known.id(), korvalen_runtime::sim::SimRuntime::time_since_epoch());
  h.sim.run_for(900s);
  ASSERT_EQ(storage->saves.size(), 2u);
  EXPECT_EQ(storage->saves[1].first, 2700s);
  EXPECT_EQ(storage->saves[1].second, 1u);

  Harness empty;
  auto nothing = std::make_shared<RecordingStorage>();
  nothing->sim = &empty.sim;
  ASSERT_TRUE(empty.start(base_config(), nothing).ok());
  // Runs past the backups due at 900 s and 1800 s; with no router known, neither may call save.
  empty.sim.run_for(1801s);
  EXPECT_TRUE(nothing->saves.empty());
}

// The defaults are three tunnels of two hops in each direction. Setting one value must leave the
// other three at their defaults: an inbound length of 1 gives 3, 1, 3, 2 in the order compared
// here.
TEST(TunnelPoolConfigExploratory, EachAbsentValueTakesItsDefault) {
  auto defaults = tunnel::pool::TunnelPoolConfig::exploratory(std::nullopt);
  EXPECT_EQ(defaults.name, "exploratory");
  EXPECT_EQ(std::make_tuple(defaults.num_inbound, defaults.num_inbound_hops, defaults.num_outbound,
                            defaults.num_outbound_hops),
            std::make_tuple(3u, 2u, 3u, 2u));
  config::ExploratoryConfig only_inbound_len;
  only_inbound_len.inbound_len = 1;
  auto one_hop = tunnel::pool::TunnelPoolConfig::exploratory(only_inbound_len);
  EXPECT_EQ(std::make_tuple(one_hop.num_inbound, one_hop.num_inbound_hops, one_hop.num_outbound,
                            one_hop.num_outbound_hops),
            std::make_tuple(3u, 1u, 3u, 2u));
  config::ExploratoryConfig only_outbound_count;
  only_outbound_count.outbound_count = 5;
  auto outbound = tunnel::pool::TunnelPoolConfig::exploratory(only_outbound_count);
  EXPECT_EQ(outbound.num_outbound, 5u);
  EXPECT_EQ(outbound.num_inbound_hops, 2u);
}

}  // namespace
