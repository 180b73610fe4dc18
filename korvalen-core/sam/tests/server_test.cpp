// The SAM server on the simulated runtime, its neighbours played by the test (a tunnel manager
// handing out pools whose events the test writes, a ready network database) and SAMv3 clients
// over the host's TCP: the duplicate checks on pending and active sessions, keys that cannot
// sign for their destination, a pending session whose pool ends, STREAM commands for sessions
// that are not active, the end chain after the client closes, and the session gauge.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvalen-base/log/capture.hpp"
#include "korvalen-base/metrics/metrics_handle.hpp"
#include "korvalen-base/metrics/recorder.hpp"
#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/destination/testing/sim_local_destination.hpp"
#include "korvalen-core/sam/guarded.hpp"
#include "korvalen-core/sam/sam_server.hpp"
#include "korvalen-core/sam/testing/bridge_harness.hpp"
#include "korvalen-core/sam/testing/sim_socket.hpp"
#include "korvalen-core/sam/testing/sim_streaming.hpp"

namespace {

using namespace std::chrono_literals;
using korvalen_base::log::CaptureLogs;
using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;
using korvalen_core::sam::SamServer;
using korvalen_core::sam::SamServerHandles;
using korvalen_core::sam::SamSettings;
using namespace korvalen_core::sam::testing;
using korvalen_runtime::sim::Simulation;

constexpr std::uint16_t kTcpPort = 7656;

// One simulated host with a running SamServer. Members are built in this order: the neighbours
// need the host, and the host lives in the simulation, so the simulation must stay first and is
// destroyed last.
struct Bridge {
  Simulation sim{7};
  korvalen_runtime::sim::Host& host = sim.add_host(IpAddr::v4(10, 0, 0, 1));
  Neighbours neighbours{host};
  std::shared_ptr<korvalen_base::metrics::Recorder> recorder = std::make_shared<korvalen_base::metrics::Recorder>();
  // Sending half of the oneshot whose receiver the server gets. It is kept for as long as the
  // Bridge lives, and no test sends on it.
  std::optional<korvalen_base::task::OneshotSender<korvalen_base::task::Unit>> lifetime;
  // Null until the server's task is first polled, so a test must let the simulation run before it
  // reads through this pointer.
  SamServer<R>* server = nullptr;

  explicit Bridge(std::shared_ptr<korvalen_core::address_book::AddressBook> book = nullptr) {
    sim.set_wall_clock_start(std::chrono::seconds(1'800'000'000));
    auto [tx, rx] = korvalen_base::task::oneshot<korvalen_base::task::Unit>();
    lifetime.emplace(std::move(tx));
    auto created = host.block_on(SamServer<R>::create(
        SamSettings{"127.0.0.1", kTcpPort, 7655},
        SamServerHandles<R>{*neighbours.tunnel_manager, *neighbours.netdb, neighbours.events.handle,
                            neighbours.profiles, std::move(book),
                            korvalen_base::metrics::MetricsHandle::for_recorder(recorder)},
        std::move(rx)));
    // EXPECT because a constructor cannot use ASSERT, which returns from the function. The first
    // half fails when create did not finish, the second when it finished with an error.
    EXPECT_TRUE(created && created->ok());
    host.spawn(Pumped{std::make_unique<SamServer<R>>(std::move(*created).value()), &server});
  }

  // The server as a task whose state the test can still read.
  struct Pumped {
    using Output = korvalen_base::task::Unit;
    // Held by pointer so that the server's address stays the same when this task is moved into the
    // executor; the Bridge's view points at it.
    std::unique_ptr<SamServer<R>> server;
    SamServer<R>** view;
    Poll<Output> poll(Context& cx) {
      *view = server.get();
      return server->poll(cx);
    }
  };

  // Reads -1 while the gauge has never been set, which keeps "not recorded" apart from a real
  // count of 0.
  double sessions() const { return recorder->gauge_value("sam_session_count").value_or(-1); }
};

// A SAM client on one TCP connection. The stream is empty until connect succeeds, and the other
// methods need it; resetting it is how a test makes the client leave.
struct Client {
  std::optional<R::TcpStream> stream;

  // Opens the socket and does the handshake every later command needs. It offers 3.1 to 3.3 and
  // accepts 3.2 as the only answer; another reply or a failed connection gives false.
  Async<bool> connect() {
    stream = co_await R::TcpStream::connect(SocketAddr(IpAddr::loopback_v4(), kTcpPort));
    if (!stream) co_return false;
    co_await send(*stream, "HELLO VERSION MIN=3.1 MAX=3.3\n");
    co_return co_await read_line(*stream) == "HELLO REPLY RESULT=OK VERSION=3.2\n";
  }
  // Takes the line by value, so the coroutine owns its text across suspensions. The reply keeps
  // its newline; a connection that ended reads as "<closed>".
  Async<std::string> ask(std::string line) {
    co_await send(*stream, std::move(line));
    co_return co_await read_line(*stream);
  }
  Async<std::string> next() { co_return co_await read_line(*stream); }
};

std::string create_line(std::string_view id, std::string_view destination) {
  return "SESSION CREATE STYLE=STREAM ID=" + std::string(id) + " DESTINATION=" + std::string(destination) + "\n";
}

// A fresh private destination in the bridge's format, from DEST GENERATE.
std::string generated(Bridge& bridge) {
  // The lambda is called at once, and its closure lives until the full expression ends, so it
  // outlasts the coroutine that block_on drives. The tests below that capture by reference rely on
  // this too.
  auto reply = bridge.host.block_on([]() -> Async<std::string> {
    Client c;
    if (!co_await c.connect()) co_return "";
    co_return co_await c.ask("DEST GENERATE SIGNATURE_TYPE=7\n");
  }());
  const auto priv = reply->find("PRIV=");
  // Skips the five characters of "PRIV=" and drops the final newline. With a reply of 100
  // characters and PRIV at 40, it takes 54 characters from 45, leaving out the one at 99.
  return reply->substr(priv + 5, reply->size() - priv - 6);
}

TEST(SamServer, DuplicateIdsAndDestinationsUntilTheSessionEnds) {
  CaptureLogs logs;
  Bridge bridge;
  Client first;
  std::string ok;
  bridge.host.block_on([&]() -> Async<korvalen_base::task::Unit> {
    co_await first.connect();
    // Sent without waiting for a reply: the answer comes once the pool has tunnels, and it is this
    // test that builds them. first.next() picks it up below.
    co_await send(*first.stream, create_line("one", "TRANSIENT"));
    co_return korvalen_base::task::Unit{};
  }());
  bridge.sim.run_for(1s);
  ASSERT_EQ(bridge.neighbours.shared->pools.size(), 1u);
  EXPECT_EQ(bridge.neighbours.pool(0).name, "one");
  EXPECT_EQ(bridge.server->num_pending_sessions(), 1u);

  // Sends one line on a fresh connection and joins the reply with the next read, so a trailing
  // "<closed>" shows that the bridge hung up after refusing.
  auto refused = [&](std::string line) {
    return bridge.host
        .block_on([&]() -> Async<std::string> {
          Client c;
          co_await c.connect();
          auto reply = co_await c.ask(line);
          co_return reply + (co_await c.next());
        }())
        .value_or("<no answer>");
  };
  // The id of a pending session is taken; its destination is not checked first.
  EXPECT_EQ(refused(create_line("one", generated(bridge))), "SESSION STATUS RESULT=DUPLICATE_ID\n<closed>");

  // The first tunnels turn the pending session into an active one, and with that the client gets
  // its answer.
  bridge.neighbours.pool(0).build(1, 2, R::time_since_epoch() + 600s);
  ok = bridge.host.block_on(first.next(), 5s).value_or("<no answer>");
  ASSERT_TRUE(ok.starts_with("SESSION STATUS RESULT=OK DESTINATION=")) << ok;
  // The prefix checked above is 37 characters long; 38 also takes off the newline, which leaves
  // the bare base64 key.
  const std::string priv = ok.substr(37, ok.size() - 38);
  EXPECT_EQ(korvalen_core::crypto::base64_decode(priv)->size(), 455u);
  EXPECT_EQ(bridge.sessions(), 1);
  EXPECT_EQ(bridge.server->num_active_sessions(), 1u);

  // Each request clashes in one way only: here a new destination under a used id, next a new id
  // with the used keys.
  EXPECT_EQ(refused(create_line("one", "TRANSIENT")), "SESSION STATUS RESULT=DUPLICATE_ID\n<closed>");
  EXPECT_EQ(refused(create_line("two", priv)), "SESSION STATUS RESULT=DUPLICATE_DEST\n<closed>");
  EXPECT_EQ(bridge.neighbours.shared->pools.size(), 1u);

  // The client leaves: streams get their 60 s, then the pool is asked to shut down, and the
  // session ends when the pool says it has.
  first.stream.reset();
  // 59 s is just short of the streams' 60 s and the 2 s below step just past it, so the two checks
  // bracket the moment of the shutdown request.
  bridge.sim.run_for(59s);
  EXPECT_FALSE(bridge.neighbours.pool(0).shutdown_requested());
  bridge.sim.run_for(2s);
  EXPECT_TRUE(bridge.neighbours.pool(0).shutdown_requested());
  EXPECT_FALSE(logs.contains("session terminated"));
  // The test plays the pool, so the session stays in its end chain until this event is pushed.
  bridge.neighbours.pool(0).push(korvalen_core::tunnel::pool::TunnelPoolEvent::TunnelPoolShutDown{});
  bridge.sim.run_for(1s);
  EXPECT_TRUE(logs.contains("session terminated"));
  EXPECT_EQ(bridge.sessions(), 0);
  EXPECT_EQ(bridge.server->num_registered_destinations(), 0u);

  // The destination is free again.
  bridge.host.block_on([&]() -> Async<korvalen_base::task::Unit> {
    Client again;
    co_await again.connect();
    co_await send(*again.stream, create_line("two", priv));
    co_await R::delay(1s);
    co_return korvalen_base::task::Unit{};
  }());
  // A second pool is the proof that both checks passed; this session is never built, so there is
  // no reply to read.
  EXPECT_EQ(bridge.neighbours.shared->pools.size(), 2u);
}

TEST(SamServer, FailedPendingSessionReleasesItsIdAndDestination) {
  CaptureLogs logs;
  Bridge bridge;
  const auto priv = generated(bridge);
  auto attempt = [&]() {
    return bridge.host.block_on([&]() -> Async<std::string> {
      Client c;
      co_await c.connect();
      co_await send(*c.stream, create_line("retry", priv));
      // The pool must exist before the next step takes the newest one; on the second attempt that
      // is the second pool.
      co_await R::delay(1s);
      // The pool's task ends before it built anything.
      bridge.neighbours.shared->pools.back().end();
      co_return co_await c.next();
    }()).value_or("<no answer>");
  };
  EXPECT_EQ(attempt(), "<closed>");
  EXPECT_TRUE(logs.contains("failed to create tunnel pool for session"));
  EXPECT_EQ(bridge.server->num_pending_sessions(), 0u);
  EXPECT_EQ(bridge.server->num_registered_destinations(), 0u);
  // Neither DUPLICATE_ID nor DUPLICATE_DEST: the second attempt gets a pool of its own.
  EXPECT_EQ(attempt(), "<closed>");
  EXPECT_EQ(bridge.neighbours.shared->pools.size(), 2u);
}

TEST(SamServer, KeysThatCannotSignForTheirDestinationAreInvalid) {
  Bridge bridge;
  auto bytes = *korvalen_core::crypto::base64_decode(generated(bridge));
  // Another seed than the destination's key.
  auto wrong_seed = bytes;
  // The signing seed is the last 32 of the 455 bytes. XOR with a nonzero value changes every one
  // of them, while the destination in front stays as it was.
  for (std::size_t i = 423; i < 455; ++i) wrong_seed[i] ^= 0x5a;
  // A DSA-SHA1 destination (NULL certificate) with keys after it.
  std::vector<std::uint8_t> dsa(387 + 64, 0x11);
  // Bytes 384 to 386 are the certificate's type and two-byte length. All zero means no payload, so
  // the destination ends at 387 and the other 64 bytes are keys.
  dsa[384] = 0;
  dsa[385] = 0;
  dsa[386] = 0;
  for (const auto& key : {wrong_seed, dsa}) {
    auto reply = bridge.host.block_on([&]() -> Async<std::string> {
      Client c;
      co_await c.connect();
      auto line = co_await c.ask(create_line("bad", korvalen_core::crypto::base64_encode(key)));
      co_return line + (co_await c.next());
    }()).value_or("<no answer>");
    EXPECT_EQ(reply, "SESSION STATUS RESULT=INVALID_KEY\n<closed>");
  }
  // The keys are refused before a pool is asked for, so nothing is left to clean up.
  EXPECT_TRUE(bridge.neighbours.shared->pools.empty());
  EXPECT_EQ(bridge.server->num_pending_sessions(), 0u);
}

TEST(SamServer, StreamCommandsForSessionsNotActiveCloseUnanswered) {
  CaptureLogs logs;
  Bridge bridge;
  bridge.host.block_on([&]() -> Async<korvalen_base::task::Unit> {
    // Lives in the outer coroutine, so its connection stays open and "waiting" stays pending while
    // the other clients ask.
    Client owner;
    co_await owner.connect();
    co_await send(*owner.stream, create_line("waiting", "TRANSIENT"));
    co_await R::delay(1s);
    for (const auto* line : {"STREAM ACCEPT ID=waiting\n", "STREAM FORWARD ID=unknown PORT=1234\n"}) {
      Client c;
      co_await c.connect();
      EXPECT_EQ(co_await c.ask(line), "<closed>");
    }
    co_return korvalen_base::task::Unit{};
  }());
  auto accept = logs.find("failed to send `STREAM ACCEPT` to active session");
  ASSERT_TRUE(accept);
  // A pending session gives the same error as one that does not exist, since its pool has built
  // nothing yet.
  EXPECT_EQ(accept->field("error"), "DoesntExist");
  EXPECT_TRUE(logs.contains("failed to send `STREAM FORWARD` to active session"));
}

class Book : public korvalen_core::address_book::AddressBook {
 public:
  std::optional<std::string> resolve_base64(std::string_view host) override {
    // An answer that is no destination and holds a line break. The client must see the same single
    // error line as for an unknown name, with none of this text in it.
    if (host == "garbled.i2p") return std::string("not a destination\nSTREAM STATUS RESULT=OK");
    return std::nullopt;
  }
};

TEST(SamServer, StreamConnectToHostNamesTheBookCannotResolve) {
  CaptureLogs logs;
  auto ask = [](Bridge& bridge, std::string line) {
    return bridge.host
        .block_on([&]() -> Async<std::string> {
          Client c;
          co_await c.connect();
          auto reply = co_await c.ask(line);
          // A connection closed without a reply is reported once; another read would add nothing
          // to it.
          if (reply.ends_with("<closed>")) co_return reply;
          auto rest = co_await c.next();
          co_return reply + rest;
        }())
        .value_or("<no answer>");
  };
  {
    Bridge without;
    // Without a book the connection closes with no status line, while with one the client is told
    // I2P_ERROR first. Session "s" is never created, so the lookup settles both cases.
    EXPECT_EQ(ask(without, "STREAM CONNECT ID=s DESTINATION=site.i2p\n"), "<closed>");
    EXPECT_TRUE(logs.contains("host lookup requested but address book not specified"));
  }
  Bridge bridge(std::make_shared<Book>());
  for (const auto* name : {"unknown.i2p", "garbled.i2p"}) {
    EXPECT_EQ(ask(bridge, std::string("STREAM CONNECT ID=s DESTINATION=") + name + "\n"),
              "STREAM STATUS RESULT=I2P_ERROR\n<closed>")
        << name;
  }
  EXPECT_TRUE(logs.contains("failed to resolve host"));
}

TEST(SamServer, BindsBothPortsAndWarnsWhenOtherHostsCanReachIt) {
  Simulation sim(11);
  auto& host = sim.add_host(IpAddr::v4(10, 0, 0, 3));
  Neighbours neighbours(host);
  // Only creates the server and hands back the result; none of these servers is polled, so the
  // test covers binding and its log lines alone.
  auto create = [&](std::string address, std::uint16_t tcp, std::uint16_t udp) {
    auto [tx, rx] = korvalen_base::task::oneshot<korvalen_base::task::Unit>();
    auto created = host.block_on(SamServer<R>::create(
        SamSettings{std::move(address), tcp, udp},
        SamServerHandles<R>{*neighbours.tunnel_manager, *neighbours.netdb, neighbours.events.handle,
                            neighbours.profiles, nullptr, korvalen_base::metrics::MetricsHandle()},
        std::move(rx)));
    return std::move(*created);
  };
  struct Case {
    std::string host;
    bool warned;
  };
  const std::vector<Case> cases = {{"127.0.0.1", false}, {"127.3.0.1", false}, {"0.0.0.0", true}, {"10.0.0.3", true}};
  std::uint16_t port = 9000;
  for (const auto& c : cases) {
    // A new capture for each case, so that an earlier case's warning cannot count for a later one.
    CaptureLogs logs;
    auto server = create(c.host, port, port + 1);
    EXPECT_TRUE(server.ok()) << c.host;
    EXPECT_TRUE(logs.contains("starting sam server")) << c.host;
    EXPECT_EQ(logs.contains("sam bridge reachable from other hosts"), c.warned) << c.host;
    // Each server takes two ports, 9000 and 9001 for the first case and 9006 and 9007 for the
    // last, which stays clear of 9100 below.
    port += 2;
  }
  // A busy TCP port, then a busy UDP port.
  auto first = create("127.0.0.1", 9100, 9101);
  ASSERT_TRUE(first.ok());
  CaptureLogs logs;
  // One port of each pair is held by `first`, which is still alive, and the other is free: 9100
  // fails on TCP, 9101 on UDP.
  for (const auto& [tcp, udp] : {std::pair<std::uint16_t, std::uint16_t>{9100, 9102}, {9103, 9101}}) {
    auto again = create("127.0.0.1", tcp, udp);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), korvalen_core::error::Error(korvalen_core::error::ConnectionError::BindFailure));
  }
  // The capture began after `first` was created, so this shows that neither failed attempt logged
  // a start, even the one whose TCP port was free.
  EXPECT_FALSE(logs.contains("starting sam server"));
}

TEST(SamServer, GuardedTaskThatThrowsEndsWithItsOwnOutput) {
  struct Throws {
    using Output = int;
    Poll<int> poll(Context&) { throw std::runtime_error("broken"); }
  };
  // The second argument supplies the output when the task throws: the exception must not leave
  // poll, and the task ends as ready with 7.
  korvalen_core::sam::Guarded guarded(Throws{}, [] { return 7; });
  Context cx(korvalen_base::task::Waker::noop());
  auto out = guarded.poll(cx);
  ASSERT_TRUE(out.is_ready());
  EXPECT_EQ(out.take(), 7);
}

}  // namespace
