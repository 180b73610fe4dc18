// Two SAM bridges on two routers of a simulated network of whole routers, driven by SAM clients
// over each host's own TCP on 127.0.0.1: STREAM sessions on both, B's forwarded to an echo
// server of its host and then accepting on a socket of its own, A connecting to B's destination
// and moving data both ways through both sessions' tunnels. What comes back must be what went.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvalen-base/task/async.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-core/crypto/base32.hpp"
#include "korvalen-core/sam/testing/network_clients.hpp"
#include "korvalen-core/sam/tests/bridge_network_fixture.hpp"
#include "korvalen-core/tunnel/pool/network/tests/sim_network.hpp"

namespace {

using namespace korvalen_core;
using namespace std::chrono_literals;
using R = korvalen_runtime::sim::SimRuntime;
using SimNetwork = tunnel::pool::network::testing::SimNetwork;
using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;
using korvalen_base::task::Async;
using korvalen_base::task::Context;
using korvalen_base::task::Pending;
using korvalen_base::task::Poll;
using korvalen_base::task::poll_fn;
using korvalen_base::task::Unit;
using Bytes = std::vector<std::uint8_t>;
using namespace sam::testing;

// Used both to bind the echo server and as PORT= in the STREAM FORWARD line; the two must agree or
// B's bridge connects to a port where nothing listens.
constexpr std::uint16_t kEchoPort = 9000;

// Moves 1 MiB through a forwarded session, then 256 KiB through an accepting one, both from A's
// session `a`. run_until returns quietly at its limit, so the assertion after each wait is what
// tells an answer from a timeout.
TEST(SamBridgeNetwork, StreamsThroughForwardAndAcceptArriveIntactBothWays) {
  const std::size_t ia = 5, ib = 13;
  SimNetwork net(two_bridge_plans(ia, ib), 61);
  net.jitter_links(61);
  net.start_all_early();
  for (std::size_t i = 0; i < net.size(); ++i) ASSERT_TRUE(net.running(i)) << "router " << i;
  net.sim.run_for(60s);

  auto a = std::make_shared<Seen>();
  auto b = std::make_shared<Seen>();
  net.host(ia).spawn(create_session("a", a));
  net.host(ib).spawn(create_session("b", b));
  // Waits for b->me as well as the status lines, because the connect below needs B's destination
  // and create_session fills it in one lookup later.
  run_until(net, 90s, [&] { return !a->created.empty() && !b->me.empty(); });
  ASSERT_EQ(a->created.rfind("SESSION STATUS RESULT=OK", 0), 0u) << a->created;
  ASSERT_EQ(b->created.rfind("SESSION STATUS RESULT=OK", 0), 0u) << b->created;
  ASSERT_FALSE(b->me.empty());
  // Time for B's lease set to reach the floodfills.
  net.sim.run_for(30s);

  // Through STREAM FORWARD to B's echo server.
  auto forwarded = std::make_shared<std::vector<std::string>>();
  // Bound through block_on, so the port is listening before the FORWARD line is sent. The optional
  // carries the listener out of the coroutine, and the captured references hold because block_on
  // finishes within the statement.
  std::optional<R::TcpListener> echo_listener;
  (void)net.host(ib).block_on([&]() -> Async<Unit> {
    auto bound = co_await R::TcpListener::bind(SocketAddr(IpAddr::loopback_v4(), kEchoPort));
    if (bound) echo_listener.emplace(std::move(*bound));
    co_return Unit{};
  }());
  ASSERT_TRUE(echo_listener.has_value());
  net.host(ib).spawn(EchoServer{std::move(*echo_listener), forwarded});
  auto forward = std::make_shared<Seen>();
  net.host(ib).spawn(listen("STREAM FORWARD ID=b PORT=" + std::to_string(kEchoPort) + "\n", forward));
  run_until(net, 10s, [&] { return !forward->listen_status.empty(); });
  ASSERT_EQ(forward->listen_status, "STREAM STATUS RESULT=OK\n");

  // Exchange writes at most 16 KiB at a time, so this takes at least 64 writes, with the echo read
  // back in between.
  const Bytes data = pattern(1024 * 1024, 1);
  auto first = std::make_shared<Seen>();
  net.host(ia).spawn(connect_and_exchange(b->me, data, first));
  // `done` is also set when the connect is refused, so a refusal ends the wait early; only a
  // failed handshake or a stalled transfer runs to the limit.
  run_until(net, 300s, [&] { return first->done; });
  EXPECT_EQ(first->connect_status, "STREAM STATUS RESULT=OK\n");
  ASSERT_TRUE(first->echoed.has_value());
  EXPECT_EQ(first->echoed->size(), data.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print the buffers; the size check
  // before it already shows a short echo.
  EXPECT_TRUE(*first->echoed == data);
  // Fatal, because the next check indexes the first line; it also shows that one connect made
  // exactly one forwarded connection.
  ASSERT_EQ(forwarded->size(), 1u);
  // The forwarded connection names A's destination first.
  EXPECT_EQ((*forwarded)[0].rfind(a->me, 0), 0u) << (*forwarded)[0];

  // Through STREAM ACCEPT on a second session of B's bridge: the acceptor reads A's
  // destination line, then echoes on its own socket.
  auto c = std::make_shared<Seen>();
  // A session of its own is needed: `b` is already forwarding, and the second test expects ACCEPT
  // after FORWARD to be refused.
  net.host(ib).spawn(create_session("c", c));
  run_until(net, 90s, [&] { return !c->me.empty(); });
  ASSERT_EQ(c->created.rfind("SESSION STATUS RESULT=OK", 0), 0u) << c->created;
  net.sim.run_for(30s);
  auto acceptor = std::make_shared<Seen>();
  net.host(ib).spawn(accept_and_echo("c", acceptor));
  // The accept must be acknowledged before A connects, so that an acceptor is waiting when the
  // stream arrives.
  run_until(net, 10s, [&] { return !acceptor->listen_status.empty(); });
  ASSERT_EQ(acceptor->listen_status, "STREAM STATUS RESULT=OK\n");
  // A different seed gives different bytes, so data left over from the first transfer could not
  // pass for this echo.
  const Bytes other = pattern(256 * 1024, 2);
  auto second = std::make_shared<Seen>();
  net.host(ia).spawn(connect_and_exchange(c->me, other, second));
  // Waits on the connecting side: the acceptor's own `done` comes only after its echo loop has
  // seen the stream close.
  run_until(net, 300s, [&] { return second->done; });
  EXPECT_EQ(second->connect_status, "STREAM STATUS RESULT=OK\n");
  ASSERT_TRUE(second->echoed.has_value());
  EXPECT_EQ(second->echoed->size(), other.size());
  EXPECT_TRUE(*second->echoed == other);
  EXPECT_EQ(acceptor->accepted_line.rfind(a->me, 0), 0u) << acceptor->accepted_line;
}

// ---- the far side gone, and commands the bridge must refuse ---------------------------------

// A STREAM line and what the bridge answered: its first line, or "<closed>" for none.
Async<Unit> ask_stream(std::string line, std::shared_ptr<std::string> reply) {
  // When the handshake fails, `reply` stays empty, which differs from all the answers the tests
  // expect, so the failure shows up in their comparisons.
  auto stream = co_await hello();
  if (!stream) co_return Unit{};
  co_await send(*stream, line);
  *reply = co_await read_line(*stream);
  co_return Unit{};
}

// A client that keeps writing 1 KiB every 100 ms on its stream until the stream ends.
struct Writer {
  // Empty until the bridge answers the connect. keep_writing goes on whatever the answer is, so a
  // test must check this before it reads anything into closed_at.
  std::string status;
  // Unset while the stream is open, then the time at which the client itself noticed the end.
  std::optional<std::chrono::nanoseconds> closed_at;
};

// The end is noticed in one of two ways: a write that fails or takes nothing, or a read that fails
// or returns zero bytes. Reading in each round also keeps the echo from filling the buffers and
// blocking the writes.
Async<Unit> keep_writing(std::string target, std::shared_ptr<Writer> writer) {
  auto stream = co_await hello();
  if (!stream) co_return Unit{};
  co_await send(*stream, "STREAM CONNECT ID=a DESTINATION=" + target + "\n");
  writer->status = co_await read_line(*stream);
  const Bytes chunk = pattern(1024, 3);
  Bytes sink(8192);
  for (;;) {
    // A partial write is fine here: the count is tested only for zero, since the bytes are never
    // compared.
    auto wrote = co_await poll_fn([&](Context& cx) { return stream->poll_write(cx, chunk); });
    if (!wrote.ok() || *wrote == 0) break;
    // Drain the echo; a read that finds the stream ended ends the client too.
    bool ended = false;
    (void)co_await poll_fn([&](Context& cx) -> Poll<Unit> {
      for (;;) {
        auto n = stream->poll_read(cx, sink);
        // Having nothing to read finishes the drain instead of suspending it; returning Pending
        // here would hold up the next write until more echo came.
        if (n.is_pending()) return Unit{};
        auto r = n.take();
        if (!r.ok() || *r == 0) {
          ended = true;
          return Unit{};
        }
      }
    });
    if (ended) break;
    // Held in a named local because awaiting a temporary is not reliable with every compiler, as
    // the client header notes. The pause limits the client to about 10 KiB a second.
    auto pause = R::timer(100ms);
    co_await pause;
  }
  writer->closed_at = R::time_since_epoch();
  co_return Unit{};
}

// A well-formed address with no session behind it: the 32 bytes are a fixed fill, not the hash of
// a destination, so the failure comes from the lookup and not from parsing.
std::string b32_of_nobody() {
  std::vector<std::uint8_t> hash(32, 0x5a);
  return crypto::base32_encode(hash) + ".b32.i2p";
}

// Runs the refusals first and kills B's router last, since the earlier cases need both bridges.
// The closing checks then reuse A's first control socket to show that its session survived it all.
TEST(SamBridgeNetwork, RefusedCommandsAndAFarSideGoneAnswerWithoutStoppingTheBridge) {
  const std::size_t ia = 5, ib = 13;
  SimNetwork net(two_bridge_plans(ia, ib), 81);
  net.jitter_links(81);
  net.start_all_early();
  for (std::size_t i = 0; i < net.size(); ++i) ASSERT_TRUE(net.running(i)) << "router " << i;
  net.sim.run_for(60s);

  auto a = std::make_shared<Seen>();
  auto ad = std::make_shared<Seen>();
  auto b = std::make_shared<Seen>();
  net.host(ia).spawn(create_session("a", a));
  // A DATAGRAM session beside `a` on the same bridge, for the STREAM commands that do not fit its
  // style. Its PORT is not a number, yet the test requires the session to get a destination.
  net.host(ia).spawn(create_session("ad", ad, "SESSION CREATE STYLE=DATAGRAM ID=ad DESTINATION=TRANSIENT PORT=abc\n"));
  net.host(ib).spawn(create_session("b", b));
  run_until(net, 90s, [&] { return !a->me.empty() && !b->me.empty() && !ad->me.empty(); });
  ASSERT_FALSE(a->me.empty());
  ASSERT_FALSE(b->me.empty());
  ASSERT_FALSE(ad->me.empty());
  net.sim.run_for(30s);

  std::optional<R::TcpListener> echo_listener;
  (void)net.host(ib).block_on([&]() -> Async<Unit> {
    auto bound = co_await R::TcpListener::bind(SocketAddr(IpAddr::loopback_v4(), kEchoPort));
    if (bound) echo_listener.emplace(std::move(*bound));
    co_return Unit{};
  }());
  ASSERT_TRUE(echo_listener.has_value());
  // The remote lines go into a vector nobody keeps, as this test does not look at them.
  net.host(ib).spawn(EchoServer{std::move(*echo_listener), std::make_shared<std::vector<std::string>>()});
  auto forward = std::make_shared<Seen>();
  net.host(ib).spawn(listen("STREAM FORWARD ID=b PORT=" + std::to_string(kEchoPort) + "\n", forward));
  run_until(net, 10s, [&] { return !forward->listen_status.empty(); });
  ASSERT_EQ(forward->listen_status, "STREAM STATUS RESULT=OK\n");

  // What the bridges refuse, each answered alone.
  struct Case {
    std::size_t router;
    std::string line;
    // The whole first line with its newline, or "<closed>" when the bridge hangs up without
    // answering.
    std::string reply;
  };
  // The first case relies on the FORWARD accepted just above. The second connects a session to its
  // own destination, and the last two send STREAM commands to the DATAGRAM session, where the
  // expected answer is a closed connection and no status line.
  const std::vector<Case> cases{
      {ib, "STREAM ACCEPT ID=b\n", "STREAM STATUS RESULT=I2P_ERROR\n"},  // after FORWARD
      {ia, "STREAM CONNECT ID=a DESTINATION=" + a->me + "\n", "STREAM STATUS RESULT=CANT_REACH_PEER\n"},
      {ia, "STREAM CONNECT ID=ad DESTINATION=" + b->me + "\n", "<closed>"},  // a DATAGRAM session
      {ia, "STREAM ACCEPT ID=ad\n", "<closed>"},
  };
  std::vector<std::shared_ptr<std::string>> replies;
  // Each command gets its own connection and all run at once. The reply strings are shared with
  // the tasks, which outlive the loop iteration that spawns them.
  for (const auto& c : cases) {
    replies.push_back(std::make_shared<std::string>());
    net.host(c.router).spawn(ask_stream(c.line, replies.back()));
  }
  net.sim.run_for(5s);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(*replies[i], cases[i].reply) << cases[i].line;

  // A name never published: CANT_REACH_PEER within 25 s.
  auto nobody = std::make_shared<std::string>();
  const auto asked_nobody = net.sim.now();
  net.host(ia).spawn(ask_stream("STREAM CONNECT ID=a DESTINATION=" + b32_of_nobody() + "\n", nobody));
  // The simulation moves in whole seconds, so an answer given after 3.2 s is noticed at 4 s.
  run_until(net, 25s, [&] { return !nobody->empty(); });
  EXPECT_EQ(*nobody, "STREAM STATUS RESULT=CANT_REACH_PEER\n");
  EXPECT_LE(net.sim.now() - asked_nobody, 25s);

  // A stream whose client keeps writing, then B's router killed.
  auto writer = std::make_shared<Writer>();
  net.host(ia).spawn(keep_writing(b->me, writer));
  run_until(net, 60s, [&] { return !writer->status.empty(); });
  ASSERT_EQ(writer->status, "STREAM STATUS RESULT=OK\n");
  net.sim.run_for(5s);
  // The stream must still be open here, or its end could not be put down to the kill that follows.
  EXPECT_FALSE(writer->closed_at.has_value());
  net.kill(ib);
  // Read from the same clock that stamps closed_at, so the difference is exact and not rounded to
  // run_until's steps.
  const auto killed = R::time_since_epoch();

  auto after = std::make_shared<std::string>();
  net.host(ia).spawn(ask_stream("STREAM CONNECT ID=a DESTINATION=" + b->me + "\n", after));
  run_until(net, 45s, [&] { return !after->empty(); });
  EXPECT_EQ(*after, "STREAM STATUS RESULT=CANT_REACH_PEER\n");
  // This wait starts after the one for `after`, so it may reach 135 s past the kill. The bound on
  // closed_at is the stricter one: a stream ending 100 s after the kill is seen here but fails
  // below.
  run_until(net, 90s, [&] { return writer->closed_at.has_value(); });
  ASSERT_TRUE(writer->closed_at.has_value()) << "the writing client's stream never ended";
  EXPECT_LE(*writer->closed_at - killed, 90s);

  // A's bridge and session live on.
  EXPECT_TRUE(net.running(ia));
  auto me = std::make_shared<std::string>();
  // The pointers are passed as parameters because a coroutine copies those into its frame;
  // captures would die with the temporary lambda before the task ran. `control` holds a socket,
  // since create_session sets it right after `me`, without suspending in between.
  net.host(ia).spawn([](std::shared_ptr<Seen> session, std::shared_ptr<std::string> reply) -> Async<Unit> {
    co_await send(*session->control, "NAMING LOOKUP NAME=ME\n");
    *reply = co_await read_line(*session->control);
    co_return Unit{};
  }(a, me));
  net.sim.run_for(1s);
  // create_session cut the prefix and the newline off `me`, so putting them back must give the
  // same reply as at the start.
  EXPECT_EQ(*me, "NAMING REPLY RESULT=OK NAME=ME VALUE=" + a->me + "\n");
  for (std::size_t i = 0; i < net.size(); ++i) {
    if (i != ib) {
      EXPECT_TRUE(net.running(i)) << "router " << i;
    }
  }
}

// ---- datagrams ------------------------------------------------------------------------------

constexpr std::uint16_t kClientUdpPort = 7001;

// The n-th datagram of a sender: its number in the first four bytes, then bytes that follow from
// the number and the sender; 1 to 16 KiB long, and the 8th 20 KiB.
Bytes numbered(std::uint32_t n, std::uint8_t from) {
  // Number 0 is 1024 bytes long, 1 is 2001, and 16 wraps round to 1296 (15632 % 15360 = 272, plus
  // 1024). The longest apart from number 7 is 16383.
  const std::size_t len = n == 7 ? 20 * 1024 : 1024 + (n * 977) % (15 * 1024);
  Bytes out(len);
  // Most significant byte first, as receive_datagrams reads it back: 258 becomes 0, 0, 1, 2.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  // Cut to the low byte: for n = 1 and from = 5, the byte at index 4 is 31 + 28 + 5 = 64.
  // Including the sender makes the two directions differ.
  for (std::size_t i = 4; i < len; ++i) out[i] = static_cast<std::uint8_t>(n * 31 + i * 7 + from);
  return out;
}

// Serves both ends: a sender fills only `sent`, a receiver only the other two, so each direction
// is judged from a pair of these.
struct DatagramsSeen {
  // How often each number arrived; a value above 1 is a duplicate.
  std::map<std::uint32_t, int> arrivals;
  std::size_t damaged = 0;
  std::size_t sent = 0;
};

// Takes references, so the caller has to keep socket and datagram alive until it completes, as
// send_datagrams does by awaiting at once. The send's result is ignored; a lost datagram shows up
// in the receiver's count.
Async<Unit> send_udp(R::UdpSocket& socket, const Bytes& datagram) {
  const SocketAddr bridge(IpAddr::loopback_v4(), kSamUdpPort);
  (void)co_await poll_fn([&](Context& cx) { return socket.poll_send_to(cx, datagram, bridge); });
  co_return Unit{};
}

Bytes with_header(const std::string& header, const Bytes& payload) {
  Bytes out(header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The client's sender: a few datagrams the bridge must drop alone, then `count` numbered ones
// to `peer`, one every 200 ms.
Async<Unit> send_datagrams(std::string id, std::string peer, std::uint8_t from, std::uint32_t count,
                           std::shared_ptr<DatagramsSeen> seen) {
  // Port 0 lets the host choose a free port; kClientUdpPort is left to the receiver.
  auto socket = co_await R::UdpSocket::bind(SocketAddr(IpAddr::loopback_v4(), 0));
  if (!socket) co_return Unit{};
  // Three bytes are fewer than the four of a number, so one of these getting through would count
  // as damaged at the receiver.
  const Bytes junk{1, 2, 3};
  // In order: a version with nothing after it, an option after the destination, a session that
  // does not exist, and a destination that is not base64. They go out ahead of the numbered ones,
  // which shows that the bridge carries on after them.
  std::vector<Bytes> dropped;
  dropped.push_back(Bytes{'3', '.', '0'});
  dropped.push_back(with_header("3.0 " + id + " " + peer + " FROM_PORT=5\n", junk));
  dropped.push_back(with_header("3.0 nosuchsession " + peer + "\n", junk));
  dropped.push_back(with_header("3.0 " + id + " notbase64!\n", junk));
  for (const auto& datagram : dropped) co_await send_udp(*socket, datagram);
  for (std::uint32_t n = 0; n < count; ++n) {
    const Bytes datagram = with_header("3.0 " + id + " " + peer + "\n", numbered(n, from));
    co_await send_udp(*socket, datagram);
    ++seen->sent;
    auto pause = R::timer(200ms);
    co_await pause;
  }
  co_return Unit{};
}

// The client's receiver on its PORT: a repliable datagram starts with the sender's line.
Async<Unit> receive_datagrams(std::string expected_line, std::uint8_t peer_byte, std::shared_ptr<DatagramsSeen> seen) {
  auto socket = co_await R::UdpSocket::bind(SocketAddr(IpAddr::loopback_v4(), kClientUdpPort));
  if (!socket) co_return Unit{};
  // Larger than any UDP payload over IPv4, so a datagram is not cut short by the buffer.
  Bytes buffer(65535);
  for (;;) {
    auto got = co_await poll_fn([&](Context& cx) { return socket->poll_recv_from(cx, buffer); });
    if (!got) co_return Unit{};
    Bytes datagram(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got->first));
    // The length is tested first so that neither the comparison nor the four number bytes read
    // past the end. For raw datagrams the expected line is empty, and just the four bytes are
    // required.
    if (datagram.size() < expected_line.size() + 4 ||
        !std::equal(expected_line.begin(), expected_line.end(), datagram.begin())) {
      ++seen->damaged;
      continue;
    }
    Bytes data(datagram.begin() + static_cast<std::ptrdiff_t>(expected_line.size()), datagram.end());
    const std::uint32_t n = std::uint32_t{data[0]} << 24 | std::uint32_t{data[1]} << 16 | std::uint32_t{data[2]} << 8 | data[3];
    // A wrong body is still recorded under the number it carries, so a datagram can count both as
    // damaged and as arrived.
    if (data != numbered(n, peer_byte)) ++seen->damaged;
    ++seen->arrivals[n];
  }
}

// Returns void because gtest's ASSERT macros need that; a failed one leaves this function, and the
// tests calling it do nothing afterwards.
void datagrams_between_bridges(const std::string& style, bool repliable, std::uint64_t seed) {
  const std::size_t ia = 5, ib = 13;
  SimNetwork net(two_bridge_plans(ia, ib), seed);
  net.jitter_links(seed);
  net.start_all_early();
  for (std::size_t i = 0; i < net.size(); ++i) ASSERT_TRUE(net.running(i)) << "router " << i;
  net.sim.run_for(60s);

  auto a = std::make_shared<Seen>();
  auto b = std::make_shared<Seen>();
  const std::string options = " DESTINATION=TRANSIENT PORT=" + std::to_string(kClientUdpPort) + "\n";
  net.host(ia).spawn(create_session("a", a, "SESSION CREATE STYLE=" + style + " ID=a" + options));
  net.host(ib).spawn(create_session("b", b, "SESSION CREATE STYLE=" + style + " ID=b" + options));
  run_until(net, 90s, [&] { return !a->me.empty() && !b->me.empty(); });
  ASSERT_EQ(a->created.rfind("SESSION STATUS RESULT=OK", 0), 0u) << a->created;
  ASSERT_EQ(b->created.rfind("SESSION STATUS RESULT=OK", 0), 0u) << b->created;
  net.sim.run_for(30s);

  constexpr std::uint32_t kCount = 100;
  auto at_a = std::make_shared<DatagramsSeen>();
  auto at_b = std::make_shared<DatagramsSeen>();
  // What the receiver must find before the payload: the sender's destination and zero ports when
  // repliable, nothing when raw.
  const auto line = [&](const Seen& sender) {
    return repliable ? sender.me + " FROM_PORT=0 TO_PORT=0\n" : std::string();
  };
  // Each receiver is given the other router's index, which must equal the `from` its sender uses,
  // or all bodies would look damaged. Receivers are spawned ahead of the senders so their port is
  // bound first.
  net.host(ia).spawn(receive_datagrams(line(*b), static_cast<std::uint8_t>(ib), at_a));
  net.host(ib).spawn(receive_datagrams(line(*a), static_cast<std::uint8_t>(ia), at_b));
  auto sent_a = std::make_shared<DatagramsSeen>();
  auto sent_b = std::make_shared<DatagramsSeen>();
  net.host(ia).spawn(send_datagrams("a", b->me, static_cast<std::uint8_t>(ia), kCount, sent_a));
  net.host(ib).spawn(send_datagrams("b", a->me, static_cast<std::uint8_t>(ib), kCount, sent_b));
  // 100 datagrams at 200 ms take 20 s; the other 60 s are for those still on their way.
  net.sim.run_for(kCount * 200ms + 60s);

  // Pairs cross over: what A sent is held against what B received, and the reverse.
  for (const auto& [sent, received] : {std::pair{sent_a, at_b}, std::pair{sent_b, at_a}}) {
    EXPECT_EQ(sent->sent, kCount);
    EXPECT_EQ(received->damaged, 0u);
    // At least 90 of the 100 must arrive. Some loss is allowed, but damage and duplicates are not,
    // and number 7, the longest, has to be among the arrivals.
    EXPECT_GE(received->arrivals.size(), kCount * 90 / 100);
    for (const auto& [n, times] : received->arrivals) EXPECT_EQ(times, 1) << n;
    EXPECT_TRUE(received->arrivals.contains(7)) << "the 20 KiB datagram arrived whole";
  }
  // The malformed and misaddressed ones were dropped and counted, and both bridges went on.
  for (const auto i : {ia, ib}) {
    // The four bad datagrams sent first by each client account for the 4; it is a lower bound, so
    // other drops do not fail the test.
    EXPECT_GE(net.counter(i, "sam_dropped_datagram_count"), 4u) << "router " << i;
    EXPECT_TRUE(net.running(i));
  }
}

TEST(SamBridgeNetwork, RepliableDatagramsBetweenBridgesCarryTheSenderAndArriveWhole) {
  datagrams_between_bridges("DATAGRAM", true, 71);
}

// With no sender line expected, the number must be the very first bytes, so a header added by the
// bridge would count as damage.
TEST(SamBridgeNetwork, RawDatagramsBetweenBridgesAreTheBytesAlone) { datagrams_between_bridges("RAW", false, 73); }

}  // namespace
