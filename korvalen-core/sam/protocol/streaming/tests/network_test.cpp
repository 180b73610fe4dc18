// Streams between destinations on different routers of the pools' fifty-router simulated network
// (secure mode, jittered links), each destination owned as a SAM session owns it (see
// stream_owner.hpp) and its clients simulated TCP connections on its router's host: ACCEPT plain
// and SILENT, concurrent streams both ways, SYNs held until an ACCEPT comes, a FORWARD echo
// service, bad SYNs from a third destination, a peer whose host dies, and shutdown. The run is
// repeated with the same seed and must give the same trace.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "korvalen-base/log/capture.hpp"
#include "korvalen-base/log/filter.hpp"
#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/sam/protocol/streaming/tests/stream_owner.hpp"

namespace korvalen_core::sam::protocol::streaming::network {
namespace {

using namespace std::chrono_literals;
using korvalen_base::log::CaptureLogs;
using korvalen_base::log::Filter;
using korvalen_base::log::Level;
using Bytes = std::vector<std::uint8_t>;

Bytes data_of(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  std::uint32_t x = 0x9e3779b9u * (seed + 1u);
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}
Bytes text(std::string_view t) { return Bytes(t.begin(), t.end()); }
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A SAM client on a router's host: writes what it is given, reads everything into one buffer.
struct Client {
  std::optional<R::TcpStream> stream;
  Bytes to_write;
  std::size_t written = 0;
  Bytes received;
  bool closed = false;
  std::optional<korvalen_base::task::Duration> closed_at;
  bool keep_writing = false;  // writes forever (as a client that never stops sending)
  bool write_failed = false;
  std::optional<korvalen_base::task::Waker> waker;

  Poll<Unit> poll(Context& cx) {
    waker = cx.waker();
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      bool progress = false;
      if (!closed && !write_failed && (written < to_write.size() || keep_writing)) {
        std::span<const std::uint8_t> rest = keep_writing ? std::span<const std::uint8_t>(buf).first(4096)
                                                          : std::span<const std::uint8_t>(to_write).subspan(written);
        auto n = stream->poll_write(cx, rest);
        if (n.is_ready()) {
          auto got = n.take();
          if (!got.ok() || *got == 0) {
            write_failed = true;
          } else {
            if (!keep_writing) written += *got;
            progress = true;
          }
        }
      }
      if (!closed) {
        auto n = stream->poll_read(cx, buf);
        if (n.is_ready()) {
          auto got = n.take();
          if (!got.ok() || *got == 0) {
            closed = true;
            closed_at = R::time_since_epoch();
          } else {
            received.insert(received.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
          }
          progress = true;
        }
      }
      if (closed && (keep_writing || write_failed || written >= to_write.size())) return Unit{};
      if (!progress) return korvalen_base::task::Pending;
    }
  }
};

std::shared_ptr<Client> start_client(SimNetwork& net, std::size_t router, korvalen_base::net::SocketAddr to, Bytes data) {
  auto client = std::make_shared<Client>();
  auto dialled = net.host(router).block_on(R::TcpStream::connect(to));
  client->stream.emplace(std::move(**dialled));
  client->to_write = std::move(data);
  net.host(router).spawn(korvalen_base::task::poll_fn([client](Context& cx) { return client->poll(cx); }));
  return client;
}

// An echo service at 127.0.0.1:port: for each connection, the first line (the remote's
// destination) is kept aside and everything after it is written back.
struct Echo {
  std::optional<R::TcpListener> listener;
  struct Conn {
    R::TcpStream stream;
    std::string first_line;
    bool line_done = false;
    Bytes pending;
    std::size_t echoed = 0;
  };
  std::vector<std::unique_ptr<Conn>> conns;
  Poll<Unit> poll(Context& cx) {
    for (;;) {
      auto accepted = listener->poll_accept(cx);
      if (accepted.is_pending()) break;
      auto got = accepted.take();
      if (!got) return Unit{};
      conns.push_back(std::make_unique<Conn>(Conn{std::move(got->first), {}, false, {}, 0}));
    }
    std::vector<std::uint8_t> buf(16 * 1024);
    for (auto& c : conns) {
      for (;;) {
        if (!c->pending.empty()) {
          auto n = c->stream.poll_write(cx, c->pending);
          if (n.is_pending()) break;
          auto got = n.take();
          if (!got.ok() || *got == 0) break;
          c->echoed += *got;
          c->pending.erase(c->pending.begin(), c->pending.begin() + static_cast<std::ptrdiff_t>(*got));
          continue;
        }
        auto n = c->stream.poll_read(cx, buf);
        if (n.is_pending()) break;
        auto got = n.take();
        if (!got.ok() || *got == 0) break;
        std::size_t at = 0;
        while (!c->line_done && at < *got) {
          const char ch = static_cast<char>(buf[at++]);
          if (ch == '\n') c->line_done = true; else c->first_line += ch;
        }
        c->pending.insert(c->pending.end(), buf.begin() + static_cast<std::ptrdiff_t>(at), buf.begin() + static_cast<std::ptrdiff_t>(*got));
      }
    }
    return korvalen_base::task::Pending;
  }
};

std::string hex_digest(const Bytes& b) {
  const auto d = crypto::sha256(b);
  return crypto::base64_encode(d);
}

std::string warnings(const CaptureLogs& logs) {
  std::map<std::string, int> by;
  for (const auto& e : logs.events())
    if (e.level >= Level::Warn || e.target.starts_with("korvalen::streaming")) ++by[e.target + ": " + e.message];
  std::string out;
  for (const auto& [t, n] : by) out += fmt::format("  {} x {}\n", n, t);
  return out;
}

bool run_until(SimNetwork& net, korvalen_base::task::Duration limit, const std::function<bool()>& done) {
  const auto end = net.sim.now().since_start() + limit;
  while (!done()) {
    if (net.sim.now().since_start() >= end) return false;
    net.sim.run_for(500ms);
  }
  return true;
}

void run_streams(std::uint64_t seed, std::string& fingerprint) {
  SimNetwork net(tunnel::pool::network::testing::spread_nodes(50, 3, 0, 10), seed);
  net.jitter_links(seed);
  const std::size_t ia = 5, ib = 17, ic = 29;
  net.start_all_early();
  net.sim.run_for(60s);
  Filter filter(Level::Warn);
  filter.add_directive("korvalen::destination", Level::Debug);
  filter.add_directive("korvalen::streaming", Level::Debug);
  CaptureLogs logs(filter);
  StreamOwner a(net, ia, tunnel::pool::TunnelPoolConfig{"stream-a", 2, 2, 3, 2});
  StreamOwner b(net, ib, tunnel::pool::TunnelPoolConfig{"stream-b", 2, 2, 2, 2});
  StreamOwner c(net, ic, tunnel::pool::TunnelPoolConfig{"stream-c", 3, 2, 2, 2});
  auto verified = [&](const StreamOwner& o) {
    if (!o.built()) return false;
    const auto text = fmt::format("{}", o.id());
    for (const auto& e : logs.events())
      if (e.message == "lease set storage verified" && e.field("local") == text) return true;
    return false;
  };
  ASSERT_TRUE(run_until(net, 240s, [&] { return verified(a) && verified(b) && verified(c); })) << "lease sets not verified";
  const Bytes ok = text("STREAM STATUS RESULT=OK\n");
  const Bytes a_line = text(crypto::base64_encode(a.identity().serialized_bytes()) + "\n");
  const Bytes c_line = text(crypto::base64_encode(c.identity().serialized_bytes()) + "\n");
  std::string trace;

  // ---- ACCEPT, plain: 1 MiB each way ----
  {
    const Bytes from_a = data_of(1 << 20, 1), from_b = data_of(1 << 20, 2);
    auto acceptor = start_client(net, ib, b.sam_address(), from_b);
    auto registered = b.listen(ListenerKind::ephemeral(), false, b.accept_client());
    ASSERT_TRUE(registered.ok());
    auto connector = start_client(net, ia, a.sam_address(), from_a);
    a.connect(b.id(), a.accept_client(), {});
    const Bytes want_a = concat(ok, from_b), want_b = concat(concat(ok, a_line), from_a);
    const auto started = net.sim.now().since_start();
    ASSERT_TRUE(run_until(net, 600s, [&] {
      return connector->received.size() >= want_a.size() && acceptor->received.size() >= want_b.size();
    })) << "plain ACCEPT: connector " << connector->received.size() << " acceptor " << acceptor->received.size();
    EXPECT_EQ(hex_digest(connector->received), hex_digest(want_a));
    EXPECT_EQ(hex_digest(acceptor->received), hex_digest(want_b));
    trace += fmt::format("plain {} ms; ", std::chrono::duration_cast<std::chrono::milliseconds>(net.sim.now().since_start() - started).count());
    std::cout << "1 MiB each way in " << std::chrono::duration_cast<std::chrono::seconds>(net.sim.now().since_start() - started).count() << " s\n";
  }

  // ---- ACCEPT SILENT, CONNECT SILENT: nothing before the data ----
  {
    const Bytes from_a = data_of(64 * 1024, 3), from_b = data_of(64 * 1024, 4);
    auto acceptor = start_client(net, ib, b.sam_address(), from_b);
    ASSERT_TRUE(b.listen(ListenerKind::ephemeral(), true, b.accept_client()).ok());
    auto connector = start_client(net, ia, a.sam_address(), from_a);
    a.connect(b.id(), a.accept_client(), {{"SILENT", "true"}});
    ASSERT_TRUE(run_until(net, 300s, [&] { return connector->received.size() >= from_b.size() && acceptor->received.size() >= from_a.size(); }));
    EXPECT_EQ(connector->received, from_b);
    EXPECT_EQ(acceptor->received, from_a);
  }

  // ---- concurrent streams both ways ----
  {
    constexpr int kEach = 20;
    std::vector<std::shared_ptr<Client>> acceptors_b, acceptors_a, connectors_a, connectors_b;
    for (int i = 0; i < kEach; ++i) {
      acceptors_b.push_back(start_client(net, ib, b.sam_address(), data_of(32 * 1024, 100)));
      ASSERT_TRUE(b.listen(ListenerKind::ephemeral(), true, b.accept_client()).ok());
      acceptors_a.push_back(start_client(net, ia, a.sam_address(), data_of(32 * 1024, 101)));
      ASSERT_TRUE(a.listen(ListenerKind::ephemeral(), true, a.accept_client()).ok());
    }
    for (int i = 0; i < kEach; ++i) {
      connectors_a.push_back(start_client(net, ia, a.sam_address(), data_of(32 * 1024, static_cast<std::uint8_t>(i))));
      a.connect(b.id(), a.accept_client(), {{"SILENT", "true"}});
      connectors_b.push_back(start_client(net, ib, b.sam_address(), data_of(32 * 1024, static_cast<std::uint8_t>(50 + i))));
      b.connect(a.id(), b.accept_client(), {{"SILENT", "true"}});
    }
    auto all = [&](auto& v, std::size_t n) {
      for (auto& cl : v) if (cl->received.size() < n) return false;
      return true;
    };
    ASSERT_TRUE(run_until(net, 600s, [&] {
      return all(acceptors_a, 32 * 1024) && all(acceptors_b, 32 * 1024) && all(connectors_a, 32 * 1024) && all(connectors_b, 32 * 1024);
    })) << "concurrent streams";
    // Every connector got its acceptor's bytes; every acceptor got one connector's bytes, intact.
    for (auto& cl : connectors_a) EXPECT_EQ(cl->received, data_of(32 * 1024, 100));
    for (auto& cl : connectors_b) EXPECT_EQ(cl->received, data_of(32 * 1024, 101));
    std::set<Bytes> expected_b, got_b, expected_a, got_a;
    for (int i = 0; i < kEach; ++i) {
      expected_b.insert(data_of(32 * 1024, static_cast<std::uint8_t>(i)));
      expected_a.insert(data_of(32 * 1024, static_cast<std::uint8_t>(50 + i)));
    }
    for (auto& cl : acceptors_b) got_b.insert(cl->received);
    for (auto& cl : acceptors_a) got_a.insert(cl->received);
    EXPECT_EQ(got_b, expected_b);
    EXPECT_EQ(got_a, expected_a);
  }

  // ---- SYNs before any ACCEPT: answered and held; an ACCEPT 20 s later reads their data ----
  {
    std::size_t pending_before = 0;
    b.inspect([&](Manager& m) { pending_before = m.num_pending(); });
    EXPECT_EQ(pending_before, 0u);
    const Bytes early = data_of(5000, 7);
    auto connector = start_client(net, ia, a.sam_address(), early);
    a.connect(b.id(), a.accept_client(), {});
    ASSERT_TRUE(run_until(net, 60s, [&] {
      std::size_t n = 0;
      b.inspect([&](Manager& m) { n = m.num_pending(); });
      return n == 1;
    }));
    net.sim.run_for(20s);
    EXPECT_EQ(connector->received, ok);  // the SYN was answered
    auto acceptor = start_client(net, ib, b.sam_address(), {});
    ASSERT_TRUE(b.listen(ListenerKind::ephemeral(), false, b.accept_client()).ok());
    ASSERT_TRUE(run_until(net, 120s, [&] { return acceptor->received.size() >= ok.size() + a_line.size() + early.size(); }));
    EXPECT_EQ(acceptor->received, concat(concat(ok, a_line), early));
    // One that waits too long is pruned at a tick.
    auto waiting = start_client(net, ia, a.sam_address(), {});
    a.connect(b.id(), a.accept_client(), {});
    ASSERT_TRUE(run_until(net, 60s, [&] {
      std::size_t n = 0;
      b.inspect([&](Manager& m) { n = m.num_pending(); });
      return n == 1;
    }));
    net.sim.run_for(61s);
    std::size_t pending_after = 0, pruned = 0;
    b.inspect([&](Manager& m) { pending_after = m.num_pending(); pruned = m.counters().pruned; });
    EXPECT_EQ(pending_after, 0u);
    EXPECT_EQ(pruned, 1u);
  }

  // ---- bad SYNs from a third destination: refused, nothing kept, the A-B stream goes on ----
  {
    const Bytes from_a = data_of(256 * 1024, 11);
    auto acceptor = start_client(net, ib, b.sam_address(), {});
    ASSERT_TRUE(b.listen(ListenerKind::ephemeral(), true, b.accept_client()).ok());
    auto connector = start_client(net, ia, a.sam_address(), from_a);
    a.connect(b.id(), a.accept_client(), {{"SILENT", "true"}});
    // While it runs: unsigned, unnamed, badly signed, 7 words, another hash, then 1,000 SYNs of
    // 100 fresh destinations with nobody listening.
    ASSERT_TRUE(run_until(net, 60s, [&] { return c.lease_set_known(b.id()); }));
    // C's session with B is up first: a stream of C's own, held at B until pruned, whose SYN
    // answer reaches C (a session sends only a few messages before the remote's first reply).
    auto opener = start_client(net, ic, c.sam_address(), {});
    c.connect(b.id(), c.accept_client(), {});
    ASSERT_TRUE(run_until(net, 120s, [&] { return opener->received.size() >= ok.size(); })) << warnings(logs);
    std::vector<Bytes> bad;
    net.on(ic, [&](Context&) {
      const auto key = crypto::SigningPrivateKey::random(&R::fill_random);
      const auto from = primitives::Destination::from_verifying_key(key.public_key(), &R::fill_random);
      auto base = [&](std::uint32_t id) {
        PacketBuilder p;
        p.with_send_stream_id(0).with_recv_stream_id(id).with_synchronize();
        return p;
      };
      bad.push_back(base(901).with_replay_protection(b.id()).with_from_included(from).build());
      bad.push_back(base(902).with_replay_protection(b.id()).with_signature().build_and_sign(key));
      auto badly = base(903).with_replay_protection(b.id()).with_from_included(from).with_signature().build_and_sign(key);
      badly.back() ^= 1;
      bad.push_back(badly);
      bad.push_back(base(904).with_nacks({1, 2, 3, 4, 5, 6, 7}).with_from_included(from).with_signature().build_and_sign(key));
      bad.push_back(base(905).with_replay_protection(a.id()).with_from_included(from).with_signature().build_and_sign(key));
    });
    for (auto& p : bad) c.send_raw(b.id(), p);
    net.sim.run_for(5s);
    std::size_t most_pending = 0;
    for (int d = 0; d < 100; ++d) {
      std::vector<Bytes> flood;
      net.on(ic, [&](Context&) {
        const auto key = crypto::SigningPrivateKey::random(&R::fill_random);
        const auto from = primitives::Destination::from_verifying_key(key.public_key(), &R::fill_random);
        for (std::uint32_t k = 0; k < 10; ++k) {
          flood.push_back(PacketBuilder().with_send_stream_id(0).with_recv_stream_id(10'000 + d * 10 + k)
                              .with_replay_protection(b.id()).with_synchronize().with_from_included(from)
                              .with_signature().build_and_sign(key));
        }
      });
      for (auto& p : flood) c.send_raw(b.id(), std::move(p));
      net.sim.run_for(500ms);
      b.inspect([&](Manager& m) { most_pending = std::max(most_pending, m.num_pending()); });
    }
    ASSERT_TRUE(run_until(net, 300s, [&] { return acceptor->received.size() >= from_a.size(); }));
    EXPECT_EQ(acceptor->received, from_a);
    net.sim.run_for(10s);
    std::size_t pending = 0, refused = 0, errors = b.record().packet_errors;
    std::size_t pruned = 0;
    b.inspect([&](Manager& m) { pending = m.num_pending(); refused = m.counters().refused_syns; pruned = m.counters().pruned; });
    std::cout << "flood: pending " << pending << " refused " << refused << " pruned " << pruned << " errors " << errors
              << " payloads refused " << b.record().payload_refused << "\n";
    // The pending streams stayed at their cap; the rest of the 1,000 were refused, and the five
    // bad ones were errors, none of them answered.
    EXPECT_EQ(most_pending, manager::kMaxPendingStreams);
    EXPECT_GE(refused, 1000u - 2 * manager::kMaxPendingStreams);
    EXPECT_GE(pruned + pending, manager::kMaxPendingStreams);
    // Every flood SYN either waited and was pruned or was refused (the counts also hold C's own
    // stream and the one pruned earlier).
    EXPECT_EQ(refused + pruned + pending, 1000u + 2u);
    EXPECT_EQ(errors, 5u);
    trace += fmt::format("flood: pending {} refused {} errors {}; ", pending, refused, errors);
    // They wait out their time and go.
    net.sim.run_for(61s);
    b.inspect([&](Manager& m) { pending = m.num_pending(); });
    EXPECT_EQ(pending, 0u);
  }

  // ---- FORWARD echo on B ----
  std::shared_ptr<Echo> echo = std::make_shared<Echo>();
  {
    echo->listener = std::move(*net.host(ib).block_on(R::TcpListener::bind({korvalen_base::net::IpAddr::loopback_v4(), 9000})));
    net.host(ib).spawn(korvalen_base::task::poll_fn([echo](Context& cx) { return echo->poll(cx); }));
    auto control = start_client(net, ib, b.sam_address(), {});
    ASSERT_TRUE(b.listen(ListenerKind::persistent(9000), false, b.accept_client()).ok());
    const Bytes from_a = data_of(1 << 20, 12);
    auto connector = start_client(net, ia, a.sam_address(), from_a);
    a.connect(b.id(), a.accept_client(), {});
    ASSERT_TRUE(run_until(net, 600s, [&] { return connector->received.size() >= ok.size() + from_a.size(); }))
        << "forward: connector " << connector->received.size() << ", echo connections " << echo->conns.size() << "\n"
        << warnings(logs);
    EXPECT_EQ(hex_digest(connector->received), hex_digest(concat(ok, from_a)));
    EXPECT_EQ(control->received, ok);
    ASSERT_EQ(echo->conns.size(), 1u);
    EXPECT_EQ(echo->conns[0]->first_line + "\n", std::string(a_line.begin(), a_line.end()));
  }

  // ---- shutdown of B with two open streams: StreamClosed twice, then ShutDown ----
  {
    auto one = start_client(net, ia, a.sam_address(), text("one"));
    a.connect(b.id(), a.accept_client(), {{"SILENT", "true"}});
    auto two = start_client(net, ia, a.sam_address(), text("two"));
    a.connect(b.id(), a.accept_client(), {{"SILENT", "true"}});
    ASSERT_TRUE(run_until(net, 120s, [&] { return one->received.size() >= 3 && two->received.size() >= 3; }));
    const auto before = b.record().events.size();
    b.shutdown();
    ASSERT_TRUE(run_until(net, 70s, [&] { return b.record().shut_down > 0; }));
    std::vector<std::size_t> kinds;
    for (std::size_t i = before; i < b.record().events.size(); ++i) kinds.push_back(b.record().events[i].value.index());
    // The FORWARD streams of the echo test and these two: every one that was open closes first.
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.back(), 4u);
    EXPECT_GE(std::count(kinds.begin(), kinds.end(), 1u), 2);
    trace += fmt::format("shutdown events {}; ", kinds.size());
  }

  // ---- C's host dies: a new CONNECT hears CANT_REACH_PEER at 30 s; a writing stream ends ----
  {
    auto acceptor = start_client(net, ic, c.sam_address(), {});
    ASSERT_TRUE(c.listen(ListenerKind::ephemeral(), true, c.accept_client()).ok());
    auto writer = start_client(net, ia, a.sam_address(), {});
    writer->keep_writing = true;
    a.connect(c.id(), a.accept_client(), {{"SILENT", "true"}});
    // And one that stays idle, so never notices.
    auto idle_acceptor = start_client(net, ic, c.sam_address(), {});
    ASSERT_TRUE(c.listen(ListenerKind::ephemeral(), true, c.accept_client()).ok());
    auto idle = start_client(net, ia, a.sam_address(), text("idle"));
    a.connect(c.id(), a.accept_client(), {{"SILENT", "true"}});
    ASSERT_TRUE(run_until(net, 120s, [&] { return acceptor->received.size() > 64 * 1024 && idle_acceptor->received.size() >= 4; }));
    net.kill(ic);
    const auto killed = net.sim.now().since_start();
    auto late = start_client(net, ia, a.sam_address(), {});
    const std::size_t syns_before = a.record().syns.size();
    a.connect(c.id(), a.accept_client(), {{"SILENT", "true"}});
    ASSERT_TRUE(run_until(net, 40s, [&] { return late->closed; }));
    EXPECT_EQ(std::string(late->received.begin(), late->received.end()), "STREAM STATUS RESULT=CANT_REACH_PEER\n");
    const auto heard = net.sim.now().since_start() - killed;
    EXPECT_LE(heard, 31s);
    EXPECT_GE(heard, 29s);
    // Its SYN went out at 0, 10 and 20 s, each time on another path (C has three leases, A three
    // outbound tunnels, and each resend marks both ends of the last path failing).
    const auto& syns = a.record().syns;
    ASSERT_EQ(syns.size() - syns_before, 3u);
    std::set<std::pair<std::uint32_t, std::uint32_t>> paths;
    for (std::size_t i = syns_before; i < syns.size(); ++i) {
      if (i > syns_before) {
        EXPECT_EQ(syns[i].first - syns[i - 1].first, 10s);
      }
      const auto* path = std::get_if<destination::MessageTarget::RoutingPath>(&syns[i].second.value);
      ASSERT_TRUE(path != nullptr);
      paths.emplace(path->path.inbound.value(), path->path.outbound.value());
    }
    EXPECT_EQ(paths.size(), 3u);
    ASSERT_TRUE(run_until(net, 90s - (net.sim.now().since_start() - killed), [&] { return writer->closed; }))
        << "the writing stream's socket still open 90 s after the kill";
    trace += fmt::format("cant reach after {} ms; ", std::chrono::duration_cast<std::chrono::milliseconds>(heard).count());
  }

  // ---- A shuts down while its idle stream to the dead peer cannot close: ShutDown at 60 s ----
  {
    const auto asked = net.sim.now().since_start();
    a.shutdown();
    ASSERT_TRUE(run_until(net, 70s, [&] { return a.record().shut_down > 0; }));
    const auto took = net.sim.now().since_start() - asked;
    EXPECT_GE(took, 60s);
    EXPECT_LE(took, 61s);
    std::size_t forced = 0;
    for (const auto& e : logs.events()) forced += e.message == "forcibly shutting down stream manager" ? 1 : 0;
    EXPECT_EQ(forced, 1u);
  }

  fingerprint = trace + fmt::format("A sent {} B sent {} at {} ns", a.record().sent_packets, b.record().sent_packets,
                                    net.sim.now().since_start().count());
}

TEST(StreamingNetwork, StreamsBetweenDestinationsOnFiftyRouters) {
  std::string first, second;
  run_streams(61, first);
  if (HasFatalFailure()) return;
  std::cout << first << "\n";
  run_streams(61, second);
  EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace korvalen_core::sam::protocol::streaming::network
