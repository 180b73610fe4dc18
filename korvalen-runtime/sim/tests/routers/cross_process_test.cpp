// One seed, one run, in every process: NTCP2 endpoints with real router infos, handshakes, data
// sessions and profile storage on the simulated runtime, every key and byte drawn from the
// seed. The test runs the scenario in two fresh processes (this executable started again) and
// compares their traces byte for byte, wire digests included; another seed must differ. A run
// that drew anything from the operating system's random source, or that depended on a
// per-process hash key, gives two different traces.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "korvalen-core/crypto/elligator2.hpp"
#include "korvalen-core/i2np/tunnel/data.hpp"
#include "korvalen-core/primitives/destination.hpp"
#include "korvalen-core/primitives/router_info_builder.hpp"
#include "korvalen-core/transport/ntcp2/tests/exchange.hpp"
#include "korvalen-runtime/sim/digest.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

// Runs one scenario in child copies of this executable and compares the text they leave behind.
// The comparing test starts one child per seed and hands it the seed and a file path through
// environment variables; the child runs just the disabled test, which writes the text of
// run_scenario to that file, and the parent reads and removes it. Inside the scenario three hosts
// each start an endpoint, neighbouring endpoints exchange data in turn, and some further random
// draws are traced at the end. Failures travel as short texts instead of traces, so the comparing
// test checks size and content before it trusts equality.
extern char** environ;

namespace {

using namespace korvalen_core;
using namespace std::chrono_literals;
using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;
using korvalen_runtime::sim::Simulation;
using transport::ntcp2::testing::Async;
using transport::ntcp2::testing::DriveTransport;
using transport::ntcp2::testing::EndpointHandle;
using transport::ntcp2::testing::EventManagerHolder;
using transport::ntcp2::testing::TestRouter;
using Unit = korvalen_base::task::Unit;
using R = korvalen_runtime::sim::SimRuntime;

constexpr const char* kTraceFileVariable = "KORVALEN_CROSS_PROCESS_TRACE";
constexpr const char* kSeedVariable = "KORVALEN_CROSS_PROCESS_SEED";

std::uint64_t digest_of(std::span<const std::uint8_t> bytes) { return korvalen_runtime::sim::payload_digest(bytes); }

struct Ntcp2Keys {
  crypto::StaticPrivateKey key;
  std::array<std::uint8_t, 16> iv;
};

// Both values come from the simulated runtime's generator, so a Simulation has to be alive when
// this is called. The order of the draws decides which bytes go where: swapping key and iv changes
// the keys that a seed stands for.
Ntcp2Keys seeded_ntcp2_keys() {
  Ntcp2Keys keys{crypto::StaticPrivateKey::random(&R::fill_random), {}};
  R::fill_random(keys.iv);
  return keys;
}

// A router published at `address` whose keys all come from the simulation's generator.
TestRouter seeded_router(const Ntcp2Keys& ntcp2, SocketAddr address) {
  const auto identity_key = crypto::StaticPrivateKey::random(&R::fill_random);
  auto signing_key = crypto::SigningPrivateKey::random(&R::fill_random);
  primitives::RouterInfoBuilder builder;
  builder.with_ntcp2(primitives::RouterAddress::new_published_ntcp2(ntcp2.key, ntcp2.iv, address.port(), address.ip()));
  auto info = builder.build<R>(identity_key, signing_key);
  // Serialised before the return below, which moves signing_key and info into the router.
  auto bytes = info.serialize(signing_key);
  return TestRouter{ntcp2.key, ntcp2.iv, std::move(signing_key), std::move(info), std::move(bytes)};
}

// Binds, builds and spawns an endpoint whose profile storage knows `known` routers.
Async<EndpointHandle> start_seeded_endpoint(IpAddr host, std::vector<std::vector<std::uint8_t>> known) {
  const auto ntcp2_keys = seeded_ntcp2_keys();
  config::Ntcp2Config ntcp2{0, host, true, crypto::SecretBytes<32>(ntcp2_keys.key.bytes()), ntcp2_keys.iv};
  auto context = co_await transport::ntcp2::Ntcp2Transport<R>::initialize(ntcp2);
  if (!context) throw std::runtime_error("bind failed");
  // The config passes port 0, and the router info has to publish the port that was really bound.
  // It can therefore be built only after initialize has returned the local address.
  auto keys = seeded_router(ntcp2_keys, SocketAddr(host, context->local_address.port()));

  auto storage = profile::ProfileStorage<R>::create(known, {});
  auto events = events::EventManager<R>::create(std::nullopt);
  // The driver spawned below receives this holder as well, which keeps the event manager alive
  // after this coroutine has returned.
  auto holder = std::make_shared<EventManagerHolder<R>>(std::move(events.manager));
  auto router_context = router_context::RouterContext<R>::create(
      storage, keys.info.identity.id(), keys.bytes, keys.ntcp2_key, keys.signing_key, keys.info.net_id, events.handle,
      korvalen_base::metrics::MetricsHandle::for_recorder(std::make_shared<korvalen_base::metrics::Recorder>()));

  subsystem::SubsystemHandle subsystems;
  // The sending ends go into the transport through the subsystem handle, the receiving ends into
  // the returned EndpointHandle. The caller has to keep that handle for as long as it wants the
  // channels open.
  auto [tunnel_tx, tunnel_rx] =
      korvalen_base::task::channel<subsystem::InnerSubsystemEvent>(subsystem::kSubsystemChannelCapacity);
  auto [netdb_tx, netdb_rx] =
      korvalen_base::task::channel<subsystem::InnerSubsystemEvent>(subsystem::kSubsystemChannelCapacity);
  subsystems.add_subsystem(std::move(tunnel_tx));
  subsystems.add_subsystem(std::move(netdb_tx));
  auto transport = std::make_unique<transport::ntcp2::Ntcp2Transport<R>>(std::move(*context), true, router_context,
                                                                          std::move(subsystems),
                                                                          transport::ntcp2::Ntcp2Limits{});
  auto [dial_tx, dial_rx] = korvalen_base::task::channel<primitives::RouterInfo>(16);
  auto [stop_tx, stop_rx] = korvalen_base::task::oneshot<Unit>();
  auto lock = std::make_shared<std::mutex>();
  auto log = std::make_shared<std::vector<transport::TransportEvent>>();
  // The driver is a task of its own, so the endpoint goes on working once this coroutine is done.
  // It shares lock and log with the returned handle, and the handle's dial and stop senders are
  // the way to reach it.
  R::spawn(DriveTransport<R>{std::move(transport), std::move(dial_rx), std::move(stop_rx), lock, log, true, holder});

  // The order in which the storage hands out its routers follows its tables' hash key.
  std::string order;
  // The filter accepts every router, so a difference in this line between two runs comes from the
  // storage itself and not from the selection. The first six characters of an id are enough to
  // show the order.
  for (const auto& id : storage.get_routers(profile::Bucket::Any, [](const auto&, const auto&, const auto&) {
         return true;
       })) {
    order += id.text().substr(0, 6) + " ";
  }
  korvalen_runtime::sim::World::current()->trace(fmt::format("storage of {} lists {}", keys.info.identity.id().text(), order));
  co_return EndpointHandle{std::move(keys), std::move(tunnel_rx), std::move(netdb_rx), std::move(dial_tx),
                           std::move(stop_tx), lock, log, nullptr};
}

// The whole scenario; its trace as text, one event per line.
std::string run_scenario(std::uint64_t seed) {
  Simulation sim(seed);
  // Switched on before any host exists, so that the traffic of the endpoints' start is in the
  // trace too.
  sim.set_network_trace(true);
  sim.set_default_link({.latency = 20ms, .jitter = 8ms, .bandwidth = 2'000'000});
  std::vector<korvalen_runtime::sim::Host*> hosts;
  for (std::uint8_t i = 1; i <= 3; ++i) hosts.push_back(&sim.add_host(IpAddr::v4(10, 0, 0, i)));

  // Routers the storages know, with addresses nobody answers on.
  std::vector<std::vector<std::uint8_t>> known;
  // The lambda captures by reference and is a temporary, yet its coroutine may use the captures:
  // block_on finishes the coroutine within this statement. Handing the same lambda to spawn would
  // leave the captures dangling.
  sim.block_on([&]() -> Async<void> {
    for (std::uint8_t i = 0; i < 24; ++i) known.push_back(seeded_router(seeded_ntcp2_keys(), SocketAddr(IpAddr::v4(10, 1, 0, i), 9000)).bytes);
    co_return;
  }());

  std::vector<EndpointHandle> endpoints;
  for (auto* host : hosts) {
    auto endpoint = host->block_on(start_seeded_endpoint(host->ip(), known));
    // A failure comes back as text and the child still exits normally. The parent notices it
    // because the text is far shorter than the 3,000 bytes it demands.
    if (!endpoint) return "endpoint did not start";
    sim.trace("endpoint " + endpoint->router.info.identity.id().text());
    endpoints.push_back(std::move(*endpoint));
  }
  // Pairs each endpoint with the next one: three endpoints give the exchanges 0 to 1 and 1 to 2,
  // one after the other. The limit of 600 s is virtual time; when it runs out, outcome is empty
  // and the trace says so.
  for (std::size_t i = 0; i + 1 < endpoints.size(); ++i) {
    auto outcome = hosts[i]->block_on(
        transport::ntcp2::testing::exchange<R>(endpoints[i], endpoints[i + 1], 40), 600s);
    sim.trace(outcome ? "exchange: " + (outcome->failure.empty() ? std::string("ok") : outcome->failure)
                      : std::string("exchange did not finish"));
  }

  // Random draws of router code that the endpoints do not make yet.
  sim.block_on([&]() -> Async<void> {
    const auto pair = crypto::elligator2::random_key_pair(&R::fill_random);
    sim.trace(fmt::format("elligator2 {:016x}", digest_of(pair.representative)));
    const auto signing = crypto::SigningPrivateKey::random(&R::fill_random);
    const auto destination = primitives::Destination::from_verifying_key(signing.public_key(), &R::fill_random);
    sim.trace("destination " + destination.id().text());
    std::vector<std::uint8_t> message(3000, 0x5a);
    std::array<std::uint8_t, i2np::tunnel::kTunnelDataLen> padding;
    padding.fill(0x11);
    auto built = i2np::tunnel::TunnelDataBuilder(primitives::TunnelId(7))
                     .with_local_delivery(message)
                     .build(padding, &R::fill_random);
    // A failed build adds no line here; the parent finds out by looking for "tunnel data" in the
    // trace.
    if (built.ok()) {
      for (const auto& part : built.value()) sim.trace(fmt::format("tunnel data {:016x}", digest_of(part)));
    }
    co_return;
  }());
  // The drivers only get to act on the stop signal while the simulation runs, so the five seconds
  // after it let them wind down and put their last traffic into the trace.
  for (auto& endpoint : endpoints) (void)endpoint.stop.send(Unit{});
  sim.run_for(5s);

  std::string text;
  // The time is printed as the raw count of its duration, so a run that does the same things at
  // slightly different moments differs as well.
  for (const auto& event : sim.trace_events()) text += fmt::format("{} {}\n", event.at.count(), event.text);
  return text;
}

// Runs the scenario for `seed` in a new process of this executable; its trace.
std::string run_in_another_process(std::uint64_t seed) {
  // The process id keeps test runs going on side by side apart. Two calls with the same seed do
  // share a path, which works because each call waits for its child and removes the file before it
  // returns.
  const auto path = std::filesystem::temp_directory_path() /
                    fmt::format("korvalen-cross-process-{}-{}.trace", ::getpid(), seed);
  std::vector<std::string> variables;
  for (char** e = environ; *e != nullptr; ++e) variables.emplace_back(*e);
  variables.push_back(fmt::format("{}={}", kTraceFileVariable, path.string()));
  variables.push_back(fmt::format("{}={}", kSeedVariable, seed));
  std::vector<char*> envp;
  // envp points into the strings, so it is filled only after the last push_back: a reallocation of
  // variables could move short strings together with their characters.
  for (auto& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  // The link names the running binary itself, whatever the working directory or the name it was
  // started by.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The filter is essential: without it the child would also run the comparing test and start
  // children of its own without end.
  std::string filter = "--gtest_filter=CrossProcess.DISABLED_WriteTrace";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
  // The child's own test report would only clutter ours.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawn returns the error number directly, and pid means something only when that is 0.
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return "spawn failed";
  int status = 0;
  // A child killed by a signal and one whose assertions failed are treated alike. What it may have
  // written is discarded, so that a partial trace is never compared.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::filesystem::remove(path);
    return "child failed";
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  std::filesystem::remove(path);
  return contents.str();
}

// The child's half of the test. The DISABLED_ prefix keeps it out of ordinary runs, where the two
// variables are not set and the assertions would fail.
TEST(CrossProcess, DISABLED_WriteTrace) {
  const char* file = std::getenv(kTraceFileVariable);
  const char* seed = std::getenv(kSeedVariable);
  ASSERT_NE(file, nullptr);
  ASSERT_NE(seed, nullptr);
  std::ofstream out(file, std::ios::binary);
  out << run_scenario(std::stoull(seed));
  ASSERT_TRUE(out.good());
}

TEST(CrossProcess, TheSameSeedGivesTheSameTraceInTwoProcessesAndAnotherSeedAnotherOne) {
  const std::string first = run_in_another_process(21);
  const std::string second = run_in_another_process(21);
  const std::string other = run_in_another_process(22);
  // Has to come before the comparison: two failed children both return "child failed", which would
  // count as equal traces.
  ASSERT_GT(first.size(), 3'000u) << first;
  for (const char* expected : {"tcp connected", "exchange: ok", "storage of", "tunnel data", "bytes "}) {
    EXPECT_NE(first.find(expected), std::string::npos) << expected;
  }
  EXPECT_EQ(first.find("exchange did not finish"), std::string::npos);
  // Compared as a bool so that a failure does not print both traces in full. The position is that
  // of the first differing byte; when one trace is a prefix of the other, it is the length of the
  // shorter one.
  EXPECT_TRUE(first == second) << "the runs part at byte "
                               << std::mismatch(first.begin(), first.end(), second.begin(), second.end()).first -
                                      first.begin();
  EXPECT_NE(first, other);
}

}  // namespace
