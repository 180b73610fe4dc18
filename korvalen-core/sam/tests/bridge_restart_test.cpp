// A remote that comes back under the same destination with new tunnels: two SAM bridges on two
// routers of a simulated network, B's session serving an echo server through STREAM FORWARD. A
// reaches it, then B's client ends the session and creates it again from the same private keys:
// new tunnels, a new lease set, new session keys. A's bridge still holds B's old lease set, valid
// for minutes yet, and the ratchet session of B's old session. The first CONNECT after the
// restart tries the dead tunnels and is refused; the next one must reach B's new session, long
// before the old lease set expires.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvalen-base/task/async.hpp"
#include "korvalen-core/sam/testing/network_clients.hpp"
#include "korvalen-core/sam/tests/bridge_network_fixture.hpp"
#include "korvalen-core/tunnel/pool/network/tests/sim_network.hpp"

namespace {

using namespace korvalen_core;
using namespace std::chrono_literals;
using R = korvalen_runtime::sim::SimRuntime;
using SimNetwork = tunnel::pool::network::testing::SimNetwork;
using korvalen_base::task::Async;
using korvalen_base::task::Unit;
using namespace sam::testing;

constexpr std::uint16_t kEchoPort = 9000;
constexpr std::string_view kCreated = "SESSION STATUS RESULT=OK DESTINATION=";

// B's session `id` from `keys` ("TRANSIENT" for new ones) with its FORWARD to the echo server;
// the private keys of the session, or nothing when it did not come up within `limit`.
struct Served {
  std::shared_ptr<Seen> session = std::make_shared<Seen>();
  std::shared_ptr<Seen> forward = std::make_shared<Seen>();
  std::string keys;
};

Served serve(SimNetwork& net, std::size_t host, const std::string& id, const std::string& keys) {
  Served served;
  net.host(host).spawn(
      create_session(id, served.session, "SESSION CREATE STYLE=STREAM ID=" + id + " DESTINATION=" + keys + "\n"));
  run_until(net, 120s, [&] { return !served.session->me.empty(); });
  const auto& created = served.session->created;
  if (created.rfind(kCreated, 0) != 0) return served;
  served.keys = created.substr(kCreated.size(), created.size() - kCreated.size() - 1);
  net.host(host).spawn(listen("STREAM FORWARD ID=" + id + " PORT=" + std::to_string(kEchoPort) + "\n", served.forward));
  run_until(net, 10s, [&] { return !served.forward->listen_status.empty(); });
  return served;
}

// One CONNECT from A's session with a few KiB through the echo; what it saw.
std::shared_ptr<Seen> exchange(SimNetwork& net, std::size_t host, const std::string& target, std::uint8_t seed) {
  auto seen = std::make_shared<Seen>();
  net.host(host).spawn(connect_and_exchange(target, pattern(4096, seed), seen));
  run_until(net, 120s, [&] { return seen->done; });
  return seen;
}

TEST(SamBridgeRestart, RemoteBackWithNewTunnelsIsReachedAgainBeforeItsOldLeaseSetExpires) {
  const std::size_t ia = 5, ib = 13;
  SimNetwork net(two_bridge_plans(ia, ib), 91);
  net.jitter_links(91);
  net.start_all_early();
  for (std::size_t i = 0; i < net.size(); ++i) ASSERT_TRUE(net.running(i)) << "router " << i;
  net.sim.run_for(60s);
  ASSERT_TRUE(start_echo_server(net.host(ib), kEchoPort, std::make_shared<std::vector<std::string>>()));

  auto a = std::make_shared<Seen>();
  net.host(ia).spawn(create_session("a", a));
  auto first = serve(net, ib, "b", "TRANSIENT");
  run_until(net, 60s, [&] { return !a->me.empty(); });
  ASSERT_FALSE(a->me.empty()) << a->created;
  ASSERT_FALSE(first.keys.empty()) << first.session->created;
  ASSERT_EQ(first.forward->listen_status, "STREAM STATUS RESULT=OK\n");
  const auto b_me = first.session->me;
  net.sim.run_for(30s);  // B's lease set reaches the floodfills

  auto before = exchange(net, ia, b_me, 1);
  ASSERT_EQ(before->connect_status, "STREAM STATUS RESULT=OK\n");
  ASSERT_TRUE(before->echoed && *before->echoed == pattern(4096, 1));
  // A cached B's lease set now; it stays current for ten minutes.
  const auto cached_at = net.sim.now();

  // B's client ends its session and, once the bridge has let the destination go, creates it
  // again from the same keys.
  first.forward->listener_socket.reset();
  first.session->control.reset();
  Served second;
  for (int attempt = 0; attempt < 10 && second.keys.empty(); ++attempt) {
    net.sim.run_for(10s);
    second = serve(net, ib, "b" + std::to_string(attempt), first.keys);
  }
  ASSERT_EQ(second.keys, first.keys) << second.session->created;
  ASSERT_EQ(second.session->me, b_me);
  ASSERT_EQ(second.forward->listen_status, "STREAM STATUS RESULT=OK\n");
  net.sim.run_for(30s);  // the new lease set reaches the floodfills

  // The first try goes to the tunnels that died with B's old session.
  auto stale = exchange(net, ia, b_me, 2);
  EXPECT_EQ(stale->connect_status, "STREAM STATUS RESULT=CANT_REACH_PEER\n");

  // The next looks B up again and reaches its new session.
  auto again = exchange(net, ia, b_me, 3);
  EXPECT_EQ(again->connect_status, "STREAM STATUS RESULT=OK\n");
  ASSERT_TRUE(again->echoed.has_value());
  EXPECT_TRUE(*again->echoed == pattern(4096, 3));
  EXPECT_LT(net.sim.now() - cached_at, 9min) << "the old lease set must still have been current";
  EXPECT_TRUE(net.running(ia));
  EXPECT_TRUE(net.running(ib));
}

}  // namespace
