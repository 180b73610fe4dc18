// TCP and UDP sockets of the production runtime over real loopback sockets.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvalen-base/log/capture.hpp"
#include "korvalen-runtime/runtime/executor.hpp"
#include "korvalen-runtime/runtime/tests/support.hpp"

using namespace runtime_test;
using korvalen_base::log::CaptureLogs;
using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;
using korvalen_runtime::runtime::Executor;
using korvalen_base::task::Unit;

namespace {

using TcpStream = AsyncRuntime::TcpStream;
using TcpListener = AsyncRuntime::TcpListener;
using UdpSocket = AsyncRuntime::UdpSocket;

// Port 0 lets the kernel choose a free port, so tests running side by side don't collide. The real
// address has to be read back with local_address() after binding.
const SocketAddr kAnyLoopbackPort(IpAddr::loopback_v4(), 0);

// Each test gets its own fixture object and so its own executor, with four threads; tasks a test
// spawns may run in parallel with the one it blocks on.
class Sockets : public ::testing::Test {
 protected:
  // Runs one coroutine to its end and returns its result. block_on wraps that result in an
  // optional of its own, which is checked and removed here; an optional seen by a test is the
  // coroutine's own.
  template <class F>
  auto run(F future) {
    auto result = executor_.block_on(std::move(future));
    EXPECT_TRUE(result.has_value());
    return std::move(*result);
  }
  Executor executor_{4};
};

// A raw socket bound to a free loopback port, listening with the given backlog (or not at all).
struct RawSocket {
  // A negative backlog means no listen() at all, as the UDP and refused-port uses need. Zero can't
  // serve for that, since it is a real backlog which the timeout test asks for. Failures are
  // reported with EXPECT because ASSERT can't return from a constructor.
  explicit RawSocket(int type, int backlog = -1) {
    fd = ::socket(AF_INET, type, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    if (backlog >= 0) {
      EXPECT_EQ(::listen(fd, backlog), 0);
    }
    // The bind left the port at 0, so the port the kernel chose is known only after getsockname
    // has written it into sin.
    socklen_t length = sizeof sin;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &length);
    address = SocketAddr(IpAddr::loopback_v4(), ntohs(sin.sin_port));
  }
  ~RawSocket() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  SocketAddr address;
};

struct Pair {
  TcpStream client;
  TcpStream server;
};

// Connects and accepts one after the other in a single task. This can't deadlock, because the
// kernel completes the handshake into the listening queue before accept is called. The listener
// closes on return, which leaves the accepted connection intact. Any failed step gives an absent
// pair.
Async<std::optional<Pair>> connected_pair() {
  auto listener = co_await TcpListener::bind(kAnyLoopbackPort);
  if (!listener) co_return std::nullopt;
  auto client = co_await TcpStream::connect(*listener->local_address());
  if (!client) co_return std::nullopt;
  auto accepted = co_await accept(*listener);
  if (!accepted) co_return std::nullopt;
  co_return Pair{std::move(*client), std::move(accepted->first)};
}

}  // namespace

TEST_F(Sockets, RefusedConnectFailsAtOnceAndTimeoutAfterDeadline) {
  EXPECT_EQ(TcpStream::kConnectDeadline, std::chrono::seconds(10));
  CaptureLogs logs;
  SocketAddr closed_port;
  { closed_port = RawSocket(SOCK_STREAM).address; }  // bound, never listening, then closed

  const auto start = std::chrono::steady_clock::now();
  // With nothing listening on the port, the kernel refuses the handshake at once. The two-second
  // bound below tells that refusal from an attempt that ran into the ten-second default deadline.
  auto refused = run([](SocketAddr a) -> Async<bool> { co_return (co_await TcpStream::connect(a)).has_value(); }(closed_port));
  EXPECT_FALSE(refused);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  auto event = logs.find("failed to connect");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->target, "korvalen::runtime");
  EXPECT_EQ(event->field("address"), closed_port.to_string());
  EXPECT_NE(event->field("error")->find("os error"), std::string::npos);
  EXPECT_FALSE(logs.contains("timeout while dialing address"));

  // A listener that never accepts and whose queue is full drops further handshakes.
  RawSocket full(SOCK_STREAM, 0);
  std::vector<int> fillers;
  // Linux admits one connection even with a backlog of 0, so four attempts fill the queue with
  // some to spare. The sockets are non-blocking because the attempts that find the queue full
  // would otherwise hang in connect().
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_storage storage{};
    sockaddr_in* sin = reinterpret_cast<sockaddr_in*>(&storage);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin->sin_port = htons(full.address.port());
    (void)::connect(fd, reinterpret_cast<sockaddr*>(sin), sizeof *sin);
    fillers.push_back(fd);
  }
  ::usleep(50'000);
  // Drops the "failed to connect" event of the refused attempt; otherwise the last check, that a
  // timeout doesn't log that message, would fail.
  logs.clear();
  const auto before = std::chrono::steady_clock::now();
  auto timed_out = run([](SocketAddr a) -> Async<bool> {
    co_return (co_await TcpStream::connect_with_deadline(a, std::chrono::milliseconds(300))).has_value();
  }(full.address));
  const auto took = std::chrono::steady_clock::now() - before;
  for (int fd : fillers) ::close(fd);
  EXPECT_FALSE(timed_out);
  // The lower bound leaves 10 ms for timer and clock rounding. The upper one is generous for a
  // slow machine yet below the default of 10 s, so it also shows that the 300 ms passed in were
  // the deadline applied.
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(logs.count("timeout while dialing address"), 1u);
  EXPECT_EQ(logs.find("timeout while dialing address")->field("address"), full.address.to_string());
  EXPECT_FALSE(logs.contains("failed to connect"));
}

TEST_F(Sockets, ReadsWritesEndOfStreamAndHalfClose) {
  auto result = run([]() -> Async<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto pair = co_await connected_pair();
    if (!pair) co_return seen;
    co_await write_all(pair->client, "hello");
    seen.push_back(co_await read_text(pair->server, 5));
    // The client closes its sending side; it can still read what the server sends afterwards.
    auto closed = co_await poll_fn([&](Context& cx) { return pair->client.poll_close(cx); });
    seen.push_back(closed ? "closed" : "close failed");
    std::uint8_t buffer[16];
    // A successful read of 0 bytes is the end of the stream, which the server sees because the
    // client shut down its sending side. The server's own sending side is still open, so its 11
    // bytes can travel back.
    auto end = co_await read_some(pair->server, buffer);
    seen.push_back(end ? std::to_string(*end) : "error");
    co_await write_all(pair->server, "after close");
    seen.push_back(co_await read_text(pair->client, 11));
    co_return seen;
  }());
  EXPECT_EQ(result, (std::vector<std::string>{"hello", "closed", "0", "after close"}));
}

TEST_F(Sockets, ReadAfterResetIsTheOsErrorText) {
  auto text = run([]() -> Async<std::string> {
    auto listener = co_await TcpListener::bind(kAnyLoopbackPort);
    auto client = co_await TcpStream::connect(*listener->local_address());
    auto accepted = co_await accept(*listener);
    {
      // The peer closes with data it never read, which resets the connection.
      TcpStream server = std::move(accepted->first);
      co_await write_all(*client, "x");
      // Gives the byte time to arrive in the server's receive queue. The reset depends on unread
      // data being there when the stream is destroyed at the end of this block.
      co_await AsyncRuntime::delay(std::chrono::milliseconds(20));
    }
    std::uint8_t buffer[16];
    auto n = co_await read_some(*client, buffer);
    if (n) co_return "read " + std::to_string(*n);
    // The operating system's message travels in the Custom alternative of the error. Any other
    // alternative gives "not custom", so the comparison below checks the kind of error as well as
    // the text; 104 is Linux's number for a connection reset.
    const auto* custom = n.error().get<korvalen_core::Error::Custom>();
    co_return custom ? custom->text : "not custom";
  }());
  EXPECT_EQ(text, "Connection reset by peer (os error 104)");
}

// Dropping a stream ends it cleanly; reset() aborts it: the peer reads what had arrived, then
// the reset instead of the end of the stream.
TEST_F(Sockets, ResetAbortsWhereDroppingEnds) {
  for (const bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "reset" : "dropped");
    auto seen = run([](bool abort) -> Async<std::vector<std::string>> {
      std::vector<std::string> seen;
      auto pair = co_await connected_pair();
      if (!pair) co_return seen;
      co_await write_all(pair->server, "data");
      // The data must be in the client's receive queue before the abort, since a reset discards
      // what the sender still holds. Without the pause the client might see the reset and no data.
      co_await AsyncRuntime::delay(std::chrono::milliseconds(20));
      if (abort) {
        pair->server.reset();
        // Checks the aborting side too: its own stream has to report an error on the next read
        // instead of waiting or showing an end of stream.
        std::uint8_t buffer[16];
        auto n = co_await read_some(pair->server, buffer);
        seen.push_back(n ? "read after reset" : "fails after reset");
      } else {
        // Moving the stream into a local destroys it at the closing brace, while the rest of the
        // pair lives on. The server has read everything sent to it (nothing), so the close is an
        // orderly one.
        TcpStream gone = std::move(pair->server);
      }
      seen.push_back(co_await read_text(pair->client, 4));
      std::uint8_t buffer[16];
      auto end = co_await read_some(pair->client, buffer);
      const auto* custom = end ? nullptr : end.error().get<korvalen_core::Error::Custom>();
      // A successful read is shown as its byte count, so an orderly end appears as "0"; a failed
      // one is shown as its error text.
      seen.push_back(end ? std::to_string(*end) : custom ? custom->text : "not custom");
      co_return seen;
    }(abort));
    if (abort) {
      EXPECT_EQ(seen, (std::vector<std::string>{"fails after reset", "data", "Connection reset by peer (os error 104)"}));
    } else {
      EXPECT_EQ(seen, (std::vector<std::string>{"data", "0"}));
    }
  }
}

TEST_F(Sockets, BindFailuresAreAbsentWithTheirLogLines) {
  CaptureLogs logs;
  auto outcome = run([]() -> Async<std::vector<bool>> {
    std::vector<bool> bound;
    auto first = co_await TcpListener::bind(kAnyLoopbackPort);
    // The first listener is still alive, so its concrete address, with the port the kernel chose,
    // is taken. The UDP half below works the same way with a socket that is held open.
    auto second = co_await TcpListener::bind(*first->local_address());
    bound.push_back(second.has_value());
    auto udp = co_await UdpSocket::bind(kAnyLoopbackPort);
    auto udp_again = co_await UdpSocket::bind(*udp->local_address());
    bound.push_back(udp_again.has_value());
    co_return bound;
  }());
  EXPECT_EQ(outcome, (std::vector<bool>{false, false}));
  EXPECT_EQ(logs.count("failed to bind"), 1u);
  EXPECT_EQ(logs.events().size(), 1u);  // the UDP failure logs nothing
}

TEST_F(Sockets, UdpDatagramsCarryTheirSenderAndAreCutToTheBuffer) {
  auto result = run([]() -> Async<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto a = co_await UdpSocket::bind(kAnyLoopbackPort);
    auto b = co_await UdpSocket::bind(kAnyLoopbackPort);
    const SocketAddr to_b = *b->local_address();
    for (std::string_view text : {"first datagram", "second datagram"}) {
      auto sent = co_await poll_fn([&](Context& cx) { return a->poll_send_to(cx, bytes_of(text), to_b); });
      // A failed send would appear as "0" in the list instead of 14 or 15, the lengths of the two
      // texts.
      seen.push_back(std::to_string(sent.value_or(0)));
    }
    std::uint8_t big[64];
    auto one = co_await poll_fn([&](Context& cx) { return b->poll_recv_from(cx, big); });
    seen.push_back(std::string(reinterpret_cast<char*>(big), one->first));
    seen.push_back(one->second == *a->local_address() ? "from a" : "from elsewhere");
    // Six bytes for a datagram of 15: the read returns "second" and the remaining nine bytes are
    // lost, as a datagram is consumed by one receive. The 64-byte buffer above takes the first one
    // whole.
    std::uint8_t small[6];
    auto two = co_await poll_fn([&](Context& cx) { return b->poll_recv_from(cx, small); });
    seen.push_back(std::string(reinterpret_cast<char*>(small), two->first));
    co_return seen;
  }());
  EXPECT_EQ(result, (std::vector<std::string>{"14", "15", "first datagram", "from a", "second"}));
}

// Batches: runs of equal-sized datagrams to one target may leave as one segmented send, and
// every datagram must still arrive whole and on its own, at its own target. The table mixes
// what ends a run (another target, a longer datagram, a shorter one, an empty one, 64
// segments, 64 KiB) with an address the system refuses, which only that datagram pays for.
TEST_F(Sockets, UdpBatchesArriveAsTheirOwnDatagramsAtTheirOwnTargets) {
  enum class To { Batch, Raw, Refused };
  struct Group {
    To to;
    std::size_t count;
    std::size_t size;
  };
  // 133 datagrams, numbered from 0 in table order. The 66 of 10 bytes pass the limit of 64
  // segments, and 45 of 1472 bytes make 66240, past 64 KiB (65536). The two of 1600 are longer
  // than the receiver's slots. The refused one is number 12, in the middle of traffic that must
  // still arrive.
  const std::vector<Group> table{
      {To::Batch, 5, 1200}, {To::Batch, 1, 700},  {To::Raw, 1, 1200},  {To::Batch, 1, 1200},  {To::Batch, 1, 1300},
      {To::Batch, 1, 0},    {To::Batch, 2, 1300}, {To::Refused, 1, 40}, {To::Batch, 66, 10}, {To::Raw, 3, 100},
      {To::Batch, 3, 1300}, {To::Raw, 45, 1472},  {To::Batch, 2, 1600}, {To::Raw, 1, 9}};
  struct Seen {
    std::vector<std::string> batch, raw;  // "<index>:<size>", sorted
    std::vector<std::size_t> refused;
    bool from_sender = true;
  };
  // Capturing by reference is fine here, because run() blocks until the coroutine has finished,
  // while the closure and the table are still alive.
  auto seen = run([&]() -> Async<Seen> {
    Seen out;
    auto a = co_await UdpSocket::bind(kAnyLoopbackPort);
    auto b = co_await UdpSocket::bind(kAnyLoopbackPort);
    // This target is read with plain recv() rather than through the runtime, so the sending side
    // is checked without relying on the runtime's own batch receive.
    RawSocket raw(SOCK_DGRAM);
    // A missing datagram makes recv() fail after ten seconds, so the test ends with a mismatch
    // rather than hanging.
    const timeval wait{10, 0};
    ::setsockopt(raw.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // The raw socket is read after everything has been sent, so its 50 datagrams, 67749 bytes of
    // payload, have to wait in the receive buffer. UDP drops what doesn't fit.
    const int room = 4 << 20;
    ::setsockopt(raw.fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    // The broadcast address, which the system refuses to a socket that hasn't enabled
    // SO_BROADCAST.
    const SocketAddr refused(IpAddr::v4(255, 255, 255, 255), 9);
    // Each datagram starts with its index, so that a merged or split one shows.
    std::vector<std::vector<std::uint8_t>> bytes;
    std::vector<korvalen_base::net::OutgoingDatagram> datagrams;
    // How many datagrams each receiving loop waits for: 82 for the batch socket and 50 for the raw
    // one. The refused datagram counts for neither.
    std::size_t to_batch = 0, to_raw = 0;
    for (const auto& group : table) {
      for (std::size_t i = 0; i < group.count; ++i) {
        std::vector<std::uint8_t> datagram(group.size, static_cast<std::uint8_t>(bytes.size() * 7));
        // The index goes in low byte first, so number 130 starts with the bytes 130 and 0. It is
        // read from bytes.size() before the push, which makes it the datagram's position. An empty
        // datagram has no room for it and is identified by its size alone.
        for (std::size_t k = 0; k < 2 && k < datagram.size(); ++k) datagram[k] = static_cast<std::uint8_t>(bytes.size() >> (8 * k));
        bytes.push_back(std::move(datagram));
        (group.to == To::Batch ? to_batch : to_raw) += group.to == To::Refused ? 0 : 1;
      }
    }
    std::size_t index = 0;
    for (const auto& group : table) {
      for (std::size_t i = 0; i < group.count; ++i, ++index) {
        const SocketAddr target = group.to == To::Batch ? *b->local_address() : group.to == To::Raw ? raw.address : refused;
        datagrams.push_back({bytes[index], target});
      }
    }
    auto rest = std::span<const korvalen_base::net::OutgoingDatagram>(datagrams);
    while (!rest.empty()) {
      auto sent = co_await poll_fn([&](Context& cx) { return a->poll_send_batch(cx, rest); });
      // A successful send reports how many datagrams left from the front, possibly fewer than
      // offered, and the loop goes on with the remainder. An error concerns the first datagram in
      // rest, so that one is noted and skipped. For number 12, 121 remain and 133 - 121 = 12.
      const std::size_t gone = sent ? *sent : 1;
      if (!sent) out.refused.push_back(datagrams.size() - rest.size());
      // A send that reports no progress would repeat forever; leaving the loop turns it into a
      // failed comparison.
      if (gone == 0) break;
      rest = rest.subspan(gone);
    }
    // Rebuilds the label from what arrived. The size is part of it, so two datagrams merged into
    // one, or one split in two, give labels that aren't in the expected list.
    auto name = [](std::span<const std::uint8_t> got) {
      const std::size_t index = got.size() >= 2 ? got[0] | (got[1] << 8) : got.size() == 1 ? got[0] : 0;
      return std::to_string(index) + ":" + std::to_string(got.size());
    };
    // With 16 slots, the 82 datagrams need at least six receives, so reuse of the same batch
    // object is exercised too.
    korvalen_base::net::DatagramBatch batch(16, 1500);
    while (out.batch.size() < to_batch) {
      auto got = co_await poll_fn([&](Context& cx) { return b->poll_recv_batch(cx, batch); });
      // The returned count and the batch's own size have to agree. If they don't, the loop stops
      // early and the list comes out short.
      if (!got || *got != batch.size() || *got == 0) break;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        out.batch.push_back(name(batch.bytes(i)));
        out.from_sender = out.from_sender && batch.sender(i) == *a->local_address();
      }
    }
    // Larger than the longest datagram sent here, 1472 bytes, so that an oversized arrival would
    // show its wrong size instead of being cut to the right one.
    std::uint8_t buffer[2048];
    while (out.raw.size() < to_raw) {
      const ssize_t n = ::recv(raw.fd, buffer, sizeof buffer, 0);
      if (n < 0) break;
      out.raw.push_back(name(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n))));
    }
    // The labels are sorted as text, so "10:1300" comes before "2:1200". The expected lists are
    // sorted the same way, which leaves the order of arrival untested.
    std::sort(out.batch.begin(), out.batch.end());
    std::sort(out.raw.begin(), out.raw.end());
    co_return out;
  }());
  // What each target should have seen, from the table alone; longer ones are cut to the slot.
  std::vector<std::string> batch, raw;
  std::vector<std::size_t> refused;
  std::size_t index = 0;
  for (const auto& group : table) {
    for (std::size_t i = 0; i < group.count; ++i, ++index) {
      const std::size_t size = group.to == To::Batch ? std::min<std::size_t>(group.size, 1500) : group.size;
      // Mirrors the labelling on the receiving side: number 130 of 1600 bytes becomes "130:1500",
      // and the empty number 9 becomes "0:0", distinct from number 0, which is "0:1200".
      const std::size_t shown = size >= 2 ? index : size == 1 ? index & 0xff : 0;
      const auto text = std::to_string(shown) + ":" + std::to_string(size);
      if (group.to == To::Batch) batch.push_back(text);
      if (group.to == To::Raw) raw.push_back(text);
      if (group.to == To::Refused) refused.push_back(index);
    }
  }
  std::sort(batch.begin(), batch.end());
  std::sort(raw.begin(), raw.end());
  EXPECT_EQ(seen.batch, batch);
  EXPECT_EQ(seen.raw, raw);
  EXPECT_EQ(seen.refused, refused);
  EXPECT_TRUE(seen.from_sender);
}

TEST_F(Sockets, AcceptWithoutDescriptorsYieldsAbsentAndRecovers) {
  auto result = run([]() -> Async<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto listener = co_await TcpListener::bind(kAnyLoopbackPort);
    auto client = co_await TcpStream::connect(*listener->local_address());
    // Lets the connection settle in the listening queue, so that the accept below has one to take
    // and fails for lack of a descriptor.
    co_await AsyncRuntime::delay(std::chrono::milliseconds(20));
    rlimit original{};
    ::getrlimit(RLIMIT_NOFILE, &original);
    // dup() returns the lowest unused descriptor number, and closing it frees that number again.
    // As a soft limit it allows just the numbers below it, all of them in use: if it is 12, 0 to
    // 11 are taken and 12 is out of range.
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit tight = original;
    // Lowering the soft limit leaves open descriptors usable, and with the hard limit untouched it
    // can be raised again. It applies to the whole process, so it is restored straight after the
    // one accept.
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &tight);
    auto refused = co_await accept(*listener);
    ::setrlimit(RLIMIT_NOFILE, &original);
    seen.push_back(refused ? "accepted" : "absent");
    auto accepted = co_await accept(*listener);
    seen.push_back(accepted ? "accepted" : "absent");
    co_return seen;
  }());
  // The failed accept left the connection queued, so the next one gets it.
  EXPECT_EQ(result, (std::vector<std::string>{"absent", "accepted"}));
}

namespace {

// A value that one task hands to another, which may run on another of the executor's threads.
template <class T>
class Handoff {
 public:
  // Replaces a value that hasn't been taken yet; each handoff in these tests is set at most once.
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Doesn't wait: it returns nothing until a value has been set. Taking a value empties the slot,
  // so the value is delivered once, and callers poll with a short delay in between.
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace

// A poll that comes before its socket is ready (another wake of the same task, or a second task
// taking the socket over) is pending and keeps the readiness wake: the accept, the read and the
// write each complete once their socket is ready, woken in the task that polled last.
TEST_F(Sockets, PollsBeforeReadinessKeepTheirWake) {
  auto result = run([]() -> Async<std::vector<std::string>> {
    std::vector<std::string> seen;
    // Polls itself again at once while pending, so it polls many times before the socket is ready.
    auto eager = [](auto poll_once, int& polls) {
      // The counter is held by reference and must outlive the future; the callers keep it in their
      // own coroutine frame.
      return poll_fn([poll_once, &polls](Context& cx) mutable {
        auto polled = poll_once(cx);
        // Counts pending polls and wakes the task at once, so the next poll comes before the
        // socket is ready. After a million such polls it stops waking itself, and just the
        // socket's readiness wake can finish the operation.
        if (polled.is_pending() && ++polls < 1'000'000) cx.waker().wake();
        return polled;
      });
    };
    auto listener = co_await TcpListener::bind(kAnyLoopbackPort);
    const auto address = *listener->local_address();
    int accept_polls = 0;
    auto connected = std::make_shared<Handoff<TcpStream>>();
    // The closure is gone at the end of this statement, while the task runs on. What the task
    // needs is therefore passed as parameters, which the coroutine keeps in its frame, and not
    // captured.
    AsyncRuntime::spawn([](SocketAddr to, std::shared_ptr<Handoff<TcpStream>> out) -> Async<void> {
      co_await AsyncRuntime::delay(std::chrono::milliseconds(30));
      auto stream = co_await TcpStream::connect(to);
      if (stream) out->set(std::move(*stream));
    }(address, connected));
    auto accepted = co_await eager([&](Context& cx) { return listener->poll_accept(cx); }, accept_polls);
    seen.push_back(accepted ? "accepted" : "absent");
    seen.push_back(accept_polls > 1 ? "polled early" : "polled once");
    std::optional<TcpStream> client;
    while (!(client = connected->take())) co_await AsyncRuntime::delay(std::chrono::milliseconds(1));
    auto& server = accepted->first;

    // This task's read waits; a second task takes the read over before the bytes come.
    std::uint8_t first[8];
    // Polls the read once and turns "pending" into a ready result, so this coroutine continues
    // while its waker stays registered on the socket.
    auto early = co_await poll_fn([&](Context& cx) -> korvalen_base::task::Poll<bool> {
      return server.poll_read(cx, first).is_pending();
    });
    auto taken_over = std::make_shared<Handoff<std::string>>();
    // The stream is borrowed from this coroutine's frame, so the frame must not go away before the
    // second reader is done with it.
    AsyncRuntime::spawn([](TcpStream& stream, std::shared_ptr<Handoff<std::string>> out) -> Async<void> {
      out->set(co_await read_text(stream, 5));
    }(server, taken_over));
    // Time for the second reader to poll and wait, replacing the waker this task left behind. The
    // bytes sent next then have to wake that reader.
    co_await AsyncRuntime::delay(std::chrono::milliseconds(30));
    co_await write_all(*client, "ready");
    std::optional<std::string> second_read;
    // Bounded to 5000 waits of a millisecond, so a lost wake is reported as "second reader never
    // woken" instead of hanging the test.
    for (int i = 0; i < 5'000 && !(second_read = taken_over->take()); ++i) {
      co_await AsyncRuntime::delay(std::chrono::milliseconds(1));
    }
    seen.push_back(early ? "read waited" : "read did not wait");
    seen.push_back(second_read.value_or("second reader never woken"));

    // Fill the connection until a write waits, then let the other end drain it later.
    std::vector<std::uint8_t> block(64 * 1024, 0x5a);
    std::size_t written = 0;
    for (;;) {
      // An empty optional stands for a write that would block. It is returned as a ready value, so
      // the loop can stop there rather than suspend, with written holding what the connection took
      // until then.
      auto n = co_await poll_fn([&](Context& cx) -> korvalen_base::task::Poll<std::optional<std::size_t>> {
        auto polled = client->poll_write(cx, block);
        if (polled.is_pending()) return std::optional<std::size_t>();
        return std::optional<std::size_t>(polled->ok() ? polled->value() : 0);
      });
      if (!n) break;
      written += *n;
    }
    auto drained = std::make_shared<Handoff<std::size_t>>();
    // The total is fixed before the last block is sent: everything written so far plus one whole
    // block. The "ready" bytes aren't part of it, as the second reader has already consumed them.
    AsyncRuntime::spawn([](TcpStream& stream, std::size_t total, std::shared_ptr<Handoff<std::size_t>> got) -> Async<void> {
      // Nothing is read during this pause, so the connection stays full and the writer has time to
      // poll repeatedly.
      co_await AsyncRuntime::delay(std::chrono::milliseconds(30));
      const std::string bytes = co_await read_text(stream, total);
      got->set(bytes.size());
    }(server, written + block.size(), drained));
    int write_polls = 0;
    auto last = co_await eager([&](Context& cx) { return client->poll_write(cx, block); }, write_polls);
    std::size_t sent = last ? *last : 0;
    seen.push_back(sent > 0 ? "write went on" : "write failed");
    seen.push_back(write_polls > 1 ? "polled early" : "polled once");
    // The write that went through may have taken just part of the block. The drainer waits for the
    // full total, so the remainder has to be sent as well.
    while (sent > 0 && sent < block.size()) {
      auto more = co_await write_some(*client, std::span<const std::uint8_t>(block).subspan(sent));
      if (!more || *more == 0) break;
      sent += *more;
    }
    std::optional<std::size_t> drained_bytes;
    for (int i = 0; i < 5'000 && !(drained_bytes = drained->take()); ++i) {
      co_await AsyncRuntime::delay(std::chrono::milliseconds(1));
    }
    const std::size_t got = drained_bytes.value_or(0);
    seen.push_back(got == written + block.size() ? "drained" : "drained " + std::to_string(got));
    co_return seen;
  }());
  EXPECT_EQ(result, (std::vector<std::string>{"accepted", "polled early", "read waited", "ready", "write went on",
                                              "polled early", "drained"}));
}

// A reader that knows nothing can be there yet waits without a read; it is woken by bytes that
// come later and, as much, by bytes that were there before it began to wait.
TEST_F(Sockets, AWaitWithoutAReadWakesForBytesBeforeAndAfterIt) {
  struct Case {
    const char* name;
    bool bytes_first;
  };
  // In the first case the bytes are queued before the wait is registered. A wake for new arrivals
  // alone would miss them, and the reader would sleep on data it already has.
  for (const Case& c : {Case{"bytes before the wait", true}, Case{"bytes after the wait", false}}) {
    SCOPED_TRACE(c.name);
    auto result = run([](bool bytes_first) -> Async<std::vector<std::string>> {
      std::vector<std::string> seen;
      auto pair = co_await connected_pair();
      if (!pair) co_return seen;
      if (bytes_first) {
        co_await write_all(pair->client, "early");
        co_await AsyncRuntime::delay(std::chrono::milliseconds(20));
      }
      auto woken = std::make_shared<Handoff<std::string>>();
      AsyncRuntime::spawn([](TcpStream& stream, std::shared_ptr<Handoff<std::string>> out) -> Async<void> {
        bool waited = false;
        // The first poll registers the waker and returns pending; the poll after the wake returns
        // true without touching the socket. The flag lives outside the lambda so that it survives
        // between polls. When registration fails, the result must be ready, because nothing would
        // wake a pending task.
        const bool registered = co_await poll_fn([&](Context& cx) -> korvalen_base::task::Poll<bool> {
          if (waited) return true;
          waited = true;
          if (!stream.await_readable(cx)) return false;
          return korvalen_base::task::Pending;
        });
        std::string text = "not registered";
        if (registered) text = co_await read_text(stream, 5);
        out->set(std::move(text));
      }(pair->server, woken));
      // The pause lets the spawned task register its wait first, so these bytes arrive while it is
      // already asleep.
      if (!bytes_first) {
        co_await AsyncRuntime::delay(std::chrono::milliseconds(20));
        co_await write_all(pair->client, "later");
      }
      std::optional<std::string> read;
      for (int i = 0; i < 2'000 && !(read = woken->take()); ++i) co_await AsyncRuntime::delay(std::chrono::milliseconds(1));
      seen.push_back(read.value_or("never woken"));
      co_return seen;
    }(c.bytes_first));
    EXPECT_EQ(result, (std::vector<std::string>{c.bytes_first ? "early" : "later"}));
  }
}
