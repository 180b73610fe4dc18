// An active SAM session on the simulated runtime, built from a finished pending session's
// context, with its client over the host's TCP, its pool's and network database's ends held by
// the test: the reply of its construction, its lease sets, every kind of NAMING LOOKUP (the
// address book's answers checked before they reach a reply), lookups waiting for a lease set,
// commands it ignores, and how it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvalen-base/log/capture.hpp"
#include "korvalen-core/crypto/base32.hpp"
#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/destination/testing/sim_local_destination.hpp"
#include "korvalen-core/sam/session/session.hpp"
#include "korvalen-core/sam/testing/bridge_harness.hpp"
#include "korvalen-core/sam/testing/sim_socket.hpp"

namespace {

using namespace std::chrono_literals;
using korvalen_base::log::CaptureLogs;
using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;
using korvalen_core::crypto::base32_encode;
using korvalen_core::crypto::base64_decode;
using korvalen_core::crypto::base64_encode;
using korvalen_core::primitives::Str;
using korvalen_core::sam::parser::SamCommand;
using korvalen_core::sam::session::SamSession;
using korvalen_core::tunnel::pool::TunnelPoolEvent;
using namespace korvalen_core::sam::testing;
using korvalen_runtime::sim::Simulation;

// An in-memory address book that hands back whatever text a test stored, with no check of its own,
// so a refusal of a bad entry has to come from the session.
class Book : public korvalen_core::address_book::AddressBook {
 public:
  // The transparent comparator lets `find` take the `string_view` as it is, without building a
  // `std::string` for each lookup.
  std::map<std::string, std::string, std::less<>> entries;
  std::optional<std::string> resolve_base64(std::string_view host) override {
    auto found = entries.find(host);
    if (found == entries.end()) return std::nullopt;
    return found->second;
  }
};

// Builds one running session and keeps the far end of each channel it depends on. Members
// initialise in declaration order, which matters here: `host` comes out of `sim` and `neighbours`
// out of `host`. A Rig has to stay where it was built, because the spawned task writes through a
// pointer to `ended`.
struct Rig {
  Simulation sim{3};
  korvalen_runtime::sim::Host& host = sim.add_host(IpAddr::v4(10, 0, 0, 1));
  Neighbours neighbours{host};
  std::optional<R::TcpStream> client;
  std::optional<TestPool> pool;
  std::optional<korvalen_core::sam::channel::SessionCommandSender<R>> commands;
  std::optional<Str> ended;
  std::string own_base64;
  // Borrowed from the spawned Pump, which owns the session; use it only while that task is still
  // alive.
  SamSession<R>* session = nullptr;

  // Runs the session as a task and copies its output, the session id, into the Rig. An empty
  // `ended` therefore means the session has not finished.
  struct Pump {
    using Output = korvalen_base::task::Unit;
    std::unique_ptr<SamSession<R>> session;
    std::optional<Str>* ended;
    Poll<Output> poll(Context& cx) {
      auto out = session->poll(cx);
      if (out.is_pending()) return korvalen_base::task::Pending;
      *ended = out.take();
      return Output{};
    }
  };

  explicit Rig(std::shared_ptr<Book> book = nullptr, korvalen_core::sam::parser::Options options = {}) {
    // Set before the session is built, since the lease below takes its end from this clock: 600 s
    // after roughly 1'800'000'000.
    sim.set_wall_clock_start(std::chrono::seconds(1'800'000'000));
    // Makes both ends of one loopback connection: the listener is bound before the client
    // connects, and the accepted end is returned for the session. The closure is a temporary, but
    // `block_on` finishes the coroutine within this full expression, so its by-reference captures
    // stay valid.
    auto server_side = host.block_on([&]() -> Async<std::optional<R::TcpStream>> {
      auto listener = co_await R::TcpListener::bind(SocketAddr(IpAddr::loopback_v4(), 7000));
      client = co_await R::TcpStream::connect(SocketAddr(IpAddr::loopback_v4(), 7000));
      auto accepted = co_await poll_fn([&](Context& cx) { return listener->poll_accept(cx); });
      co_return std::move(accepted->first);
    }());
    auto parsed = SamCommand::parse("SESSION CREATE STYLE=STREAM ID=s DESTINATION=TRANSIENT", {.fill = &R::fill_random});
    // A reference into `parsed`, which must outlive the moves out of `create` further down.
    auto& create = *parsed->get<SamCommand::CreateSession>();
    // Taken now because the destination is moved into the context below; tests compare replies
    // with this text.
    own_base64 = base64_encode(create.destination.destination.serialized_bytes());
    // `handle` goes to the session and `ends` to the TestPool, through which a test sees a
    // shutdown request and pushes the pool's own events.
    auto [handle, ends] = korvalen_core::tunnel::pool::make_tunnel_pool_channels(
        korvalen_core::sam::pending::session::session_pool_config(Str::from("s")));
    pool.emplace(TestPool{"s", std::move(ends)});
    auto [tx, rx] = korvalen_core::sam::channel::session_command_channel<R>();
    // Holding the sender keeps the session alive: once it is dropped, the session's command step
    // reads the end of the channel and returns.
    commands.emplace(std::move(tx));
    auto [datagram_tx, datagram_rx] = korvalen_core::sam::channel::client_datagram_channel();
    std::vector<std::uint8_t> gateway(32, 1);
    korvalen_core::primitives::Lease lease{korvalen_core::primitives::RouterId::from(gateway),
                                           korvalen_core::primitives::TunnelId(1), R::time_since_epoch() + 600s};
    korvalen_core::sam::pending::session::SamSessionContext<R> context{
        korvalen_core::sam::socket::SamSocket<R>(std::move(**server_side)),
        std::move(handle),
        neighbours.events.handle,
        std::move(create.destination),
        std::move(datagram_tx),
        {{korvalen_core::primitives::TunnelId(1), lease}},
        *neighbours.netdb,
        std::move(options),
        {korvalen_core::primitives::TunnelId(2)},
        neighbours.profiles,
        std::move(rx),
        Str::from("s"),
        std::move(book),
        korvalen_core::sam::parser::SessionKind::Stream};
    // On the heap so that the session keeps its address when `built` moves into the Pump. The raw
    // pointer has to be read before that move, which leaves `built` null.
    auto built = std::make_unique<SamSession<R>>(SamSession<R>::create(std::move(context)));
    session = built.get();
    host.spawn(Pump{std::move(built), &ended});
  }

  std::string line() {
    // Waits up to 10 s of simulated time, so a missing reply shows up as a failed comparison
    // instead of a hang. The line keeps its trailing newline, and a closed connection reads as
    // `<closed>`.
    return host.block_on(read_line(*client), 10s).value_or("<no answer>");
  }
  // A line for which no reply is awaited; the bridge reads it before the next one arrives (the
  // rest of a read after its first line is dropped).
  void say(std::string text) {
    host.block_on(send(*client, std::move(text)));
    sim.run_for(10ms);
  }
  // Returns the next unread line, whatever it answers. A test must first read the reply to the
  // session's construction, and a stray reply would surface here as a mismatch.
  std::string lookup(std::string name) {
    host.block_on(send(*client, "NAMING LOOKUP NAME=" + name + "\n"));
    return line();
  }
};

std::string b32_of(const korvalen_core::primitives::Destination& destination) {
  return base32_encode(destination.id().to_bytes());
}

TEST(SamSession, RepliesWithItsPrivateDestinationAndAnswersMe) {
  Rig rig;
  const auto reply = rig.line();
  ASSERT_TRUE(reply.starts_with("SESSION STATUS RESULT=OK DESTINATION=")) << reply;
  // The prefix is 37 characters long; the 38 taken off the size is that prefix plus the final
  // newline.
  const auto priv = *base64_decode(reply.substr(37, reply.size() - 38));
  // Guards the fixed offsets below: 391 bytes of public destination, 32 bytes this test does not
  // examine, then the 32-byte seed at 423, which makes 455.
  ASSERT_EQ(priv.size(), 455u);
  // It starts with the public destination, and its seed is that destination's signing key.
  EXPECT_EQ(base64_encode(std::span(priv).first(391)), rig.own_base64);
  auto key = korvalen_core::crypto::SigningPrivateKey::from_bytes(std::span(priv).subspan(423, 32));
  auto destination = korvalen_core::primitives::Destination::parse(std::span(priv).first(391));
  EXPECT_TRUE(key->public_key() == destination->value.verifying_key());
  EXPECT_EQ(rig.lookup("ME"), "NAMING REPLY RESULT=OK NAME=ME VALUE=" + rig.own_base64 + "\n");
}

TEST(SamSession, NamingLookupsAnsweredAtOnce) {
  auto book = std::make_shared<Book>();
  RemoteIdentity known;
  const auto known_base64 = base64_encode(known.destination.serialized_bytes());
  book->entries["known.i2p"] = known_base64;
  // An entry that would add a reply line of its own.
  book->entries["evil.i2p"] = known_base64 + "\nSESSION STATUS RESULT=OK";
  // Well-formed base64, but its three bytes are too short to be a destination, so the lookup fails
  // although the name is in the book.
  book->entries["short.i2p"] = "AAAA";
  Rig rig(book);
  rig.line();
  const std::string b33 = base32_encode(std::vector<std::uint8_t>(33, 7));
  struct Case {
    std::string name;
    std::string reply;
  };
  // INVALID_KEY is for names that cannot be looked up at all, KEY_NOT_FOUND for host names without
  // a usable answer. `me` is in the first group because the special name is matched in upper case.
  // Each reply repeats the name exactly as sent, scheme included.
  const std::vector<Case> cases = {
      {"me", "NAMING REPLY RESULT=INVALID_KEY NAME=me\n"},
      {"nowhere", "NAMING REPLY RESULT=INVALID_KEY NAME=nowhere\n"},
      {"http://0000.b32.i2p", "NAMING REPLY RESULT=INVALID_KEY NAME=http://0000.b32.i2p\n"},
      // A hash of 33 bytes names no destination.
      {b33 + ".b32.i2p", "NAMING REPLY RESULT=INVALID_KEY NAME=" + b33 + ".b32.i2p\n"},
      {"known.i2p", "NAMING REPLY RESULT=OK NAME=known.i2p VALUE=" + known_base64 + "\n"},
      {"evil.i2p", "NAMING REPLY RESULT=KEY_NOT_FOUND NAME=evil.i2p\n"},
      {"short.i2p", "NAMING REPLY RESULT=KEY_NOT_FOUND NAME=short.i2p\n"},
      {"unknown.i2p", "NAMING REPLY RESULT=KEY_NOT_FOUND NAME=unknown.i2p\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(rig.lookup(c.name), c.reply) << c.name;
  // Nothing was left over from a refused answer.
  EXPECT_EQ(rig.lookup("ME"), "NAMING REPLY RESULT=OK NAME=ME VALUE=" + rig.own_base64 + "\n");
}

TEST(SamSession, WithoutAddressBookHostNamesAreNotFound) {
  CaptureLogs logs;
  Rig rig;
  rig.line();
  EXPECT_EQ(rig.lookup("site.i2p"), "NAMING REPLY RESULT=KEY_NOT_FOUND NAME=site.i2p\n");
  // A name that a book does not know gets the same reply, so the log line is what shows that the
  // missing book was the cause.
  EXPECT_TRUE(logs.contains("address book doesn't exist"));
}

TEST(SamSession, B32LookupsWaitForTheLeaseSetAndAreAnsweredOnceForTheLaterName) {
  Rig rig;
  rig.line();
  RemoteIdentity found;
  RemoteIdentity missing;
  const auto b32 = b32_of(found.destination);
  // The scheme and path are stripped to find the destination, so this and the next lookup wait
  // under the same id. The later name replaces this one, and this line never gets a reply of its
  // own.
  rig.say("NAMING LOOKUP NAME=https://" + b32 + ".b32.i2p/index.html\n");
  rig.say("NAMING LOOKUP NAME=" + b32 + ".b32.i2p\n");
  rig.say("NAMING LOOKUP NAME=" + b32_of(missing.destination) + ".b32.i2p\n");
  rig.sim.run_for(1s);
  auto& queries = rig.neighbours.shared->queries;
  // Three lookups but two destinations, hence two queries, in the order they were asked: `found`
  // at index 0, `missing` at index 1. The assertion also protects the indexing below.
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(rig.session->pending_host_lookups(), 2u);
  (void)queries[0].tx.send(found.lease_set());
  EXPECT_EQ(rig.line(), "NAMING REPLY RESULT=OK NAME=" + b32 + ".b32.i2p VALUE=" +
                            base64_encode(found.destination.serialized_bytes()) + "\n");
  (void)queries[1].tx.send(korvalen_core::err(korvalen_core::error::QueryError::ValueNotFound));
  EXPECT_EQ(rig.line(), "NAMING REPLY RESULT=KEY_NOT_FOUND NAME=" + b32_of(missing.destination) + ".b32.i2p\n");
  // Both outcomes remove the waiting entry, which matters because the number of waiting lookups is
  // capped.
  EXPECT_EQ(rig.session->pending_host_lookups(), 0u);
  // Now cached: answered at once, with the scheme repeated.
  EXPECT_EQ(rig.lookup("http://" + b32 + ".b32.i2p"), "NAMING REPLY RESULT=OK NAME=http://" + b32 + ".b32.i2p VALUE=" +
                                                         base64_encode(found.destination.serialized_bytes()) + "\n");
}

TEST(SamSession, OtherCommandsAreIgnoredUnanswered) {
  CaptureLogs logs;
  Rig rig;
  rig.line();
  rig.say("HELLO VERSION\n");
  rig.say("SESSION CREATE STYLE=STREAM ID=t DESTINATION=TRANSIENT\n");
  // The next line is the lookup's: the two commands before it got nothing.
  EXPECT_EQ(rig.lookup("ME"), "NAMING REPLY RESULT=OK NAME=ME VALUE=" + rig.own_base64 + "\n");
  // Checks for presence and not for a count, since these warnings pass through a rate limiter.
  EXPECT_TRUE(logs.contains("ignoring command for active session"));
}

TEST(SamSession, ClosedSocketEndsStreamsThenPoolThenSession) {
  CaptureLogs logs;
  Rig rig;
  rig.line();
  rig.client.reset();
  // Closing the client makes the session shut its streams down, which starts a 60 s timer. At 59 s
  // the pool must not have been asked to stop; 2 s later, at 61 s, the timer has fired and the
  // resulting event has made the session ask it.
  rig.sim.run_for(59s);
  EXPECT_FALSE(rig.pool->shutdown_requested());
  rig.sim.run_for(2s);
  EXPECT_TRUE(logs.contains("forcibly shutting down stream manager"));
  EXPECT_TRUE(rig.pool->shutdown_requested());
  // Asking the pool to stop is not the end: the session keeps running until the pool reports that
  // it has shut down.
  EXPECT_FALSE(rig.ended);
  rig.pool->push(TunnelPoolEvent::TunnelPoolShutDown{});
  rig.sim.run_for(1s);
  ASSERT_TRUE(rig.ended);
  EXPECT_EQ(*rig.ended, "s");
  EXPECT_TRUE(logs.contains("tunnel pool shut down, shutting down session"));
}

TEST(SamSession, PoolStoppingByItselfEndsTheSessionAtOnce) {
  Rig rig;
  rig.line();
  // Nobody asked for this shutdown, yet the session returns as soon as it reads the event. The 60
  // s wait for streams is skipped, so 10 ms is enough.
  rig.pool->push(TunnelPoolEvent::TunnelPoolShutDown{});
  rig.sim.run_for(10ms);
  ASSERT_TRUE(rig.ended);
  // The socket closes when the session is dropped.
  EXPECT_EQ(rig.line(), "<closed>");
}

TEST(SamSession, ServerDroppingItsChannelEndsTheSession) {
  Rig rig;
  rig.line();
  // Drops the sender, so the session ends in its command step without shutting down the streams or
  // the pool first.
  rig.commands.reset();
  rig.sim.run_for(10ms);
  EXPECT_TRUE(rig.ended);
}

TEST(SamSession, LeaseSetsFollowTheOptionsByteForByte) {
  using korvalen_core::sam::session::dont_publish;
  using korvalen_core::sam::session::sign_lease_set;
  struct Case {
    std::optional<std::string> value;
    bool unpublished;
  };
  // Just the exact text `true` keeps a lease set unpublished; another case, `1` or an absent
  // option leaves it published.
  const std::vector<Case> cases = {{"true", true}, {"TRUE", false}, {"1", false}, {std::nullopt, false}};
  RemoteIdentity own;
  std::vector<std::uint8_t> gateway(32, 3);
  const auto now = std::chrono::seconds(1'800'000'123);
  const korvalen_core::primitives::Lease lease{korvalen_core::primitives::RouterId::from(gateway),
                                               korvalen_core::primitives::TunnelId(5), now + 300s};
  for (const auto& c : cases) {
    korvalen_core::sam::parser::Options options;
    // For the absent case the key is left out altogether, not set to an empty value.
    if (c.value) options["i2cp.dontPublishLeaseSet"] = *c.value;
    const auto bytes = sign_lease_set(own.destination, own.encryption, own.signing, {lease}, dont_publish(options), now);
    auto parsed = korvalen_core::primitives::LeaseSet2::parse(bytes, 1'800'000'123);
    ASSERT_TRUE(parsed);
    const auto& header = parsed->value.header;
    EXPECT_EQ(header.is_unpublished, c.unpublished) << c.value.value_or("absent");
    EXPECT_EQ(header.published, 1'800'000'123u);
    // The header's expiry is 600 s after signing even though the lease ends after 300 s, so it is
    // not taken from the lease.
    EXPECT_EQ(header.expires, 1'800'000'123u + 600u);
    ASSERT_EQ(parsed->value.public_keys.size(), 1u);
    EXPECT_EQ(parsed->value.public_keys[0], own.encryption.public_key());
    EXPECT_EQ(parsed->value.leases, std::vector{lease});
  }
}

}  // namespace
