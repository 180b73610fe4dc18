// The I2CP server on the simulated runtime over a fake router (pools built at once, lease sets
// answered from a table, tunnel deliveries between our own pools carried as inbound messages):
// admission and session ids, the pending session's replies and refusals, the active session's
// lookups, sends and deliveries, and the bounds on what a client can make the router hold.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "korvalen-base/log/capture.hpp"
#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/destination/testing/sim_local_destination.hpp"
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

// Frame types the server sends, matched by `next_of`. The two requests framed by hand here use
// plain numbers instead: 32 for GetDate and 8 for the bandwidth limits.
constexpr std::uint8_t kSessionStatus = 20;
constexpr std::uint8_t kRequestVariableLeaseSet = 37;
constexpr std::uint8_t kMessagePayload = 31;
constexpr std::uint8_t kHostReply = 39;
constexpr std::uint8_t kSetDate = 33;
constexpr std::uint8_t kBandwidthLimits = 23;

// Reads the session id from the first two body bytes, big-endian. This fits session status,
// lease-set request, host reply and payload frames; a SetDate body starts with its 8-byte time, so
// it must not be passed here. The body must hold at least two bytes, as the length is not checked.
std::uint16_t session_of(const Frame& frame) { return wire::load_be16(frame.body.data()); }

struct World {
  Simulation sim{11};
  korvalen_runtime::sim::Host& host = sim.add_host(IpAddr::v4(10, 0, 0, 1));
  FakeRouter<R> router;
  std::shared_ptr<korvalen_base::metrics::Recorder> recorder = std::make_shared<korvalen_base::metrics::Recorder>();
  std::map<std::string, std::string> hosts;
  SocketAddr address{IpAddr::v4(10, 0, 0, 1), 0};

  struct Config {
    // Unset leaves the server's own start, which the admission test expects to be 1.
    std::optional<std::uint16_t> first_session_id;
    // When true, names resolve from `hosts`; when false, the server is given no resolver at all.
    bool resolver = false;
    // When false, the tunnel manager's task is destroyed instead of spawned, so a session's
    // request for a pool fails.
    bool tunnel_manager = true;
  };
  World() : World(Config{}) {}
  explicit World(Config config) {
    const auto first_session_id = config.first_session_id;
    std::optional<HostResolver> book;
    if (config.resolver) {
      // Reads `hosts` at the time of the lookup, so a test may fill the map after the World is
      // built.
      book = [this](std::string_view name) -> std::optional<std::string> {
        auto found = hosts.find(std::string(name));
        if (found == hosts.end()) return std::nullopt;
        return found->second;
      };
    }
    // The closure is a temporary that lives to the end of this full expression. `block_on`
    // finishes the coroutine within it, so the captured references stay valid throughout; storing
    // the coroutine and running it later would leave them dangling.
    auto started = host.block_on([&]() -> Async<bool> {
      auto [tx, rx] = korvalen_base::task::oneshot<korvalen_base::task::Unit>();
      // Moved into a member because a sender local to this coroutine would be destroyed as soon as
      // startup ends, while the server still holds the receiving half.
      lifetime_ = std::move(tx);
      auto handles = router.handles(book, korvalen_base::metrics::MetricsHandle::for_recorder(recorder));
      auto server = co_await I2cpServer<R>::create("10.0.0.1", 7654, std::move(handles), std::move(rx));
      if (!server.ok()) co_return false;
      // Must come before the spawn below, which moves the server away; the same goes for reading
      // its address.
      if (first_session_id) server.value().set_next_session_id(*first_session_id);
      address = *server.value().local_address();
      R::spawn(std::move(server).value());
      if (config.tunnel_manager) R::spawn(std::move(*router.manager_task));
      router.manager_task.reset();  // without a task, its channel is closed
      co_return true;
    }());
    // An expectation does not stop the constructor. After a failed bind the test goes on with
    // `address` still at port 0, so look at this failure before those that follow it.
    EXPECT_TRUE(started.value_or(false));
  }

  // Drives a test's coroutine on the simulated host until it finishes or `limit` runs out, and
  // hands back its result. Running out of time is recorded as a failure before the value is taken.
  template <class F>
  auto run(F future, korvalen_base::task::Duration limit = 10min) {
    auto result = host.block_on(std::move(future), limit);
    EXPECT_TRUE(result.has_value());
    return std::move(result).value();
  }

  // A counter the recorder has no value for reads as 0, so a test can compare without first asking
  // whether anything was counted.
  std::uint64_t counter(std::string_view name) const { return recorder->counter_value(name).value_or(0); }

  // Held for as long as the World exists. Being the last member it is destroyed first, before the
  // router and the simulation.
  std::optional<korvalen_base::task::OneshotSender<korvalen_base::task::Unit>> lifetime_;
};

using Opened = korvalen_core::i2cp::testing::Opened<R>;

// For each starting id, three good clients connect in turn, with a client sending a wrong protocol
// byte ahead of each. The ids must come out consecutive despite the rejected connections. From
// 65533 they are 65533 and 65534, then 0, because 65535 is skipped.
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
    // Declared before the World so that it covers the server's start, and anew for each case so
    // that one case's warning cannot satisfy the next.
    CaptureLogs logs;
    World world(World::Config{.first_session_id = c.first, .resolver = false, .tunnel_manager = true});
    const Identity identity;
    auto ids = world.run([&]() -> Async<std::vector<std::uint16_t>> {
      std::vector<std::uint16_t> ids;
      std::vector<Client> clients;
      for (int i = 0; i < 3; ++i) {
        // A wrong first byte between them closes that connection and consumes no id.
        auto wrong = co_await Client::connect(world.address, false);
        // 0x2b is 43, the number the logged error must carry. `connect` was told not to send the
        // protocol byte itself, so this is the first byte the server reads.
        Bytes marker(1, 0x2b);
        (void)co_await wrong->send(std::move(marker));
        // Waiting for the close means the server has dealt with the bad connection before the good
        // one asks for an id.
        EXPECT_TRUE(co_await wrong->closed_within(1s));
        auto client = co_await Client::connect(world.address);
        {
          auto sent = identity.create_session({});
          (void)co_await client->send(std::move(sent));
        }
        auto status = co_await client->next_of(kSessionStatus);
        // Returns the ids gathered so far; the shorter list then fails the comparison below and
        // shows how far the run got.
        if (!status) co_return ids;
        EXPECT_EQ(status->body[2], 1);  // Created
        ids.push_back(session_of(*status));
        // Keeps the connection open, so the later sessions are numbered while the earlier ones
        // still exist.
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

// A client that connects and sends nothing, not even the protocol byte, must be closed by the
// server's read timeout: not before 10 s, and by 20 s at the latest. The logged error shows that
// the timeout was the cause.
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

// A frame that must come, or a failed expectation.
#define EXPECT_FRAME(client, type, var) \
  auto var = co_await (client).next_of(type); \
  EXPECT_TRUE(var.has_value()) << "no frame of type " << int(type); \
  if (!var) co_return false;

// Builds a GetDate frame. The body is a length byte of 6 and the version string "0.9.66";
// `with_options` appends a two-byte zero length, an empty options mapping. Clients may leave the
// mapping out, so the server has to accept both forms.
Bytes get_date(bool with_options) {
  Bytes body = {6, '0', '.', '9', '.', '6', '6'};
  if (with_options) body.insert(body.end(), {0, 0});
  return frame(32, body);
}

// Each set breaks one bound by one step: 16 is the largest quantity accepted and 7 the greatest
// length, as the sound request in the test below shows, and a quantity of 0 is too few.
std::vector<std::vector<std::pair<std::string, std::string>>> refused_options() {
  return {{{"inbound.quantity", "17"}}, {{"outbound.quantity", "0"}}, {{"inbound.length", "8"}}};
}
// The exact reply expected to a bandwidth request: sixteen big-endian 32-bit values, 64 bytes in
// all.
Bytes bandwidth_body() {
  Bytes out;
  for (const std::uint32_t v : {50, 50, 20, 20, 20, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) wire::put_be32(out, v);
  return out;
}

// Runs each case on a fresh World over a connection that has sent its protocol byte but has no
// session yet. A case returns false when an awaited frame does not come, which fails the test
// under that case's name.
TEST(I2cpServer, PendingSessionAnswersAndRefuses) {
  struct Case {
    const char* name;
    // What the client sends after the protocol byte, given its identity and (once created) the
    // leases offered; returns whether the expectations could be checked.
    std::function<Async<bool>(World&, Client&, const Identity&)> run;
  };
  const Case cases[] = {
      {"get date with and without options",
       [](World&, Client& client, const Identity&) -> Async<bool> {
         const std::vector<bool> forms = {true, false};
         for (const bool with_options : forms) {
           (void)co_await client.send(get_date(with_options));
           // `EXPECT_FRAME` declares `reply` in the enclosing scope and leaves the coroutine with
           // false if no frame comes, so it works only inside a coroutine returning `Async<bool>`,
           // and a name can be used once per scope.
           EXPECT_FRAME(client, kSetDate, reply);
           // 8 bytes of time in milliseconds, 1 length byte and the 6 characters of the version
           // make 15; the version text therefore starts at offset 9.
           EXPECT_EQ(reply->body.size(), 15u);
           EXPECT_EQ(std::string(reply->body.begin() + 9, reply->body.end()), "0.9.63");
           const auto millis = wire::load_be64(reply->body.data());
           // Compared in whole seconds, since the reply was stamped slightly before this line
           // runs.
           EXPECT_EQ(millis / 1000, static_cast<std::uint64_t>(
                                        std::chrono::duration_cast<std::chrono::seconds>(R::time_since_epoch()).count()));
         }
         co_return true;
       }},
      {"bandwidth limits",
       [](World&, Client& client, const Identity&) -> Async<bool> {
         {
           auto sent = frame(8, {});
           (void)co_await client.send(std::move(sent));
         }
         EXPECT_FRAME(client, kBandwidthLimits, reply);
         const auto expected = bandwidth_body();
         EXPECT_EQ(reply->body, expected);
         co_return true;
       }},
      {"destroy no session: answered, the connection lives",
       [](World&, Client& client, const Identity& identity) -> Async<bool> {
         (void)co_await client.send(destroy_session(0xffff));
         EXPECT_FRAME(client, kSessionStatus, reply);
         // Session id 0xffff, which stands for no session, followed by status 0, destroyed.
         const Bytes no_session = {0xff, 0xff, 0};
         EXPECT_EQ(reply->body, no_session);
         {
           auto sent = identity.create_session({});
           (void)co_await client.send(std::move(sent));
         }
         EXPECT_FRAME(client, kSessionStatus, created);
         EXPECT_EQ(created->body[2], 1);
         co_return true;
       }},
      {"quantities and lengths out of bounds: Invalid",
       [](World& world, Client& client, const Identity& identity) -> Async<bool> {
         const auto refused = refused_options();
         for (const auto& options : refused) {
           (void)co_await client.send(identity.create_session(options));
           EXPECT_FRAME(client, kSessionStatus, reply);
           EXPECT_EQ(reply->body[2], 3);
         }
         // The refusals must come before the pool is asked for: the fake router has seen no pool
         // configuration so far.
         EXPECT_TRUE(world.router.pools->configs.empty());
         // Still inactive: a sound CreateSession goes through.
         auto sound = identity.create_session({{"inbound.quantity", "+16"}, {"inbound.length", "7"}});
         (void)co_await client.send(std::move(sound));
         EXPECT_FRAME(client, kSessionStatus, created);
         EXPECT_EQ(created->body[2], 1);
         co_return true;
       }},
      {"an early lease set is dropped, a foreign one ends the connection",
       [](World&, Client& client, const Identity& identity) -> Async<bool> {
         {
           // Id 1 is the one this World's first session will get, so the frame is dropped for
           // coming too early, not for naming a wrong session. No answer is sent: the next status
           // frame is the one for the creation.
           auto sent = identity.create_lease_set2(1, {});
           (void)co_await client.send(std::move(sent));
         }
         {
           auto sent = identity.create_session({{"inbound.quantity", "2"}});
           (void)co_await client.send(std::move(sent));
         }
         EXPECT_FRAME(client, kSessionStatus, created);
         EXPECT_EQ(created->body[2], 1);
         EXPECT_FRAME(client, kRequestVariableLeaseSet, request);
         // The lease count follows the session id, and matches the inbound quantity of 2 asked for
         // above.
         EXPECT_EQ(request->body[2], 2);
         // 2 bytes of session id, 1 of count and 44 for each lease: 91 bytes here.
         EXPECT_EQ(request->body.size(), 3u + 2 * 44);
         // The stranger's lease set carries the right session id and the leases really offered, so
         // the destination is the one thing that can make it invalid.
         const Identity stranger;
         (void)co_await client.send(stranger.create_lease_set2(session_of(*created), leases_of(request->body)));
         EXPECT_FRAME(client, kSessionStatus, invalid);
         EXPECT_EQ(invalid->body[2], 3);
         EXPECT_TRUE(co_await client.closed_within(1s));
         co_return true;
       }},
      {"a lease set whose private key is not its own ends the connection",
       [](World&, Client& client, const Identity& identity) -> Async<bool> {
         {
           auto sent = identity.create_session({});
           (void)co_await client.send(std::move(sent));
         }
         EXPECT_FRAME(client, kSessionStatus, created);
         EXPECT_FRAME(client, kRequestVariableLeaseSet, request);
         // The lease set itself is the identity's own and uses the offered leases; just the
         // private key sent along with it is replaced by an unrelated one.
         const auto other = korvalen_core::crypto::StaticPrivateKey::random(&R::fill_random);
         (void)co_await client.send(identity.create_lease_set2(
             session_of(*created), identity.lease_set(leases_of(request->body)), other.bytes()));
         EXPECT_FRAME(client, kSessionStatus, invalid);
         EXPECT_EQ(invalid->body[2], 3);
         EXPECT_TRUE(co_await client.closed_within(1s));
         co_return true;
       }},
      {"destroying the own session shuts the pool and closes",
       [](World& world, Client& client, const Identity& identity) -> Async<bool> {
         {
           auto sent = identity.create_session({});
           (void)co_await client.send(std::move(sent));
         }
         EXPECT_FRAME(client, kSessionStatus, created);
         EXPECT_FRAME(client, kRequestVariableLeaseSet, request);
         (void)co_await client.send(destroy_session(session_of(*created)));
         EXPECT_FRAME(client, kSessionStatus, destroyed);
         // The session's own id, copied from the creation reply, with status 0.
         const Bytes own = {created->body[0], created->body[1], 0};
         EXPECT_EQ(destroyed->body, own);
         EXPECT_TRUE(co_await client.closed_within(1s));
         auto& shutdown = world.router.pools->ends.at(0).shutdown_rx;
         // Polling needs a task context, which `poll_fn` supplies. The closure turns readiness
         // into a plain bool, so this looks once and does not wait: a shutdown not yet signalled
         // gives false instead of hanging the test.
         const bool shut = co_await korvalen_base::task::poll_fn(
             [&](korvalen_base::task::Context& cx) -> korvalen_base::task::Poll<bool> {
               return shutdown.poll(cx).is_ready();
             });
         EXPECT_TRUE(shut);
         co_return true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    const Identity identity;
    EXPECT_TRUE(world.run([&]() -> Async<bool> {
      auto client = co_await Client::connect(world.address);
      if (!client) co_return false;
      co_return co_await c.run(world, *client, identity);
    }()));
  }
}

// With the manager's channel closed, the pool request fails at once. The client must still get an
// answer, status 4 (refused), instead of waiting for a session that cannot come.
TEST(I2cpServer, RefusedPoolRequestIsAnswered) {
  World world(World::Config{.first_session_id = std::nullopt, .resolver = false, .tunnel_manager = false});
  const Identity identity;
  CaptureLogs logs;
  EXPECT_TRUE(world.run([&]() -> Async<bool> {
    auto client = co_await Client::connect(world.address);
    {
      auto sent = identity.create_session({});
      (void)co_await client->send(std::move(sent));
    }
    EXPECT_FRAME(*client, kSessionStatus, refused);
    EXPECT_EQ(refused->body[2], 4);
    co_return true;
  }()));
  EXPECT_TRUE(logs.contains("failed to build tunnel pool"));
}

// Registers a session's lease set with the fake network database, as a floodfill would hold it.
void publish(World& world, const Identity& identity, const Opened& opened) {
  // The database is keyed by the raw bytes of the destination hash, the same form the hash lookups
  // send.
  const auto hash = identity.destination.id().to_vec();
  world.router.pools->lease_sets[hash] = identity.lease_set(opened.leases);
}

// Two sessions on one server go through the active state in order: lookups by hash, lookups by
// name, payloads both ways, then requests that must be refused without ending the session. The
// steps share the connections and the message numbering, so moving or adding a send changes the
// ids expected later.
TEST(I2cpServer, ActiveSessionsTalkAndLookEachOtherUp) {
  CaptureLogs logs;
  World world(World::Config{.first_session_id = std::nullopt, .resolver = true, .tunnel_manager = true});
  const Identity a_id;
  const Identity b_id;
  // Opens no session and is never published, so lookups of it can end only by timeout.
  const Identity unknown;
  world.hosts["a.i2p"] = korvalen_core::crypto::base64_encode(a_id.destination.serialized_bytes());
  // Decodes, but to a hash rather than a destination.
  world.hosts["short.i2p"] = korvalen_core::crypto::base64_encode(a_id.destination.id().to_vec());
  const bool ran = world.run([&]() -> Async<bool> {
    std::vector<std::pair<std::string, std::string>> options = {{"i2cp.password", "hunter2"},
                                                                 {"i2cp.dontPublishLeaseSet", "false"}};
    auto a = co_await open_session(world.address, a_id, options);
    auto b = co_await open_session(world.address, b_id);
    if (!a || !b) co_return false;
    publish(world, a_id, *a);
    publish(world, b_id, *b);

    // By hash: a known lease set is found; two lookups of an unknown one are both answered not
    // found once their timeout (1.5 s) passes.
    {
      auto sent = host_lookup_hash(b->session_id, 7, 1500, a_id.destination.id().to_vec());
      (void)co_await b->client.send(std::move(sent));
    }
    EXPECT_FRAME(b->client, kHostReply, found);
    // A host reply holds the session id (2 bytes), the request id (4), a result code (1, where 0
    // means found) and, when found, the destination from offset 7.
    EXPECT_EQ(wire::load_be32(found->body.data() + 2), 7u);
    EXPECT_EQ(found->body[6], 0);
    EXPECT_EQ(Bytes(found->body.begin() + 7, found->body.end()),
              Bytes(a_id.destination.serialized_bytes().begin(), a_id.destination.serialized_bytes().end()));
    for (std::uint32_t request = 8; request < 10; ++request) {
      // A lookup may name no session (0xffff); the reply then echoes that value.
      auto sent = host_lookup_hash(0xffff, request, 1500, unknown.destination.id().to_vec());
      (void)co_await b->client.send(std::move(sent));
    }
    // Taken after both requests are sent and before either reply is read, so it measures the two
    // timeouts together.
    const auto asked = R::now();
    for (std::uint32_t request = 8; request < 10; ++request) {
      EXPECT_FRAME(b->client, kHostReply, missing);
      EXPECT_EQ(session_of(*missing), 0xffff);
      EXPECT_EQ(wire::load_be32(missing->body.data() + 2), request);
      EXPECT_EQ(missing->body[6], 1);
    }
    EXPECT_GE(asked.elapsed(), 1500ms);
    // Two timeouts of 1.5 s one after the other would take 3 s; staying below that shows that the
    // lookups wait side by side.
    EXPECT_LT(asked.elapsed(), 3s);

    // By name: a whole destination is found; a decoded hash or an unknown name is not.
    const std::vector<std::pair<std::string, std::uint8_t>> names = {{"a.i2p", 0}, {"short.i2p", 1}, {"none.i2p", 1}};
    for (std::uint32_t i = 0; i < names.size(); ++i) {
      auto sent = host_lookup_name(b->session_id, 100 + i, names[i].first);
      (void)co_await b->client.send(std::move(sent));
      EXPECT_FRAME(b->client, kHostReply, reply);
      EXPECT_EQ(wire::load_be32(reply->body.data() + 2), 100 + i) << names[i].first;
      EXPECT_EQ(reply->body[6], names[i].second) << names[i].first;
    }

    // Payloads each way, numbered from 0 at each receiver: A opens the ratchet session, B answers,
    // then A sends the rest (1 byte to 16 KiB).
    constexpr std::uint32_t kEach = 20;
    // Sizes grow with the number: payload 0 has 1 byte, payload 1 has 16384 / 20 = 819 and payload
    // 19 has 15,564.
    const auto size_of = [](std::uint32_t n) -> std::size_t { return n == 0 ? 1 : 16 * 1024 * n / kEach; };
    {
      auto sent = send_message_expires(a->session_id, b_id.destination, numbered(0, size_of(0)));
      (void)co_await a->client.send(std::move(sent));
    }
    // In round 0 A has sent a single payload, and the loop waits until B's answer reaches A, so
    // both directions work before round 1 releases A's other 19.
    for (std::uint32_t n = 0; n < 3; ++n) {
      if (n == 1) {
        for (std::uint32_t m = 1; m < kEach; ++m) {
          auto sent = send_message_expires(a->session_id, b_id.destination, numbered(m, size_of(m)));
          (void)co_await a->client.send(std::move(sent));
        }
      }
      auto sent = send_message_expires(b->session_id, a_id.destination, numbered(n, 64));
      (void)co_await b->client.send(std::move(sent));
      EXPECT_FRAME(a->client, kMessagePayload, back);
      EXPECT_EQ(wire::load_be32(back->body.data() + 2), n);
    }
    // B reads nothing while the loop above runs, so its payloads have queued up and must come out
    // complete and in sending order.
    for (std::uint32_t n = 0; n < kEach; ++n) {
      EXPECT_FRAME(b->client, kMessagePayload, delivered);
      EXPECT_EQ(session_of(*delivered), b->session_id);
      EXPECT_EQ(wire::load_be32(delivered->body.data() + 2), n);
      // The payload follows the session id (2 bytes), the message id (4) and its own length (4),
      // hence offset 10.
      EXPECT_EQ(Bytes(delivered->body.begin() + 10, delivered->body.end()), numbered(n, size_of(n)));
    }

    // A second CreateSession is refused with the session's own id; DestroySession of another id
    // is answered and the session goes on.
    {
      auto sent = a_id.create_session({});
      (void)co_await a->client.send(std::move(sent));
    }
    EXPECT_FRAME(a->client, kSessionStatus, refused);
    // The status names the existing session, so the client can tell that no new one was made.
    EXPECT_EQ(session_of(*refused), a->session_id);
    EXPECT_EQ(refused->body[2], 4);
    (void)co_await a->client.send(destroy_session(0xffff));
    EXPECT_FRAME(a->client, kSessionStatus, destroyed);
    EXPECT_EQ(session_of(*destroyed), 0xffff);
    // A lease set of another destination changes nothing.
    {
      // B's lease set sent under A's session id. A pending session ends its connection over this;
      // an active one logs the mismatch and carries on.
      auto sent = b_id.create_lease_set2(a->session_id, b->leases);
      (void)co_await a->client.send(std::move(sent));
    }
    {
      auto sent = send_message_expires(b->session_id, a_id.destination, numbered(3, 64));
      (void)co_await b->client.send(std::move(sent));
    }
    EXPECT_FRAME(a->client, kMessagePayload, still);
    // B's fourth payload gets id 3, so A's numbering went on undisturbed through the refusals.
    EXPECT_EQ(wire::load_be32(still->body.data() + 2), 3u);
    co_return true;
  }());
  EXPECT_TRUE(ran);
  EXPECT_TRUE(logs.contains("lease set does not match the session's destination"));
  // Option values are logged, secrets redacted.
  bool redacted = false;
  for (const auto& event : logs.events()) {
    for (const auto& field : event.fields) EXPECT_EQ(field.value.find("hunter2"), std::string::npos);
    // Needs the option to have been logged at all: if no such event exists, `redacted` stays false
    // and the test fails, so dropping the log line is noticed as well.
    if (event.message == "{}={}" && event.field("key") == "i2cp.password") redacted = event.field("value") == "<redacted>";
  }
  EXPECT_TRUE(redacted);
}

// The default World has no resolver. Lookups by hash go to the network database and must still
// work, while a name has nowhere to be looked up and is answered not found.
TEST(I2cpServer, HashLookupsNeedNoAddressBook) {
  World world;
  const Identity a_id;
  const Identity b_id;
  EXPECT_TRUE(world.run([&]() -> Async<bool> {
    auto a = co_await open_session(world.address, a_id);
    auto b = co_await open_session(world.address, b_id);
    if (!a || !b) co_return false;
    publish(world, a_id, *a);
    {
      auto sent = host_lookup_hash(b->session_id, 1, 10'000, a_id.destination.id().to_vec());
      (void)co_await b->client.send(std::move(sent));
    }
    EXPECT_FRAME(b->client, kHostReply, found);
    EXPECT_EQ(found->body[6], 0);
    // A name without an address book: not found at once.
    {
      auto sent = host_lookup_name(b->session_id, 2, "a.i2p");
      (void)co_await b->client.send(std::move(sent));
    }
    EXPECT_FRAME(b->client, kHostReply, missing);
    EXPECT_EQ(missing->body[6], 1);
    co_return true;
  }()));
}

// Opens 130 connections that never create a session, two more than may be pending, and expects
// exactly two to be closed.
TEST(I2cpServer, AdmitsAtMost128PendingConnections) {
  World world;
  const bool ran = world.run([&]() -> Async<bool> {
    std::vector<Client> clients;
    for (int i = 0; i < 130; ++i) {
      auto client = co_await Client::connect(world.address);
      if (!client) co_return false;
      clients.push_back(std::move(*client));
    }
    std::size_t closed = 0;
    // An open connection costs the full 100 ms, so this takes about 12.8 s of simulated time for
    // 128 of them.
    for (auto& client : clients) closed += co_await client.closed_within(100ms) ? 1 : 0;
    EXPECT_EQ(closed, 2u);
    // Once some leave, newcomers are admitted again.
    clients.erase(clients.begin(), clients.begin() + 10);
    // Ten clients have just been destroyed, which closes their connections. Even if both refused
    // ones were among them, eight places are free again.
    auto late = co_await Client::connect(world.address);
    EXPECT_FALSE(co_await late->closed_within(2s));
    co_return true;
  }());
  EXPECT_TRUE(ran);
  EXPECT_EQ(world.counter(metrics::kRefusedConnectionCount), 2u);
}

// A client that stops reading must cost the router a bounded amount: the surplus payloads are
// dropped and counted, and the connection and its numbering survive.
TEST(I2cpServer, SlowReaderLosesPayloadsNotMemory) {
  World world;
  const Identity a_id;
  const Identity b_id;
  constexpr std::uint32_t kSent = 400;
  const bool ran = world.run([&]() -> Async<bool> {
    auto a = co_await open_session(world.address, a_id);
    auto b = co_await open_session(world.address, b_id);
    if (!a || !b) co_return false;
    publish(world, b_id, *b);
    // Establish the sessions both ways first.
    {
      auto sent = send_message_expires(a->session_id, b_id.destination, numbered(0, 16));
      (void)co_await a->client.send(std::move(sent));
    }
    EXPECT_FRAME(b->client, kMessagePayload, first);
    {
      auto sent = send_message_expires(b->session_id, a_id.destination, numbered(0, 16));
      (void)co_await b->client.send(std::move(sent));
    }
    EXPECT_FRAME(a->client, kMessagePayload, answer);
    // B stops reading while 400 payloads of 16 KiB (6.4 MiB) arrive.
    for (std::uint32_t n = 1; n <= kSent; ++n) {
      auto sent = send_message_expires(a->session_id, b_id.destination, numbered(n, 16 * 1024));
      (void)co_await a->client.send(std::move(sent));
      // A pause after each 16 payloads (256 KiB) lets the simulated network and the router move
      // them along; the 25 pauses add 1.25 s.
      if (n % 16 == 0) co_await R::timer(50ms);
    }
    // Lets what is still in flight arrive before the count is read. The sum checked below relies
    // on no further drop after this point.
    co_await R::timer(5s);
    const auto dropped = world.counter(metrics::kDroppedPayloadCount);
    EXPECT_GT(dropped, 0u);
    // B reads again: what was kept arrives in order and the connection lives.
    std::uint32_t last = 0;
    // Leaves out payload 0, which was read while the sessions were set up; that is also why `last`
    // can start at 0.
    std::uint32_t received = 0;
    for (;;) {
      // Two seconds without a frame are taken as the end of what was kept.
      auto frame = co_await b->client.next(2s);
      if (!frame) break;
      if (frame->type != kMessagePayload) continue;
      const auto id = wire::load_be32(frame->body.data() + 2);
      EXPECT_GT(id, last);
      last = id;
      ++received;
    }
    EXPECT_FALSE(b->client.closed());
    // Each of the 400 payloads is either delivered or counted as dropped, so none disappears
    // unrecorded.
    EXPECT_EQ(received + dropped, kSent);
    // Ids number what was delivered, without gaps.
    EXPECT_EQ(last, received);
    // Delivery resumes.
    for (std::uint32_t n = 1; n <= 5; ++n) {
      auto sent = send_message_expires(a->session_id, b_id.destination, numbered(kSent + n, 1024));
      (void)co_await a->client.send(std::move(sent));
      EXPECT_FRAME(b->client, kMessagePayload, resumed);
      // Numbering goes on from what was delivered, not from what was sent: with 300 received,
      // these five get ids 301 to 305.
      EXPECT_EQ(wire::load_be32(resumed->body.data() + 2), received + n);
    }
    co_return true;
  }());
  EXPECT_TRUE(ran);
}

// The fake network database's waiting queries for `hash`, answered with `lease_set`.
std::size_t answer_queries(World& world, const std::vector<std::uint8_t>& hash, const Bytes& lease_set) {
  // Returns how many queries were answered, so that the caller can tell that some were waiting.
  // `lease_set` must be well formed, as the parse result is used without a check.
  std::size_t answered = 0;
  auto& waiting = world.router.pools->unanswered;
  for (auto it = waiting.begin(); it != waiting.end();) {
    auto* query = std::get_if<korvalen_core::netdb::NetDbAction::QueryLeaseSet>(&it->value);
    // Other kinds of action, and queries for other hashes, stay in the list.
    if (query == nullptr || query->key != hash) {
      ++it;
      continue;
    }
    // Parsed again for each query, because the result is moved into that query's answer.
    auto parsed = korvalen_core::primitives::LeaseSet2::parse<R>(lease_set);
    (void)query->tx.send(korvalen_core::netdb::LeaseSetResult(std::move(parsed->value)));
    // `erase` returns the next element, so the loop advances either here or in the skip above,
    // never both.
    it = waiting.erase(it);
    ++answered;
  }
  return answered;
}

// C's lease set is deliberately not published, which leaves the query open while a payload and a
// second lookup for the same destination arrive. Answering it must complete both lookups and
// release the payload.
TEST(I2cpServer, OneQueryServesTheLookupsAndPayloadsThatMeetIt) {
  World world;
  const Identity b_id;
  const Identity c_id;
  const bool ran = world.run([&]() -> Async<bool> {
    auto b = co_await open_session(world.address, b_id);
    auto c = co_await open_session(world.address, c_id);
    if (!b || !c) co_return false;
    // B's lookup of C starts the query; a payload and a second lookup meet it.
    {
      auto sent = host_lookup_hash(b->session_id, 1, 30'000, c_id.destination.id().to_vec());
      (void)co_await b->client.send(std::move(sent));
    }
    // Gives the first lookup time to start its query, so that what follows meets one already under
    // way. The 30 s timeouts are far longer than the two 100 ms waits.
    co_await R::timer(100ms);
    {
      auto sent = send_message_expires(b->session_id, c_id.destination, numbered(1, 100));
      (void)co_await b->client.send(std::move(sent));
    }
    {
      auto sent = host_lookup_hash(b->session_id, 2, 30'000, c_id.destination.id().to_vec());
      (void)co_await b->client.send(std::move(sent));
    }
    co_await R::timer(100ms);
    EXPECT_GE(answer_queries(world, c_id.destination.id().to_vec(), c_id.lease_set(c->leases)), 1u);
    for (std::uint32_t request = 1; request <= 2; ++request) {
      EXPECT_FRAME(b->client, kHostReply, found);
      EXPECT_EQ(wire::load_be32(found->body.data() + 2), request);
      EXPECT_EQ(found->body[6], 0);
    }
    // B sent this before C's lease set was known, so the router must have held it until the query
    // was answered.
    EXPECT_FRAME(c->client, kMessagePayload, delivered);
    EXPECT_EQ(Bytes(delivered->body.begin() + 10, delivered->body.end()), numbered(1, 100));
    co_return true;
  }());
  EXPECT_TRUE(ran);
}

// Checks that replies queued for a client that does not read are bounded. No session is needed, as
// GetDate is answered on a pending connection.
TEST(I2cpServer, ClientThatNeverReadsIsClosedPast2MiB) {
  World world;
  const bool ran = world.run([&]() -> Async<bool> {
    auto client = co_await Client::connect(world.address);
    if (!client) co_return false;
    // 120,000 GetDates ask for 2.4 MB of SetDates; the client reads none of them.
    Bytes burst;
    // One burst holds 1000 requests and is sent 120 times. A SetDate takes 20 bytes, a 5-byte
    // header and a 15-byte body, so the replies come to 2,400,000 bytes against a limit of
    // 2,097,152.
    for (int i = 0; i < 1000; ++i) {
      const auto one = get_date(true);
      burst.insert(burst.end(), one.begin(), one.end());
    }
    for (int i = 0; i < 120; ++i) {
      // The server may close while requests are still being sent; a failed send is then an
      // expected outcome and just ends the loop.
      if (!co_await client->send(burst)) break;
    }
    co_await R::timer(5s);
    // Reading now finds the end of the stream after what the router had written.
    EXPECT_TRUE(co_await client->closed_within(30s));
    co_return true;
  }());
  EXPECT_TRUE(ran);
}

}  // namespace
