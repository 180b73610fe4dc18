// The I2CP server at scale: four of the fifty routers of the pools' simulated network serve
// I2CP, each to five clients of ours over its host's TCP. Every client opens a session (lease
// sets published), looks the sessions of the other routers up by hash, answers every request for
// a new lease set, and sends its share of 10,000 payloads to random ones of them. What arrives
// must be intact, once, numbered 0, 1, 2 ... at each receiver, and nearly all of it. Then half the
// clients destroy their sessions and the others close their connections: every session ends and
// its pool shuts down. A second process runs the same seed at the same time and must write the
// same trace.
//
// KORVALEN_I2CP_SCALE=short runs a smaller form of the same run (the sanitizer build's).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "korvalen-base/log/capture.hpp"
#include "korvalen-base/log/filter.hpp"
#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/i2cp/tests/test_client.hpp"
#include "korvalen-core/tunnel/pool/network/tests/second_process.hpp"
#include "korvalen-core/tunnel/pool/network/tests/sim_network.hpp"

namespace {

using namespace korvalen_core;
using namespace korvalen_core::i2cp::testing;
using namespace std::chrono_literals;
using R = korvalen_runtime::sim::SimRuntime;
using SimNetwork = tunnel::pool::network::testing::SimNetwork;
using tunnel::pool::network::testing::scale_seed;
using tunnel::pool::network::testing::SecondProcess;
using tunnel::pool::network::testing::trace_digest;
using korvalen_base::log::CaptureLogs;
using korvalen_base::log::Filter;
using korvalen_base::log::Level;
using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;
using korvalen_base::task::Async;
using korvalen_base::task::Unit;

constexpr std::uint16_t kI2cpPort = 7654;

struct Scale {
  std::size_t servers;
  std::size_t sessions_per_server;
  std::size_t payloads;
  // Between two payloads of one client: the full run sends for ten minutes, past the first
  // tunnels' end, so every client signs new lease sets while its payloads flow.
  korvalen_base::task::Duration interval;
};

constexpr Scale kFull{4, 5, 10'000, 1200ms};
constexpr Scale kShort{2, 2, 400, 500ms};

const Scale& scale() {
  const char* form = std::getenv("KORVALEN_I2CP_SCALE");
  return form != nullptr && std::string(form) == "short" ? kShort : kFull;
}

struct Draw {
  std::uint64_t state;
  std::size_t below(std::size_t n) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::size_t>(state % n);
  }
};

// The n-th payload of a sender, 200 B to 2 KiB: sender and number first, then bytes that follow
// from both, behind a payload header.
Bytes payload_of(std::size_t sender, std::size_t n) {
  Bytes data(200 + (n * 131 + sender * 17) % 1849);
  data[0] = static_cast<std::uint8_t>(sender);
  data[1] = static_cast<std::uint8_t>(n >> 8);
  data[2] = static_cast<std::uint8_t>(n);
  for (std::size_t i = 3; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(n * 29 + i * 11 + sender);
  return payload(18, data);
}

enum class Finish { None, Destroy, Close };

// One client, driven by its task and steered by the test between runs of the simulation.
struct ClientState {
  std::size_t index;
  std::string name;  // its pool's nickname
  ClientIdentity<R> identity;
  bool opened = false;
  bool failed = false;
  std::uint16_t session_id = 0;

  // Steering.
  std::vector<std::size_t> remotes;  // client indices to look up
  bool look_up = false;
  std::vector<std::size_t> plan;  // the remote of each payload to send
  bool send = false;
  Finish finish = Finish::None;

  // What it saw.
  std::set<std::size_t> found;
  std::size_t lookups_sent = 0;
  std::size_t sent = 0;
  std::size_t lease_set_requests = 0;
  std::uint32_t next_message_id = 0;
  std::size_t out_of_order_ids = 0;
  std::size_t foreign_session = 0;
  bool destroyed = false;
  bool closed = false;
};

struct Shared {
  std::vector<std::shared_ptr<ClientState>> clients;
  // (sender, number) -> the receiver it was sent to.
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> sent;
  // (sender, number) -> times it arrived intact at the client it was sent to.
  std::map<std::pair<std::size_t, std::size_t>, int> arrived;
  std::size_t damaged = 0;
};

void on_payload(Shared& shared, ClientState& me, const Frame& frame) {
  if (frame.body.size() < 10 + 13) {
    ++shared.damaged;
    return;
  }
  if (wire::load_be16(frame.body.data()) != me.session_id) ++me.foreign_session;
  if (wire::load_be32(frame.body.data() + 2) != me.next_message_id) ++me.out_of_order_ids;
  me.next_message_id = wire::load_be32(frame.body.data() + 2) + 1;
  const Bytes delivered(frame.body.begin() + 10, frame.body.end());
  const std::size_t sender = delivered[10];
  const std::size_t n = std::size_t{delivered[11]} << 8 | delivered[12];
  const auto planned = shared.sent.find({sender, n});
  if (wire::load_be32(frame.body.data() + 6) != delivered.size() || planned == shared.sent.end() ||
      planned->second != me.index || delivered != payload_of(sender, n)) {
    ++shared.damaged;
    return;
  }
  ++shared.arrived[{sender, n}];
}

Async<Unit> drive(SocketAddr server, std::shared_ptr<ClientState> me, std::shared_ptr<Shared> shared) {
  std::vector<std::pair<std::string, std::string>> options;
  options.emplace_back("inbound.nickname", me->name);
  options.emplace_back("i2cp.dontPublishLeaseSet", "false");
  auto opened = co_await open_session<R>(server, me->identity, std::move(options));
  if (!opened) {
    me->failed = true;
    co_return Unit{};
  }
  me->session_id = opened->session_id;
  me->opened = true;
  auto& client = opened->client;
  auto next_send = R::time_since_epoch();
  std::map<std::size_t, korvalen_base::task::Duration> retry_at;  // remote -> when to ask again
  bool destroy_sent = false;
  for (;;) {
    if (me->look_up) {
      for (const auto remote : me->remotes) {
        if (me->found.contains(remote)) continue;
        auto at = retry_at.find(remote);
        if (at != retry_at.end() && R::time_since_epoch() < at->second) continue;
        retry_at[remote] = R::time_since_epoch() + 15s;
        const auto& id = shared->clients[remote]->identity.destination.id();
        auto sent = host_lookup_hash(me->session_id, static_cast<std::uint32_t>(remote), 10'000, id.to_vec());
        (void)co_await client.send(std::move(sent));
        ++me->lookups_sent;
      }
    }
    if (me->send && me->sent < me->plan.size() && R::time_since_epoch() >= next_send) {
      const std::size_t to = me->plan[me->sent];
      shared->sent[{me->index, me->sent}] = to;
      auto sent = send_message_expires(me->session_id, shared->clients[to]->identity.destination,
                                       payload_of(me->index, me->sent));
      (void)co_await client.send(std::move(sent));
      ++me->sent;
      next_send = R::time_since_epoch() + scale().interval;
    }
    if (me->finish == Finish::Close) co_return Unit{};  // dropping the client closes its connection
    if (me->finish == Finish::Destroy && !destroy_sent) {
      destroy_sent = true;
      (void)co_await client.send(destroy_session(me->session_id));
    }
    auto frame = co_await client.next(50ms);
    if (!frame) {
      if (client.closed()) {
        me->closed = true;
        co_return Unit{};
      }
      continue;
    }
    switch (frame->type) {
      case message_type::kRequestVariableLeaseSet: {
        ++me->lease_set_requests;
        auto answer = me->identity.create_lease_set2(me->session_id, leases_of(frame->body));
        (void)co_await client.send(std::move(answer));
        break;
      }
      case message_type::kMessagePayload:
        on_payload(*shared, *me, *frame);
        break;
      case message_type::kHostReply: {
        const auto remote = wire::load_be32(frame->body.data() + 2);
        if (frame->body[6] == 0 && remote < shared->clients.size()) {
          const auto& want = shared->clients[remote]->identity.destination.serialized_bytes();
          if (Bytes(frame->body.begin() + 7, frame->body.end()) == Bytes(want.begin(), want.end())) me->found.insert(remote);
        }
        break;
      }
      case message_type::kSessionStatus:
        if (frame->body.size() >= 3 && frame->body[2] == 0 && wire::load_be16(frame->body.data()) == me->session_id) {
          me->destroyed = true;
        }
        break;
      default:
        break;
    }
  }
}

bool run_until(SimNetwork& net, korvalen_base::task::Duration limit, const std::function<bool()>& done) {
  const auto end = net.sim.now().since_start() + limit;
  while (!done()) {
    if (net.sim.now().since_start() >= end) return false;
    net.sim.run_for(1s);
  }
  return true;
}

std::string ms(korvalen_base::task::Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

template <class F>
bool every(const Shared& shared, F f) {
  return std::all_of(shared.clients.begin(), shared.clients.end(), [&](const auto& c) { return f(*c); });
}

void run_sessions(std::uint64_t seed, std::string& trace) {
  const Scale& s = scale();
  auto nodes = tunnel::pool::network::testing::spread_nodes(50, 3, 0, 10);
  std::vector<std::size_t> servers;
  for (std::size_t k = 0; k < s.servers; ++k) {
    servers.push_back(7 + 12 * k);
    nodes[servers.back()].i2cp = config::I2cpConfig{"127.0.0.1", kI2cpPort};
  }
  SimNetwork net(std::move(nodes), seed);
  net.jitter_links(seed);
  net.start_all_early();
  for (std::size_t i = 0; i < net.size(); ++i) ASSERT_TRUE(net.running(i)) << "router " << i;
  net.sim.run_for(60s);

  Filter filter(Level::Warn);
  filter.add_directive("korvalen::sam", Level::Info);  // the pools' shutdown line
  filter.add_directive("korvalen::i2cp", Level::Info);
  CaptureLogs logs(filter);

  auto shared = std::make_shared<Shared>();
  const std::size_t count = s.servers * s.sessions_per_server;
  for (std::size_t i = 0; i < count; ++i) {
    auto client = std::make_shared<ClientState>();
    client->index = i;
    client->name = "client-" + std::to_string(i);
    shared->clients.push_back(std::move(client));
  }
  const auto server_of = [&](std::size_t client) { return client / s.sessions_per_server; };
  for (const auto& client : shared->clients) {
    net.host(servers[server_of(client->index)])
        .spawn(drive(SocketAddr(IpAddr::loopback_v4(), kI2cpPort), client, shared));
  }
  ASSERT_TRUE(run_until(net, 180s, [&] { return every(*shared, [](const auto& c) { return c.opened || c.failed; }); }));
  ASSERT_TRUE(every(*shared, [](const auto& c) { return c.opened; })) << "a session was refused";
  trace += "opened at " + ms(net.sim.now().since_start()) + "\n";
  // Time for the lease sets to reach the floodfills.
  net.sim.run_for(30s);

  // Every client looks up the sessions of the other routers by hash.
  for (auto& client : shared->clients) {
    for (std::size_t other = 0; other < count; ++other) {
      if (server_of(other) != server_of(client->index)) client->remotes.push_back(other);
    }
    client->look_up = true;
  }
  const bool found = run_until(net, 180s, [&] {
    return every(*shared, [](const auto& c) { return c.found.size() == c.remotes.size(); });
  });
  for (const auto& client : shared->clients) {
    EXPECT_EQ(client->found.size(), client->remotes.size()) << client->name << " after " << client->lookups_sent << " lookups";
  }
  ASSERT_TRUE(found);
  trace += "found at " + ms(net.sim.now().since_start()) + "\n";

  // The payloads, each to a random session of another router.
  Draw draw{seed * 0x9e3779b97f4a7c15ULL + 3};
  for (auto& client : shared->clients) {
    const std::size_t share = s.payloads / count + (client->index < s.payloads % count ? 1 : 0);
    for (std::size_t n = 0; n < share; ++n) client->plan.push_back(client->remotes[draw.below(client->remotes.size())]);
    client->send = true;
  }
  const auto sending = net.sim.now().since_start();
  ASSERT_TRUE(run_until(net, 900s, [&] { return every(*shared, [](const auto& c) { return c.sent == c.plan.size(); }); }));
  const auto arrived_all = [&] { return shared->arrived.size() == s.payloads; };
  run_until(net, 60s, arrived_all);
  net.sim.run_for(5s);
  trace += "sent after " + ms(net.sim.now().since_start() - sending) + "\n";

  EXPECT_EQ(shared->sent.size(), s.payloads);
  EXPECT_EQ(shared->damaged, 0u);
  EXPECT_GE(shared->arrived.size(), s.payloads * 95 / 100);
  for (const auto& [key, times] : shared->arrived) EXPECT_EQ(times, 1) << key.first << "/" << key.second;
  std::size_t delivered = 0;
  for (const auto& client : shared->clients) {
    EXPECT_EQ(client->out_of_order_ids, 0u) << client->name;
    EXPECT_EQ(client->foreign_session, 0u) << client->name;
    // The full run outlives the first tunnels: the router asked for new lease sets.
    if (&s == &kFull) {
      EXPECT_GE(client->lease_set_requests, 1u) << client->name;
    }
    delivered += client->next_message_id;
    trace += client->name + " " + std::to_string(client->next_message_id) + " " +
             std::to_string(client->lease_set_requests) + "\n";
  }
  EXPECT_EQ(delivered, shared->arrived.size());
  std::cout << shared->arrived.size() << " of " << s.payloads << " payloads arrived\n";

  // Half the clients destroy their sessions, the others close their connections: every session
  // ends and takes its pool with it.
  for (auto& client : shared->clients) client->finish = client->index % 2 == 0 ? Finish::Destroy : Finish::Close;
  const auto pools_down = [&] {
    std::set<std::string> names;
    for (const auto& e : logs.events())
      if (e.message == "tunnel pool shutting down") names.insert(e.field("name").value_or(""));
    std::size_t down = 0;
    for (const auto& client : shared->clients) down += names.contains(client->name) ? 1 : 0;
    return down;
  };
  const bool ended = run_until(net, 60s, [&] {
    return pools_down() == count && every(*shared, [](const auto& c) { return c.finish == Finish::Close || c.closed; });
  });
  EXPECT_TRUE(ended) << pools_down() << " of " << count << " pools shut down";
  for (const auto& client : shared->clients) {
    if (client->finish != Finish::Destroy) continue;
    EXPECT_TRUE(client->destroyed) << client->name;
    EXPECT_TRUE(client->closed) << client->name;
  }
  // Only the exploratory pools' tunnels are left (three each way, six while they renew).
  for (const auto i : servers) {
    EXPECT_LE(net.gauge(i, "inbound_tunnel_count"), 6.0) << "router " << i;
    EXPECT_LE(net.gauge(i, "outbound_tunnel_count"), 6.0) << "router " << i;
  }
  for (std::size_t i = 0; i < net.size(); ++i) EXPECT_TRUE(net.running(i)) << "router " << i;

  if (::testing::Test::HasFailure()) {
    std::map<std::string, int> by;
    for (const auto& e : logs.events())
      if (e.level >= Level::Warn) ++by[e.target + ": " + e.message + " " + e.field("message_type").value_or("")];
    for (const auto& [line, n] : by) std::cout << "  " << n << " x " << line << "\n";
  }
  for (const auto i : servers) trace += net.host(i).metrics().render_prometheus();
  trace += "end at " + ms(net.sim.now().since_start()) + "\n";
}

// The same run in a second process, started by the test below.
TEST(I2cpNetworkTrace, WritesTheDigestOfOneSeed) {
  const char* out = SecondProcess::trace_out();
  if (out == nullptr) GTEST_SKIP() << "run by I2cpNetwork.SessionsOnFourRoutersOfFiftyExchangePayloads";
  std::string trace;
  run_sessions(scale_seed(47), trace);
  std::ofstream(out) << trace_digest(trace);
}

TEST(I2cpNetwork, SessionsOnFourRoutersOfFiftyExchangePayloads) {
  SecondProcess second("I2cpNetworkTrace.*", "i2cp_network_trace");
  std::string trace;
  run_sessions(scale_seed(47), trace);
  const auto [status, other] = second.join();
  EXPECT_EQ(status, 0) << second.command();
  EXPECT_EQ(trace_digest(trace), other) << "the traces of one seed differ";
}

}  // namespace
