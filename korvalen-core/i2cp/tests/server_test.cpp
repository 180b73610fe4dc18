// The I2CP server on the simulated runtime over a fake router (pools built at once, lease sets
// answered from a table, tunnel deliveries between our own pools carried as inbound messages):
// admission and session ids, the pending session's replies and refusals, the active session's
// lookups, sends and deliveries, and the bounds on what a client can make the router hold.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "korvalen-base/log/capture.hpp"
#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/i2cp/tests/fake_router.hpp"
#include "korvalen-core/i2cp/tests/test_client.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace {

using namespace korvalen_core::i2cp;
using namespace korvalen_core::i2cp::testing;
using namespace std::chrono_literals;
using korvalen_base::log::CaptureLogs;
using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;
using korvalen_base::task::Async;
using korvalen_runtime::sim::Simulation;
using R = korvalen_runtime::sim::SimRuntime;
using Client = TestClient<R>;
using Identity = ClientIdentity<R>;
namespace wire = korvalen_core::primitives::wire;

constexpr std::uint8_t kSessionStatus = 20;
constexpr std::uint8_t kRequestVariableLeaseSet = 37;
constexpr std::uint8_t kMessagePayload = 31;
constexpr std::uint8_t kHostReply = 39;
constexpr std::uint8_t kSetDate = 33;
constexpr std::uint8_t kBandwidthLimits = 23;

std::uint16_t session_of(const Frame& frame) { return wire::load_be16(frame.body.data()); }

struct World {
  Simulation sim{11};
  korvalen_runtime::sim::Host& host = sim.add_host(IpAddr::v4(10, 0, 0, 1));
  FakeRouter<R> router;
  std::shared_ptr<korvalen_base::metrics::Recorder> recorder = std::make_shared<korvalen_base::metrics::Recorder>();
  std::map<std::string, std::string> hosts;
  SocketAddr address{IpAddr::v4(10, 0, 0, 1), 0};

  explicit World(std::optional<std::uint16_t> first_session_id = std::nullopt, bool resolver = false) {
    std::optional<HostResolver> book;
    if (resolver) {
      book = [this](std::string_view name) -> std::optional<std::string> {
        auto found = hosts.find(std::string(name));
        if (found == hosts.end()) return std::nullopt;
        return found->second;
      };
    }
    auto started = host.block_on([&]() -> Async<bool> {
      auto [tx, rx] = korvalen_base::task::oneshot<korvalen_base::task::Unit>();
      lifetime_ = std::move(tx);
      auto server = co_await I2cpServer<R>::create(
          "10.0.0.1", 7654, router.handles(book, korvalen_base::metrics::MetricsHandle::for_recorder(recorder)),
          std::move(rx));
      if (!server.ok()) co_return false;
      if (first_session_id) server.value().set_next_session_id(*first_session_id);
      address = *server.value().local_address();
      R::spawn(std::move(server).value());
      R::spawn(std::move(*router.manager_task));
      co_return true;
    }());
    EXPECT_TRUE(started.value_or(false));
  }

  template <class F>
  auto run(F future, korvalen_base::task::Duration limit = 10min) {
    auto result = host.block_on(std::move(future), limit);
    EXPECT_TRUE(result.has_value());
    return std::move(result).value();
  }

  std::uint64_t counter(std::string_view name) const { return recorder->counter_value(name).value_or(0); }

  std::optional<korvalen_base::task::OneshotSender<korvalen_base::task::Unit>> lifetime_;
};

// A session through to its active form: its client, its id and the leases it was offered.
struct Opened {
  Client client;
  std::uint16_t session_id;
  std::vector<korvalen_core::primitives::Lease> leases;
};

Async<std::optional<Opened>> open_session(SocketAddr address, const Identity& identity,
                                          std::vector<std::pair<std::string, std::string>> options = {}) {
  auto client = co_await Client::connect(address);
  if (!client) co_return std::nullopt;
  if (!co_await client->send(identity.create_session(options))) co_return std::nullopt;
  auto status = co_await client->next_of(kSessionStatus);
  if (!status || status->body[2] != 1) co_return std::nullopt;
  auto request = co_await client->next_of(kRequestVariableLeaseSet);
  if (!request) co_return std::nullopt;
  const auto session_id = session_of(*status);
  auto leases = leases_of(request->body);
  if (!co_await client->send(identity.create_lease_set2(session_id, leases))) co_return std::nullopt;
  co_return Opened{std::move(*client), session_id, std::move(leases)};
}

TEST(I2cpServer, AdmitsByProtocolByteAndNumbersSessions) {
  struct Case {
    const char* name;
    std::optional<std::uint16_t> first;
    std::vector<std::uint16_t> expected;
  };
  const Case cases[] = {
      {"from one", std::nullopt, {1, 2, 3}},
      // 65,535 is "no session" on the wire: never handed out.
      {"wrapping", 65533, {65533, 65534, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLogs logs;
    World world(c.first);
    const Identity identity;
    auto ids = world.run([&]() -> Async<std::vector<std::uint16_t>> {
      std::vector<std::uint16_t> ids;
      std::vector<Client> clients;
      for (int i = 0; i < 3; ++i) {
        // A wrong first byte between them closes that connection and consumes no id.
        auto wrong = co_await Client::connect(world.address, false);
        Bytes marker(1, 0x2b);
        (void)co_await wrong->send(std::move(marker));
        EXPECT_TRUE(co_await wrong->closed_within(1s));
        auto client = co_await Client::connect(world.address);
        (void)co_await client->send(identity.create_session({}));
        auto status = co_await client->next_of(kSessionStatus);
        if (!status) co_return ids;
        EXPECT_EQ(status->body[2], 1);  // Created
        ids.push_back(session_of(*status));
        clients.push_back(std::move(*client));
      }
      co_return ids;
    }());
    EXPECT_EQ(ids, c.expected);
    const auto warning = logs.find("failed to accept inbound i2cp connection");
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->field("error"), "I2cp(InvalidProtocolByte(43))");
  }
}

TEST(I2cpServer, SilentAndClosingClientsAreDropped) {
  CaptureLogs logs;
  World world;
  world.run([&]() -> Async<bool> {
    auto silent = co_await Client::connect(world.address, false);
    const auto start = R::now();
    EXPECT_TRUE(co_await silent->closed_within(20s));
    EXPECT_GE(start.elapsed(), 10s);
    co_return true;
  }());
  const auto warning = logs.find("failed to accept inbound i2cp connection");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->field("error"), "Connection(ReadTimeout)");
}

}  // namespace
