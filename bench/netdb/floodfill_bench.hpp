#pragma once
// A floodfill network database driven directly, outside its task, on one simulated host: the
// benchmarks hand it messages through `on_message` and read what it sends from the sessions of
// three connected floodfills.

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "korvalen-core/events/event_manager.hpp"
#include "korvalen-core/netdb/netdb.hpp"
#include "korvalen-core/netdb/tests/fixtures.hpp"
#include "korvalen-base/metrics/recorder.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace korvalen_bench {

using R = korvalen_runtime::sim::SimRuntime;
using korvalen_core::primitives::RouterId;

struct FloodfillBench {
  using Session = korvalen_base::task::Receiver<std::vector<std::uint8_t>>;

  explicit FloodfillBench(std::vector<korvalen_core::netdb::testing::TestRouter> floodfills_in);

  // Runs `body` as a task of the simulated host, so that the runtime's clock and randomness are
  // those of the simulation.
  template <class F>
  void run(F body) {
    host->spawn(korvalen_base::task::poll_fn([&](korvalen_base::task::Context& cx) -> korvalen_base::task::Poll<korvalen_base::task::Unit> {
      (void)netdb->poll(cx);  // takes in the sessions
      body();
      return korvalen_base::task::Unit{};
    }));
    sim.run_for(std::chrono::milliseconds(1));
  }
  // Empties every session; the number of messages taken.
  std::size_t drain();

  korvalen_runtime::sim::Simulation sim{41};
  korvalen_runtime::sim::Host* host;
  std::vector<korvalen_core::netdb::testing::TestRouter> floodfills;
  std::optional<korvalen_core::profile::ProfileStorage<R>> storage;
  std::optional<korvalen_core::events::EventManager<R>> events;
  std::optional<korvalen_core::netdb::NetDb<R>> netdb;
  std::optional<korvalen_core::netdb::NetDbHandle> handle;
  std::optional<korvalen_core::transport::CommandReceiver> commands;
  std::optional<korvalen_core::subsystem::EventSender> service_events;
  std::optional<korvalen_core::tunnel::pool::TunnelPoolEnds> pool;
  std::optional<korvalen_base::task::Sender<korvalen_core::i2np::Message>> tunnel_messages;
  std::map<RouterId, Session> sessions;
};

}  // namespace korvalen_bench
