// A session's application traffic against a recording destination and stream manager, with real
// loopback client connections: what goes out at once and what waits for a lease set, what a
// lookup result releases or refuses (and who reads CANT_REACH_PEER), that a settled stream takes
// only its own entry, the payloads that leave (protocol, ports, body), and the lease sets signed.
#include "korvalen-core/sam/traffic/session_traffic.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "korvalen-base/log/capture.hpp"
#include "korvalen-base/metrics/recorder.hpp"
#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-runtime/runtime/executor.hpp"
#include "korvalen-runtime/runtime/tests/support.hpp"

namespace {

using namespace runtime_test;
using namespace korvalen_core;
using korvalen_base::log::CaptureLogs;
using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;
using korvalen_core::destination::LeaseSetStatus;
using korvalen_core::destination::MessageTarget;
using korvalen_core::protocol::Protocol;
using sam::parser::SessionKind;
using R = AsyncRuntime;
using Socket = sam::socket::SamSocket<R>;
using Bytes = std::vector<std::uint8_t>;

// Tests compare a client's whole transcript with this text, newline included. An empty transcript
// means the connection ended without any status line.
const std::string kCantReachPeer = "STREAM STATUS RESULT=CANT_REACH_PEER\n";

// Each instance draws a fresh random key, so two identities in one test get different destination
// ids. The signing member must stay declared before the destination, because members initialise in
// declaration order and the destination is derived from that key.
struct Identity {
  crypto::SigningPrivateKey signing = crypto::SigningPrivateKey::random();
  primitives::Destination destination = primitives::Destination::from_verifying_key(signing.public_key());
};

// One message handed to the fake destination, kept in its decompressed form so that tests can
// compare protocol, ports and body directly.
struct Sent {
  primitives::DestinationId to;
  bool by_path = false;
  i2cp::payload::I2cpPayload payload;
};

// Answers lookups as told (Found once a remote is "cached"), records what is sent and published.
struct FakeDestination {
  // Carries the remote it was requested for, which lets create_stream check that the traffic code
  // passed a handle for the same remote it is opening to.
  struct Handle {
    primitives::DestinationId remote;
  };
  struct Paths {
    Handle handle(const primitives::DestinationId& remote) { return Handle{remote}; }
    // The number is only a marker: register_listener expects the same 42, which proves that the
    // value travelled from the routing path manager to the stream manager.
    int request_sender() const { return 42; }
  };

  // Counts every query, whatever the answer. The cache is checked first, so a remote that is both
  // cached and running is Found. For an uncached remote the first query returns NotFound and marks
  // it running, and later ones return Pending: three CONNECTs see NotFound, Pending, Pending.
  // Nothing clears the running mark, so a test ends a lookup by calling the traffic callbacks
  // itself.
  LeaseSetStatus query_lease_set(const primitives::DestinationId& remote) {
    ++queries[remote];
    if (cached.contains(remote)) return LeaseSetStatus::Found;
    if (running.contains(remote)) return LeaseSetStatus::Pending;
    running.insert(remote);
    return LeaseSetStatus::NotFound;
  }
  Result<void, Error> send_message(const MessageTarget& target, Bytes payload) {
    auto opened = i2cp::payload::I2cpPayload::decompress<R>(payload, 1 << 20);
    EXPECT_TRUE(opened);
    sent.push_back(Sent{target.destination_id(), std::holds_alternative<MessageTarget::RoutingPath>(target.value),
                        std::move(*opened)});
    // The failure comes after the message was recorded, so a send that fails still appears in the
    // sent list.
    if (fail_sends) return err(Error(Error::InvalidState{}));
    return Ok{};
  }
  void publish_lease_set(Bytes lease_set) { published.push_back(std::move(lease_set)); }
  Paths& routing_path_manager() { return paths; }

  // Tests edit this set by hand to decide the next answer: inserting an id makes its queries
  // Found, clearing the set makes new remotes start a lookup.
  std::set<primitives::DestinationId> cached;
  std::set<primitives::DestinationId> running;
  std::map<primitives::DestinationId, int> queries;
  std::vector<Sent> sent;
  std::vector<Bytes> published;
  bool fail_sends = false;
  Paths paths;
};

// Opens streams with numbered SYNs and holds their clients, as the stream manager does; refuses
// a held client with CANT_REACH_PEER when asked to drop its stream.
struct FakeStreams {
  struct CreatedStream {
    MessageTarget route;
    Bytes packet;
    std::uint32_t stream_id = 0;
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
  };
  // Takes over the client socket and keeps it in the held map, so the client's connection stays
  // open until the stream is rejected or the map is cleared. Ids count up from 100 and the SYN
  // body ends with the id, so the first stream sends S, Y, N, 100. A FROM_PORT of "7" becomes
  // source port 7; without the option it is 0.
  CreatedStream create_stream(const primitives::DestinationId& remote, FakeDestination::Handle handle, Socket socket,
                              const sam::parser::Options& options) {
    EXPECT_EQ(handle.remote, remote);
    const std::uint32_t id = next_id++;
    held.emplace(id, std::move(socket));
    opened.push_back(id);
    const std::uint16_t port = options.contains("FROM_PORT") ? static_cast<std::uint16_t>(std::stoi(options.at("FROM_PORT"))) : 0;
    return CreatedStream{MessageTarget::destination(remote), Bytes{'S', 'Y', 'N', static_cast<std::uint8_t>(id)}, id,
                         port, 0};
  }
  // The id is recorded even if no client is held for it. A held socket is moved into a spawned
  // task, which writes the refusal after this call has returned, and the emptied map entry is then
  // erased so the stream cannot be answered twice.
  void reject_outbound_stream(std::uint32_t id) {
    rejected.push_back(id);
    if (auto it = held.find(id); it != held.end()) {
      R::spawn(sam::outbound::reject_stream<R>(std::move(it->second)));
      held.erase(it);
    }
  }
  // Records the call without touching held clients, so a test can tell ending a remote's streams
  // apart from rejecting a single stream.
  void remove_session(const primitives::DestinationId& remote) { removed.push_back(remote); }
  // Ready at once unless told otherwise; the listener keeps the socket.
  Result<bool, Error> register_listener(std::string kind, bool silent, Socket socket, int routing) {
    EXPECT_EQ(routing, 42);
    listeners.push_back(kind + (silent ? " silent" : ""));
    // The socket is stored before the refusal check, so a client whose registration fails also
    // stays connected for as long as this fake lives.
    listening.push_back(std::move(socket));
    if (refuse_listeners) return err(Error(Error::InvalidState{}));
    // True means the listener can be paired now, and the traffic code is expected to answer with
    // on_listener_ready. False means it must not make that call yet.
    return listener_ready;
  }
  void on_listener_ready() { ++ready_calls; }
  Result<void, Error> on_packet(std::span<const std::uint8_t> bytes, std::uint16_t src_port, std::uint16_t dst_port) {
    // The span does not own its bytes, so they are copied to remain readable after the call.
    packets.push_back({Bytes(bytes.begin(), bytes.end()), src_port, dst_port});
    return Ok{};
  }

  struct Packet {
    Bytes bytes;
    std::uint16_t src_port, dst_port;
  };
  std::uint32_t next_id = 100;
  // Destroying a socket in here closes that client's connection. Tests that read clients to the
  // end must empty this map first, or the read would wait on a connection that is still held.
  std::map<std::uint32_t, Socket> held;
  std::vector<std::uint32_t> opened;
  std::vector<std::uint32_t> rejected;
  std::vector<primitives::DestinationId> removed;
  std::vector<Packet> packets;
  std::vector<std::string> listeners;
  std::vector<Socket> listening;
  bool listener_ready = true;
  bool refuse_listeners = false;
  int ready_calls = 0;
};

using Traffic = sam::traffic::SessionTraffic<R, FakeDestination, FakeStreams>;

// One session under test with its own identity, metrics and fakes. The fakes are passed into each
// traffic call instead of being given to the constructor, so a test can change their state between
// calls.
struct Session {
  explicit Session(SessionKind kind) {
    auto [tx, rx] = korvalen_base::task::channel<sam::protocol::datagram::ClientDatagramItem>(64);
    client_datagrams = std::move(rx);
    std::array<std::uint8_t, 32> key{};
    key.fill(9);
    // Built in the constructor body, when the default member initialisers have already run, so the
    // identity and the recorder exist. The datagram manager and the lease set signer share one
    // identity, which is why tests can check both against the session's own destination.
    traffic = std::make_unique<Traffic>(
        "s1", kind, own.destination,
        sam::protocol::datagram::DatagramManager(own.destination, std::move(tx), {{"PORT", "9000"}}, own.signing, kind,
                                                 korvalen_base::metrics::MetricsHandle::for_recorder(recorder)),
        sam::lease_set::LeaseSetSigner(own.destination, own.signing, crypto::StaticPublicKey(key), false));
  }
  // The counter may have no value before the first drop, which reads as 0. Each session has its
  // own recorder, so drops in one session do not show in another.
  std::uint64_t dropped() const {
    return recorder->counter_value(sam::protocol::datagram::metrics::kDroppedDatagramCount).value_or(0);
  }

  Identity own;
  std::shared_ptr<korvalen_base::metrics::Recorder> recorder = std::make_shared<korvalen_base::metrics::Recorder>();
  korvalen_base::task::Receiver<sam::protocol::datagram::ClientDatagramItem> client_datagrams;
  std::unique_ptr<Traffic> traffic;
  FakeDestination destination;
  FakeStreams streams;
};

// Client connections and the bridge's side of each.
struct Clients {
  // The two vectors run in parallel: the client at index i is the far end of the socket at index
  // i. Tests rely on this to know which client should read which answer.
  std::vector<R::TcpStream> clients;
  std::vector<Socket> sockets;
};

// Port 0 lets the system pick a free port, which is then read back from the listener. Each connect
// is accepted before the next begins, which keeps the two vectors paired by index. Failures are
// thrown because the fatal test assertions use a plain return, which a coroutine cannot contain.
Async<Clients> connect_clients(int n) {
  Clients out;
  auto listener = co_await R::TcpListener::bind(SocketAddr(IpAddr::loopback_v4(), 0));
  if (!listener) throw std::runtime_error("bind failed");
  for (int i = 0; i < n; ++i) {
    auto client = co_await R::TcpStream::connect(*listener->local_address());
    auto accepted = co_await accept(*listener);
    if (!client || !accepted) throw std::runtime_error("connect failed");
    out.clients.push_back(std::move(*client));
    out.sockets.emplace_back(std::move(accepted->first));
  }
  co_return out;
}

// What each client reads until its connection ends (bounded, so a held one must be let go first).
Async<std::vector<std::string>> read_all(std::vector<R::TcpStream>& clients) {
  std::vector<std::string> out;
  // Clients are read one after another, so results keep the clients' order, and one connection
  // that is still held delays those behind it.
  for (auto& client : clients) out.push_back(co_await read_text(client, 1024));
  co_return out;
}

// Runs a coroutine lambda to its end and returns its value. The lambda's captures live in the
// closure and not in the coroutine frame, so the closure is kept as a named parameter that
// outlives block_on. Calling a temporary lambda and running its coroutine later would leave the
// captures dangling.
template <class Body>
auto run(Body body) {
  korvalen_runtime::runtime::Executor executor(2);
  auto result = executor.block_on(body());
  executor.shutdown();
  EXPECT_TRUE(result.has_value());
  return std::move(*result);
}

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(SessionTraffic, ConnectOpensAtOnceRefusesSelfAndWrongStyle) {
  const auto heard = run([]() -> Async<std::vector<std::string>> {
    Session stream_session(SessionKind::Stream);
    Session datagram_session(SessionKind::Datagram);
    const Identity remote;
    // With the remote cached the first CONNECT finds its lease set, so its SYN leaves within the
    // call and needs no callback.
    stream_session.destination.cached.insert(remote.destination.id());
    auto c = co_await connect_clients(3);
    stream_session.traffic->on_stream_connect(std::move(c.sockets[0]), remote.destination.id(), {{"FROM_PORT", "7"}},
                                              stream_session.destination, stream_session.streams);
    // The target is the session's own id, which is refused with a status line before any stream is
    // created.
    stream_session.traffic->on_stream_connect(std::move(c.sockets[1]), stream_session.own.destination.id(), {},
                                              stream_session.destination, stream_session.streams);
    datagram_session.traffic->on_stream_connect(std::move(c.sockets[2]), remote.destination.id(), {},
                                                datagram_session.destination, datagram_session.streams);
    // The SYN left at once as a streaming payload with the stream's ports, routed as the
    // stream manager chose; the stream waits for its answer.
    EXPECT_EQ(stream_session.streams.opened, (std::vector<std::uint32_t>{100}));
    EXPECT_EQ(stream_session.destination.sent.size(), 1u);
    // A failed expectation does not stop the test, so the element is read only when it exists.
    if (!stream_session.destination.sent.empty()) {
      const auto& syn = stream_session.destination.sent[0];
      EXPECT_EQ(syn.to, remote.destination.id());
      EXPECT_EQ(syn.payload.protocol, Protocol::Streaming);
      EXPECT_EQ(syn.payload.src_port, 7);
      EXPECT_EQ(syn.payload.payload, (Bytes{'S', 'Y', 'N', 100}));
    }
    // Sending the SYN does not remove the entry. It stays until the stream settles or the remote's
    // lookup fails.
    const auto* entry = stream_session.traffic->pending().find(remote.destination.id());
    EXPECT_TRUE(entry && entry->streams.size() == 1);
    EXPECT_TRUE(datagram_session.streams.opened.empty());
    stream_session.streams.held.clear();  // the stream manager lets the first client go
    std::vector<R::TcpStream> clients;
    for (auto& client : c.clients) clients.push_back(std::move(client));
    co_return co_await read_all(clients);
  });
  // The first client reads nothing because the fake let it go without an answer, the second was
  // refused for connecting to itself, and the third was closed without a line because its session
  // is not a stream session.
  EXPECT_EQ(heard, (std::vector<std::string>{"", kCantReachPeer, ""}));
}

TEST(SessionTraffic, AcceptAndForwardRegisterListenersSilentOnlyForExactlyTrue) {
  CaptureLogs logs;
  const auto heard = run([&]() -> Async<std::vector<std::string>> {
    Session s(SessionKind::Stream);
    Session raw(SessionKind::Anonymous);
    // Five sockets for the option cases, one for a registration that is not ready yet and one for
    // a refused registration.
    auto c = co_await connect_clients(7);
    // Only the first entry is silent. The value must be exactly "true", so "TRUE" and "1" do not
    // count, and the key is case sensitive, so the lowercase key in the last entry is ignored.
    const std::vector<sam::parser::Options> options = {
        {{"SILENT", "true"}}, {{"SILENT", "TRUE"}}, {{"SILENT", "1"}}, {}, {{"silent", "true"}}};
    for (std::size_t i = 0; i < options.size(); ++i) {
      // Odd indexes forward and even ones accept, with the flag matching the kind: index 1 is a
      // forward with "TRUE", which registers as plain "forward".
      s.traffic->on_stream_listen(std::move(c.sockets[i]), std::string(i % 2 ? "forward" : "accept"), i % 2 == 1,
                                  options[i], s.destination, s.streams);
    }
    EXPECT_EQ(s.streams.listeners, (std::vector<std::string>{"accept silent", "forward", "accept", "forward", "accept"}));
    EXPECT_EQ(s.streams.ready_calls, 5);
    // A registration whose status reply is still being written pairs nothing yet.
    s.streams.listener_ready = false;
    s.traffic->on_stream_listen(std::move(c.sockets[5]), std::string("accept"), false, {}, s.destination, s.streams);
    // Still 5 from the loop: the sixth registration was accepted by the stream manager but
    // reported as not ready.
    EXPECT_EQ(s.streams.ready_calls, 5);
    s.streams.refuse_listeners = true;
    s.traffic->on_stream_listen(std::move(c.sockets[6]), std::string("forward"), true, {}, s.destination, s.streams);
    EXPECT_TRUE(logs.contains("failed to register persistent listener"));
    // On a RAW session the connection closes without a line.
    auto d = co_await connect_clients(1);
    raw.traffic->on_stream_listen(std::move(d.sockets[0]), std::string("accept"), false, {}, raw.destination,
                                  raw.streams);
    EXPECT_TRUE(raw.streams.listeners.empty());
    // Only the client of the raw session is read. The other seven sockets sit in the fake's
    // listening list, so reading those clients would wait for connections that do not end.
    co_return co_await read_all(d.clients);
  });
  EXPECT_EQ(heard, (std::vector<std::string>{""}));
  EXPECT_TRUE(logs.contains("session style doesn't support streams"));
}

TEST(SessionTraffic, ParkedConnectsOpenInOrderWhenTheLeaseSetIsFound) {
  const auto opened = run([]() -> Async<std::vector<std::uint32_t>> {
    Session s(SessionKind::Stream);
    const Identity remote;
    const auto& id = remote.destination.id();
    auto c = co_await connect_clients(3);
    for (auto& socket : c.sockets) s.traffic->on_stream_connect(std::move(socket), id, {}, s.destination, s.streams);
    // One lookup started, the other two saw it running; nothing went out yet.
    EXPECT_EQ(s.destination.queries[id], 3);
    EXPECT_TRUE(s.destination.sent.empty());
    // The fake destination never calls back, so the test plays the finished lookup: first the
    // cached state, then the callback.
    s.destination.cached.insert(id);
    s.traffic->on_lease_set_found(id, s.destination, s.streams);
    EXPECT_EQ(s.destination.sent.size(), 3u);
    const auto* entry = s.traffic->pending().find(id);
    // Releasing the parked CONNECTs sends their SYNs but keeps the three entries, which now wait
    // for the streams to settle.
    EXPECT_TRUE(entry && entry->streams.size() == 3);
    co_return s.streams.opened;
  });
  EXPECT_EQ(opened, (std::vector<std::uint32_t>{100, 101, 102}));
}

TEST(SessionTraffic, FailedLookupRefusesWaitingClientsAndDropsOnlyItsOwnSyns) {
  CaptureLogs logs;
  std::vector<std::uint32_t> rejected;
  // Starts at 1 so that the final check for 0 can pass only if the body really stored the count.
  std::size_t removed = 1;
  const auto heard = run([&]() -> Async<std::vector<std::string>> {
    Session s(SessionKind::Stream);
    const Identity remote;
    const auto& id = remote.destination.id();
    auto c = co_await connect_clients(4);
    // The first client's stream has its SYN out; the lookup for the others then fails.
    s.destination.cached.insert(id);
    s.traffic->on_stream_connect(std::move(c.sockets[0]), id, {}, s.destination, s.streams);
    // Emptying the cache puts the next three CONNECTs behind a lookup while the first stream, id
    // 100, already has its SYN out. One remote then has both kinds of entry at once.
    s.destination.cached.clear();
    for (int i = 1; i < 4; ++i) s.traffic->on_stream_connect(std::move(c.sockets[i]), id, {}, s.destination, s.streams);
    s.traffic->on_lease_set_not_found(id, error::QueryError::Timeout, s.streams);
    // Copied out because the session is local to the coroutine and is gone when the checks after
    // the run are made.
    rejected = s.streams.rejected;
    removed = s.streams.removed.size();
    EXPECT_EQ(s.traffic->pending().size(), 0u);
    // If a client were wrongly left here, it would read an empty text and fail the comparison
    // instead of blocking the read.
    s.streams.held.clear();  // what the stream manager still holds closes unanswered
    co_return co_await read_all(c.clients);
  });
  // Every client reads CANT_REACH_PEER, the one whose SYN went out through the stream manager;
  // the remote's other streams are not ended.
  EXPECT_EQ(heard, std::vector<std::string>(4, kCantReachPeer));
  // Only the first client ever had a stream to reject. The other three were still parked and were
  // answered by the traffic code directly.
  EXPECT_EQ(rejected, (std::vector<std::uint32_t>{100}));
  EXPECT_EQ(removed, 0u);
  // One line for each parked CONNECT, three in all, and a separate message for the one stream that
  // was waiting for its answer.
  EXPECT_EQ(logs.count("unable to open stream, lease set not found"), 3u);
  EXPECT_EQ(logs.count("stream awaiting session but remote lease set not found"), 1u);
}

TEST(SessionTraffic, OpenedOrRejectedStreamLeavesTheRemotesOtherWorkWaiting) {
  std::vector<std::uint32_t> opened;
  std::size_t sent = 0;
  // The value returned here is not used; the helper moves a result out of the coroutine, so the
  // body has to produce one.
  run([&]() -> Async<bool> {
    Session s(SessionKind::Stream);
    const Identity remote;
    const auto& id = remote.destination.id();
    auto c = co_await connect_clients(3);
    s.destination.cached.insert(id);
    s.traffic->on_stream_connect(std::move(c.sockets[0]), id, {}, s.destination, s.streams);
    s.traffic->on_stream_connect(std::move(c.sockets[1]), id, {}, s.destination, s.streams);
    s.destination.cached.clear();
    s.traffic->on_stream_connect(std::move(c.sockets[2]), id, {}, s.destination, s.streams);
    // The first stream opens, the second is refused: the parked CONNECT still waits.
    s.traffic->on_outbound_stream_settled(id, 100);
    // Settling removes the entry with the given stream id and leaves the rest: of three entries,
    // 100 and 101 go and the parked CONNECT, which has no id yet, remains.
    s.traffic->on_outbound_stream_settled(id, 101);
    const auto* entry = s.traffic->pending().find(id);
    EXPECT_TRUE(entry && entry->streams.size() == 1);
    s.destination.cached.insert(id);
    s.traffic->on_lease_set_found(id, s.destination, s.streams);
    opened = s.streams.opened;
    sent = s.destination.sent.size();
    co_return true;
  });
  EXPECT_EQ(opened, (std::vector<std::uint32_t>{100, 101, 102}));
  // Two SYNs at once and one after the lookup. A count above 3 would mean that a settled stream
  // had been sent again.
  EXPECT_EQ(sent, 3u);
}

TEST(SessionTraffic, DatagramsGoOutWithPortsZeroAndTheirStylesProtocol) {
  for (const auto kind : {SessionKind::Datagram, SessionKind::Anonymous}) {
    SCOPED_TRACE(sam::parser::debug(kind));
    // A fresh capture for each style, so that the count of log lines below starts from zero both
    // times.
    CaptureLogs logs;
    run([&]() -> Async<bool> {
      Session s(kind);
      const Identity cached, unknown;
      s.destination.cached.insert(cached.destination.id());
      s.traffic->on_send_datagram(cached.destination, Bytes{'n', 'o', 'w'}, s.destination);
      // The first of these starts the lookup and the other two arrive while it is running. All
      // three are parked in order, with bodies 0, 1 and 2.
      for (std::uint8_t i = 0; i < 3; ++i) s.traffic->on_send_datagram(unknown.destination, Bytes{i}, s.destination);
      EXPECT_EQ(s.destination.sent.size(), 1u);
      EXPECT_EQ(logs.count("received datagram while session was pending"), 1u);  // limited: two were
      s.destination.cached.insert(unknown.destination.id());
      s.traffic->on_lease_set_found(unknown.destination.id(), s.destination, s.streams);

      const Protocol protocol = kind == SessionKind::Datagram ? Protocol::Datagram : Protocol::Anonymous;
      // The expected order of sending: the datagram for the cached remote, then the three parked
      // ones in the order they were handed in.
      const std::vector<Bytes> data = {{'n', 'o', 'w'}, {0}, {1}, {2}};
      EXPECT_EQ(s.destination.sent.size(), data.size());
      for (std::size_t i = 0; i < s.destination.sent.size() && i < data.size(); ++i) {
        const auto& sent = s.destination.sent[i];
        EXPECT_EQ(sent.to, i == 0 ? cached.destination.id() : unknown.destination.id());
        // Datagrams are addressed to the destination itself and not pinned to a routing path.
        EXPECT_FALSE(sent.by_path);
        EXPECT_EQ(sent.payload.protocol, protocol);
        EXPECT_EQ(sent.payload.src_port, 0);
        EXPECT_EQ(sent.payload.dst_port, 0);
        // A repliable body opens at the other end as from us; a raw one is the data.
        if (kind == SessionKind::Anonymous) {
          EXPECT_EQ(sent.payload.payload, data[i]);
        } else {
          auto [tx, rx] = korvalen_base::task::channel<sam::protocol::datagram::ClientDatagramItem>(1);
          // A second manager with the cached remote's identity plays the receiver. It parses the
          // body as a real peer would, which checks the sender and the signed format without
          // spelling out the bytes here.
          sam::protocol::datagram::DatagramManager other(cached.destination, tx, {{"PORT", "1"}}, cached.signing, kind);
          EXPECT_TRUE(other.on_datagram(Protocol::Datagram, 0, 0, sent.payload.payload).ok());
          // The item must already be queued when on_datagram returns, so a non-blocking receive is
          // enough.
          auto item = rx.try_recv();
          EXPECT_TRUE(item);
          if (item) {
            // The forwarded text is the sender's base64 destination and the ports on one line,
            // then the data: for the first datagram the second line is "now".
            EXPECT_EQ(text_of(item.value().second),
                      crypto::base64_encode(s.own.destination.serialized_bytes()) + " FROM_PORT=0 TO_PORT=0\n" +
                          text_of(data[i]));
          }
        }
      }
      co_return true;
    });
  }
}

TEST(SessionTraffic, DatagramsAreDroppedAndCountedOnWrongStyleFailedLookupOrSend) {
  CaptureLogs logs;
  run([&]() -> Async<bool> {
    Session stream(SessionKind::Stream);
    const Identity remote;
    // The remote is reachable here, so the drop can come only from the session style and not from
    // a missing lease set.
    stream.destination.cached.insert(remote.destination.id());
    stream.traffic->on_send_datagram(remote.destination, Bytes{1}, stream.destination);
    EXPECT_TRUE(stream.destination.sent.empty());
    EXPECT_EQ(stream.dropped(), 1u);
    EXPECT_TRUE(logs.contains("session style doesn't support datagrams"));

    Session s(SessionKind::Datagram);
    for (int i = 0; i < 5; ++i) s.traffic->on_send_datagram(remote.destination, Bytes{2}, s.destination);
    s.traffic->on_lease_set_not_found(remote.destination.id(), error::QueryError::ValueNotFound, s.streams);
    EXPECT_TRUE(s.destination.sent.empty());
    // Drops are counted per datagram and not per failed lookup: one callback discards five parked
    // datagrams and adds 5.
    EXPECT_EQ(s.dropped(), 5u);
    EXPECT_TRUE(logs.contains("discarding pending datagrams, lease set not found"));

    // The earlier lookup left this remote marked as running, but the cache is checked first, so
    // the next datagram is sent at once and reaches the failing send.
    s.destination.cached.insert(remote.destination.id());
    s.destination.fail_sends = true;
    s.traffic->on_send_datagram(remote.destination, Bytes{3}, s.destination);
    // The five from the failed lookup plus the one whose send returned an error.
    EXPECT_EQ(s.dropped(), 6u);
    EXPECT_TRUE(logs.contains("failed to send repliable datagram"));
    co_return true;
  });
}

TEST(SessionTraffic, PacketsMessagesTerminatedRemotesAndLeaseSets) {
  run([&]() -> Async<bool> {
    Session s(SessionKind::Stream);
    const Identity remote, other;
    // A packet of the stream manager leaves as protocol 6 with its ports, on its route.
    s.traffic->send_packet(MessageTarget::destination(remote.destination.id()), Bytes{5, 5}, 1234, 80, s.destination);
    EXPECT_EQ(s.destination.sent.size(), 1u);
    if (!s.destination.sent.empty()) {
      EXPECT_EQ(s.destination.sent[0].payload.protocol, Protocol::Streaming);
      EXPECT_EQ(s.destination.sent[0].payload.src_port, 1234);
      EXPECT_EQ(s.destination.sent[0].payload.dst_port, 80);
    }
    // A received streaming payload reaches the stream manager with its ports.
    std::vector<Bytes> messages{
        *i2cp::payload::I2cpPayloadBuilder{Bytes{7}, 3, 4, Protocol::Streaming}.build<R>()};
    s.traffic->on_messages(messages, s.streams);
    EXPECT_EQ(s.streams.packets.size(), 1u);
    if (!s.streams.packets.empty()) {
      EXPECT_EQ(s.streams.packets[0].src_port, 3);
    }
    // A remote that ended its ratchet session loses its streams, and no other remote does.
    s.traffic->on_session_terminated(remote.destination.id(), s.streams);
    EXPECT_EQ(s.streams.removed, (std::vector<primitives::DestinationId>{remote.destination.id()}));
    // Each new set of leases becomes a new lease set, published later than the one before.
    const auto now = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(R::time_since_epoch()).count());
    const primitives::Lease lease{primitives::RouterId::from(Bytes(32, 1)), primitives::TunnelId(9),
                                  std::chrono::seconds(now + 600)};
    // Both calls use the same lease and normally fall within the same second, so the clock alone
    // would give two lease sets the same publication time.
    s.traffic->on_create_lease_set({lease}, s.destination);
    s.traffic->on_create_lease_set({lease}, s.destination);
    EXPECT_EQ(s.destination.published.size(), 2u);
    std::vector<std::uint32_t> published;
    for (const auto& bytes : s.destination.published) {
      auto parsed = primitives::LeaseSet2::parse(bytes, now);
      EXPECT_TRUE(parsed);
      if (!parsed) continue;
      // Both lease sets must carry the lease unchanged and name the session's own destination,
      // although they were signed separately.
      EXPECT_EQ(parsed->value.leases, (std::vector<primitives::Lease>{lease}));
      EXPECT_EQ(parsed->value.header.destination, s.own.destination);
      published.push_back(parsed->value.header.published);
    }
    // The size is tested first, so the indexes are read only if both parsed. With now at 1000, the
    // first must be at least 1000 and the second at least one second later than the first.
    EXPECT_TRUE(published.size() == 2 && published[0] >= now && published[1] > published[0]);
    co_return true;
  });
}

}  // namespace
