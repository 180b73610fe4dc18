// SAM bridges at scale: ten of the fifty routers of the pools' simulated network run a bridge,
// each with ten sessions made by clients over its host's TCP. Streams between random pairs of
// sessions on different bridges go through STREAM ACCEPT and STREAM FORWARD, each moving its
// bytes both ways; repliable datagrams go between DATAGRAM sessions over the hosts' UDP while the
// streams run. Every stream must come back intact, every datagram that arrives must be whole,
// once, from the sender it names, and every session must end when its client closes, also with a
// second round of long streams still moving data: the bridge logs "session terminated" after the
// session's pool shut down, and every stream's clients see their sockets closed. A second process
// runs the same seed at the same time and must write the same trace.
//
// KORVALEN_SAM_SCALE=short runs a smaller form of the same run (the sanitizer build's).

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
#include "korvalen-core/sam/metrics.hpp"
#include "korvalen-core/sam/testing/network_clients.hpp"
#include "korvalen-core/tunnel/pool/network/tests/second_process.hpp"
#include "korvalen-core/tunnel/pool/network/tests/sim_network.hpp"

namespace {

using namespace korvalen_core;
using namespace korvalen_core::sam::testing;
using namespace std::chrono_literals;
using SimNetwork = tunnel::pool::network::testing::SimNetwork;
using tunnel::pool::network::testing::scale_seed;
using tunnel::pool::network::testing::SecondProcess;
using tunnel::pool::network::testing::trace_digest;
using korvalen_base::log::CaptureLogs;
using korvalen_base::log::Filter;
using korvalen_base::log::Level;
using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;

constexpr std::uint16_t kEchoPort = 9000;
constexpr std::uint16_t kFirstClientUdpPort = 7100;

struct Scale {
  std::size_t bridges;
  std::size_t forward_per_bridge;   // STREAM sessions behind STREAM FORWARD
  std::size_t accept_per_bridge;    // STREAM sessions whose clients accept
  std::size_t datagram_per_bridge;  // DATAGRAM sessions
  std::size_t streams;
  std::size_t stream_bytes;
  std::size_t datagrams;
  std::size_t cut_streams;  // still running when the clients close
};

constexpr Scale kFull{10, 4, 4, 2, 300, 64 * 1024, 1000, 40};
constexpr Scale kShort{4, 2, 2, 1, 24, 16 * 1024, 80, 8};

const Scale& scale() {
  const char* form = std::getenv("KORVALEN_SAM_SCALE");
  return form != nullptr && std::string(form) == "short" ? kShort : kFull;
}

// A small generator of its own, so that the test's choices follow from its seed alone.
struct Draw {
  std::uint64_t state;
  std::size_t below(std::size_t n) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::size_t>(state % n);
  }
};

enum class Kind { Forward, Accept, Datagram };

struct Session {
  std::size_t bridge;  // index into the bridges' routers
  std::string id;
  Kind kind;
  std::uint16_t udp_port = 0;  // a DATAGRAM session's client port
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

struct Stream {
  std::size_t from;  // session indices
  std::size_t to;
  Bytes data;
  std::shared_ptr<Seen> connector = std::make_shared<Seen>();
  std::shared_ptr<Seen> acceptor;  // ACCEPT only
  std::optional<korvalen_base::task::Duration> finished_at;
};

// The destination that starts a line "<base64> ..." or "<base64>\n".
std::string destination_of(const std::string& line) { return line.substr(0, line.find_first_of(" \n")); }

// ---- datagrams ------------------------------------------------------------------------------

// The n-th datagram of a sender: sender and number in its first four bytes, then bytes that follow
// from both; 1 to 8 KiB long.
Bytes datagram_body(std::size_t sender, std::size_t n) {
  const std::size_t len = 1024 + (n * 977 + sender * 131) % (7 * 1024);
  Bytes out(len);
  out[0] = static_cast<std::uint8_t>(sender >> 8);
  out[1] = static_cast<std::uint8_t>(sender);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
  for (std::size_t i = 4; i < len; ++i) out[i] = static_cast<std::uint8_t>(n * 31 + i * 7 + sender * 13);
  return out;
}

struct Datagrams {
  // (sender, number) -> the session it was sent to.
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> sent;
  // (sender, number) -> times it arrived at the right session, intact and with its sender's line.
  std::map<std::pair<std::size_t, std::size_t>, int> arrived;
  std::size_t damaged = 0;
};

Async<Unit> send_datagrams(std::string id, std::vector<std::pair<std::size_t, std::string>> plan, std::size_t sender,
                           std::shared_ptr<Datagrams> seen) {
  auto socket = co_await R::UdpSocket::bind(SocketAddr(IpAddr::loopback_v4(), 0));
  if (!socket) co_return Unit{};
  const SocketAddr bridge(IpAddr::loopback_v4(), kSamUdpPort);
  for (std::size_t n = 0; n < plan.size(); ++n) {
    const std::string header = "3.0 " + id + " " + plan[n].second + "\n";
    Bytes datagram(header.begin(), header.end());
    const Bytes body = datagram_body(sender, n);
    datagram.insert(datagram.end(), body.begin(), body.end());
    (void)co_await poll_fn([&](Context& cx) { return socket->poll_send_to(cx, datagram, bridge); });
    seen->sent[{sender, n}] = plan[n].first;
    auto pause = R::timer(100ms);
    co_await pause;
  }
  co_return Unit{};
}

// A DATAGRAM session's client port: each datagram starts with its sender's destination line.
Async<Unit> receive_datagrams(std::uint16_t port, std::size_t self, std::shared_ptr<std::vector<Session>> sessions,
                              std::shared_ptr<Datagrams> seen) {
  auto socket = co_await R::UdpSocket::bind(SocketAddr(IpAddr::loopback_v4(), port));
  if (!socket) co_return Unit{};
  Bytes buffer(65535);
  for (;;) {
    auto got = co_await poll_fn([&](Context& cx) { return socket->poll_recv_from(cx, buffer); });
    if (!got) co_return Unit{};
    const auto end = buffer.begin() + static_cast<std::ptrdiff_t>(got->first);
    const auto newline = std::find(buffer.begin(), end, '\n');
    if (newline == end || end - newline < 5) {
      ++seen->damaged;
      continue;
    }
    const std::string line(buffer.begin(), newline);
    const Bytes body(newline + 1, end);
    const std::size_t sender = std::size_t{body[0]} << 8 | body[1];
    const std::size_t n = std::size_t{body[2]} << 8 | body[3];
    const auto planned = seen->sent.find({sender, n});
    if (sender >= sessions->size() || planned == seen->sent.end() || planned->second != self ||
        line != (*sessions)[sender].seen->me + " FROM_PORT=0 TO_PORT=0" || body != datagram_body(sender, n)) {
      ++seen->damaged;
      continue;
    }
    ++seen->arrived[{sender, n}];
  }
}

// ---- the run --------------------------------------------------------------------------------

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

// Runs the whole scenario with `seed`; its trace (what happened when, in virtual time) in `trace`.
void run_bridges(std::uint64_t seed, std::string& trace) {
  const Scale& s = scale();
  auto nodes = tunnel::pool::network::testing::spread_nodes(50, 3, 0, 10);
  std::vector<std::size_t> bridges;
  for (std::size_t b = 0; b < s.bridges; ++b) {
    bridges.push_back(5 + 4 * b);
    nodes[bridges.back()].sam = config::SamConfig{"127.0.0.1", kSamPort, kSamUdpPort};
  }
  SimNetwork net(std::move(nodes), seed);
  net.jitter_links(seed);
  net.start_all_early();
  for (std::size_t i = 0; i < net.size(); ++i) ASSERT_TRUE(net.running(i)) << "router " << i;
  net.sim.run_for(60s);

  Filter filter(Level::Warn);
  filter.add_directive("korvalen::sam", Level::Info);
  CaptureLogs logs(filter);

  // The sessions: FORWARD, ACCEPT and DATAGRAM ones on every bridge.
  auto sessions = std::make_shared<std::vector<Session>>();
  for (std::size_t b = 0; b < s.bridges; ++b) {
    auto add = [&](Kind kind, std::size_t count) {
      for (std::size_t k = 0; k < count; ++k) {
        Session session{b, "s" + std::to_string(sessions->size()), kind};
        if (kind == Kind::Datagram) session.udp_port = static_cast<std::uint16_t>(kFirstClientUdpPort + k);
        sessions->push_back(std::move(session));
      }
    };
    add(Kind::Forward, s.forward_per_bridge);
    add(Kind::Accept, s.accept_per_bridge);
    add(Kind::Datagram, s.datagram_per_bridge);
  }
  for (auto& session : *sessions) {
    std::string line;
    if (session.kind == Kind::Datagram) {
      line = "SESSION CREATE STYLE=DATAGRAM ID=" + session.id + " DESTINATION=TRANSIENT PORT=" +
             std::to_string(session.udp_port) + "\n";
    }
    net.host(bridges[session.bridge]).spawn(create_session(session.id, session.seen, line));
  }
  const auto all_created = [&] {
    return std::all_of(sessions->begin(), sessions->end(), [](const Session& x) { return !x.seen->me.empty(); });
  };
  ASSERT_TRUE(run_until(net, 180s, all_created)) << "not every session was created";
  for (const auto& session : *sessions) {
    ASSERT_EQ(session.seen->created.rfind("SESSION STATUS RESULT=OK", 0), 0u) << session.id << ": " << session.seen->created;
  }
  trace += "created at " + ms(net.sim.now().since_start()) + "\n";

  // One echo server per bridge's host behind its FORWARD sessions.
  std::vector<std::shared_ptr<std::vector<std::string>>> forwarded(s.bridges);
  for (std::size_t b = 0; b < s.bridges; ++b) {
    forwarded[b] = std::make_shared<std::vector<std::string>>();
    ASSERT_TRUE(start_echo_server(net.host(bridges[b]), kEchoPort, forwarded[b]));
  }
  std::vector<std::shared_ptr<Seen>> forwards;
  for (const auto& session : *sessions) {
    if (session.kind != Kind::Forward) continue;
    forwards.push_back(session.seen);
    net.host(bridges[session.bridge])
        .spawn(listen("STREAM FORWARD ID=" + session.id + " PORT=" + std::to_string(kEchoPort) + "\n", session.seen));
  }
  net.sim.run_for(5s);
  for (const auto& seen : forwards) ASSERT_EQ(seen->listen_status, "STREAM STATUS RESULT=OK\n");
  // Time for the lease sets to reach the floodfills.
  net.sim.run_for(30s);

  // The streams: from a random STREAM session to one on another bridge, ACCEPT and FORWARD in turn.
  Draw draw{seed * 0x9e3779b97f4a7c15ULL + 7};
  std::vector<std::size_t> of_kind[3];
  for (std::size_t i = 0; i < sessions->size(); ++i) of_kind[static_cast<int>((*sessions)[i].kind)].push_back(i);
  std::vector<std::size_t> stream_sessions = of_kind[0];
  stream_sessions.insert(stream_sessions.end(), of_kind[1].begin(), of_kind[1].end());
  // Plans `count` streams of `bytes` each way and starts them: the acceptors first, then the
  // connectors once every ACCEPT is registered.
  const auto start_streams = [&](std::size_t count, std::size_t bytes, std::size_t first) {
    std::vector<Stream> planned;
    for (std::size_t n = first; n < first + count; ++n) {
      const auto& targets = of_kind[n % 2 == 0 ? static_cast<int>(Kind::Accept) : static_cast<int>(Kind::Forward)];
      const std::size_t to = targets[draw.below(targets.size())];
      std::size_t from;
      do from = stream_sessions[draw.below(stream_sessions.size())];
      while ((*sessions)[from].bridge == (*sessions)[to].bridge);
      Bytes data = pattern(bytes, static_cast<std::uint8_t>(n));
      for (int i = 0; i < 4; ++i) data[i] = static_cast<std::uint8_t>(n >> (8 * i));
      planned.push_back(Stream{from, to, std::move(data), std::make_shared<Seen>(), nullptr, std::nullopt});
    }
    for (auto& stream : planned) {
      const auto& to = (*sessions)[stream.to];
      if (to.kind != Kind::Accept) continue;
      stream.acceptor = std::make_shared<Seen>();
      net.host(bridges[to.bridge]).spawn(accept_and_echo(to.id, stream.acceptor));
    }
    net.sim.run_for(2s);
    for (const auto& stream : planned) {
      if (stream.acceptor) {
        EXPECT_EQ(stream.acceptor->listen_status, "STREAM STATUS RESULT=OK\n");
      }
    }
    for (auto& stream : planned) {
      const auto& from = (*sessions)[stream.from];
      net.host(bridges[from.bridge])
          .spawn(connect_and_exchange((*sessions)[stream.to].seen->me, stream.data, stream.connector, from.id));
    }
    return planned;
  };
  std::vector<Stream> streams = start_streams(s.streams, s.stream_bytes, 0);
  const auto streams_started = net.sim.now().since_start();

  // The datagrams, while the streams run: each DATAGRAM session sends its share to random
  // DATAGRAM sessions of other bridges.
  auto datagrams = std::make_shared<Datagrams>();
  const auto& datagram_sessions = of_kind[static_cast<int>(Kind::Datagram)];
  for (const auto i : datagram_sessions) {
    const auto& session = (*sessions)[i];
    net.host(bridges[session.bridge]).spawn(receive_datagrams(session.udp_port, i, sessions, datagrams));
  }
  for (std::size_t k = 0; k < datagram_sessions.size(); ++k) {
    const std::size_t sender = datagram_sessions[k];
    const std::size_t count = s.datagrams / datagram_sessions.size() + (k < s.datagrams % datagram_sessions.size() ? 1 : 0);
    std::vector<std::pair<std::size_t, std::string>> plan;
    while (plan.size() < count) {
      const std::size_t to = datagram_sessions[draw.below(datagram_sessions.size())];
      if ((*sessions)[to].bridge == (*sessions)[sender].bridge) continue;
      plan.emplace_back(to, (*sessions)[to].seen->me);
    }
    const auto& session = (*sessions)[sender];
    net.host(bridges[session.bridge]).spawn(send_datagrams(session.id, std::move(plan), sender, datagrams));
  }

  const auto all_done = [&] {
    bool done = true;
    for (auto& stream : streams) {
      if (stream.connector->done && !stream.finished_at) stream.finished_at = net.sim.now().since_start() - streams_started;
      done = done && stream.connector->done;
    }
    return done;
  };
  const bool finished = run_until(net, 600s, all_done);
  std::size_t unfinished = 0;
  for (const auto& stream : streams) unfinished += stream.connector->done ? 0 : 1;
  EXPECT_TRUE(finished) << unfinished << " of " << streams.size() << " streams did not finish";
  trace += "streams done after " + ms(net.sim.now().since_start() - streams_started) + "\n";
  std::cout << "streams done after " << ms(net.sim.now().since_start() - streams_started) << " ms\n";
  // The last datagrams' time to arrive.
  net.sim.run_for(30s);

  // Every stream intact both ways, every accepted or forwarded line naming its connector.
  std::map<std::size_t, std::multiset<std::string>> connectors_of;  // target session -> connectors' destinations
  std::size_t intact = 0;
  for (std::size_t n = 0; n < streams.size(); ++n) {
    const auto& stream = streams[n];
    EXPECT_EQ(stream.connector->connect_status, "STREAM STATUS RESULT=OK\n") << "stream " << n;
    const bool same = stream.connector->echoed && *stream.connector->echoed == stream.data;
    EXPECT_TRUE(same) << "stream " << n << ": " << (stream.connector->echoed ? stream.connector->echoed->size() : 0)
                      << " of " << stream.data.size() << " bytes back";
    intact += same ? 1 : 0;
    connectors_of[stream.to].insert((*sessions)[stream.from].seen->me);
    trace += "stream " + std::to_string(n) + " " + (stream.finished_at ? ms(*stream.finished_at) : "-") + "\n";
  }
  std::map<std::size_t, std::multiset<std::string>> accepted_by;
  for (const auto& stream : streams) {
    if (stream.acceptor) accepted_by[stream.to].insert(destination_of(stream.acceptor->accepted_line));
  }
  for (const auto& [target, accepted] : accepted_by) {
    EXPECT_TRUE(accepted == connectors_of[target]) << "the acceptors of " << (*sessions)[target].id;
  }
  for (std::size_t b = 0; b < s.bridges; ++b) {
    std::multiset<std::string> expected, got;
    for (const auto& [target, connectors] : connectors_of) {
        if ((*sessions)[target].bridge == b && (*sessions)[target].kind == Kind::Forward) {
        expected.insert(connectors.begin(), connectors.end());
      }
    }
    for (const auto& line : *forwarded[b]) got.insert(destination_of(line));
    EXPECT_TRUE(got == expected) << "the forwarded connections of bridge " << b;
  }

  // Datagrams: none altered or misdelivered, none twice, nine in ten at least.
  EXPECT_EQ(datagrams->sent.size(), s.datagrams);
  EXPECT_EQ(datagrams->damaged, 0u);
  for (const auto& [key, times] : datagrams->arrived) EXPECT_EQ(times, 1) << key.first << "/" << key.second;
  EXPECT_GE(datagrams->arrived.size(), s.datagrams * 9 / 10);
  trace += "datagrams " + std::to_string(datagrams->arrived.size()) + "\n";
  std::cout << intact << " of " << streams.size() << " streams intact, " << datagrams->arrived.size() << " of "
            << s.datagrams << " datagrams arrived\n";

  // A second round of streams, far longer, still moving data when every client closes: each
  // session ends after its pool shut down, and its bridge forgets it; every stream's clients on
  // both sides see their sockets closed.
  std::vector<Stream> cut = start_streams(s.cut_streams, 2 * 1024 * 1024, s.streams);
  net.sim.run_for(6s);
  std::size_t cut_early = 0;
  for (const auto& stream : cut) cut_early += stream.connector->done ? 1 : 0;
  EXPECT_EQ(cut_early, 0u) << "streams of the second round ended before their clients closed";
  const auto closed_at = net.sim.now().since_start();
  for (auto& session : *sessions) {
    net.on(bridges[session.bridge], [seen = session.seen](Context&) {
      seen->control.reset();
      seen->listener_socket.reset();
    });
  }
  const auto count_lines = [&](std::string_view message) {
    std::set<std::pair<std::string, std::string>> ended;  // (host, session id)
    for (const auto& e : logs.events()) {
      if (e.message == message) ended.emplace(e.host, e.field("session_id").value_or(""));
    }
    return ended.size();
  };
  const bool all_ended = run_until(net, 120s, [&] { return count_lines("session terminated") >= sessions->size(); });
  EXPECT_TRUE(all_ended) << count_lines("session terminated") << " of " << sessions->size() << " sessions ended";
  EXPECT_EQ(count_lines("tunnel pool shut down, shutting down session"), sessions->size());
  std::size_t cut_open = 0;
  for (const auto& stream : cut) {
    cut_open += stream.connector->done ? 0 : 1;
    cut_open += !stream.acceptor || stream.acceptor->done ? 0 : 1;
  }
  EXPECT_EQ(cut_open, 0u) << "client sockets of cut streams still open";
  for (std::size_t b = 0; b < s.bridges; ++b) {
    EXPECT_EQ(net.gauge(bridges[b], sam::metrics::kSamSessionCount), 0.0) << "bridge " << b;
    // Only the exploratory pool's tunnels are left (three each way, six while they renew).
    EXPECT_LE(net.gauge(bridges[b], "inbound_tunnel_count"), 6.0) << "bridge " << b;
    EXPECT_LE(net.gauge(bridges[b], "outbound_tunnel_count"), 6.0) << "bridge " << b;
  }
  trace += "sessions ended after " + ms(net.sim.now().since_start() - closed_at) + "\n";
  for (std::size_t i = 0; i < net.size(); ++i) EXPECT_TRUE(net.running(i)) << "router " << i;

  if (::testing::Test::HasFailure()) {
    std::map<std::string, int> by;
    for (const auto& e : logs.events())
      if (e.level >= Level::Warn) ++by[e.target + ": " + e.message];
    for (const auto& [line, n] : by) std::cout << "  " << n << " x " << line << "\n";
  }
  for (const auto b : bridges) trace += net.host(b).metrics().render_prometheus();
  trace += "end at " + ms(net.sim.now().since_start()) + "\n";
}

// The same run in a second process, started by the test below; it writes its trace's digest to
// the file it is given.
TEST(SamBridgeScaleTrace, WritesTheDigestOfOneSeed) {
  const char* out = SecondProcess::trace_out();
  if (out == nullptr) GTEST_SKIP() << "run by SamBridgeScale.ManySessionsStreamsAndDatagramsOnFiftyRouters";
  std::string trace;
  run_bridges(scale_seed(91), trace);
  std::ofstream(out) << trace_digest(trace);
}

TEST(SamBridgeScale, ManySessionsStreamsAndDatagramsOnFiftyRouters) {
  SecondProcess second("SamBridgeScaleTrace.*", "sam_bridge_scale_trace");
  std::string trace;
  run_bridges(scale_seed(91), trace);
  const auto [status, other] = second.join();
  EXPECT_EQ(status, 0) << second.command();
  EXPECT_EQ(trace_digest(trace), other) << "the traces of one seed differ";
}

}  // namespace
