// One client tunnel on real loopback sockets: the "SAM stream" is a TCP connection to a local
// server, as the bridge's stream would be.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "korvalen-cli/tunnel/client/client_tunnel.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"
#include "korvalen-runtime/runtime/executor.hpp"
#include "korvalen-runtime/runtime/testing/test_ports.hpp"
#include "korvalen-base/task/async.hpp"
#include "korvalen-base/task/oneshot.hpp"

namespace {

using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;
using korvalen_base::result::err;
using korvalen_base::result::Result;
using korvalen_base::task::Async;
using korvalen_base::task::Context;
using korvalen_base::task::poll_fn;
using korvalen_cli::config::CliError;
using korvalen_cli::config::ClientTunnelConfig;
using korvalen_runtime::runtime::AsyncRuntime;
using korvalen_runtime::runtime::Executor;
namespace client = korvalen_cli::tunnel::client;

using Stream = AsyncRuntime::TcpStream;
using Opened = Result<Stream, CliError>;

// The same size and seed give the same bytes in each run. The state wraps modulo 2^32 and its top
// byte is used.
std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Repeats until the socket has taken the whole text, and gives false on an error or when nothing
// was taken. The text is a view, so the caller must keep the bytes alive until this has finished.
Async<bool> write_all(Stream& stream, std::string_view text) {
  auto rest = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  while (!rest.empty()) {
    auto n = co_await poll_fn([&](Context& cx) { return stream.poll_write(cx, rest); });
    if (!n.ok() || *n == 0) co_return false;
    rest = rest.subspan(*n);
  }
  co_return true;
}

// Bytes that came before an error are kept, so a test can check the data and the way the stream
// ended separately.
struct ReadAll {
  std::string bytes;
  bool failed = false;  // the read ended in an error (a reset), not at the end of the stream
};

Async<ReadAll> read_all(Stream& stream) {
  ReadAll out;
  // Lives in the coroutine frame, so it stays valid while a read is pending.
  std::array<std::uint8_t, 16384> buffer{};
  for (;;) {
    auto n = co_await poll_fn([&](Context& cx) { return stream.poll_read(cx, buffer); });
    if (!n.ok()) {
      out.failed = true;
      co_return out;
    }
    // Zero bytes mark the end of the stream: the peer has closed its writing side.
    if (*n == 0) co_return out;
    out.bytes.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

// Ends the writing side; the tests go on reading from the stream afterwards.
Async<void> close(Stream& stream) {
  (void)co_await poll_fn([&](Context& cx) { return stream.poll_close(cx); });
}

// Reads the whole stream, then sends back every byte and half-closes: a reply only once the
// request has ended, as a service that waits for its client's half-close would.
Async<std::string> serve_reverse_once(AsyncRuntime::TcpListener listener) {
  auto accepted = co_await poll_fn([&](Context& cx) { return listener.poll_accept(cx); });
  if (!accepted) co_return std::string();
  auto request = co_await read_all(accepted->first);
  // Reversed, so that "abc" comes back as "cba" and bytes merely looped back by the tunnel would
  // not pass. The temporary string lives until the co_await has finished.
  co_await write_all(accepted->first, std::string(request.bytes.rbegin(), request.bytes.rend()));
  co_await close(accepted->first);
  // Returns the request as it arrived, in its own order, for comparison with what was sent.
  co_return request.bytes;
}

Async<Opened> connect_to(SocketAddr target) {
  auto stream = co_await Stream::connect(target);
  if (!stream) co_return err(CliError::custom("connect failed"));
  co_return std::move(*stream);
}

// An opener that fails without using the network.
Async<Opened> refuse_stream() { co_return err(CliError::custom("CANT_REACH_PEER")); }

// The tunnel binds in a background task, so early attempts may be refused. 200 tries with 10 ms
// between them give it about two seconds. The stream that got through is returned and not just
// probed, because the tunnel serves one connection for each bind.
Async<std::optional<Stream>> connect_when_bound(SocketAddr address) {
  for (int i = 0; i < 200; ++i) {
    if (auto stream = co_await Stream::connect(address)) co_return std::move(stream);
    co_await AsyncRuntime::delay(std::chrono::milliseconds(10));
  }
  co_return std::nullopt;
}

// The future's output, or nothing when it has not finished within `limit`: a relay that never
// passes a half-close on fails the test instead of hanging it.
template <class F>
Async<std::optional<korvalen_base::task::OutputOf<F>>> within(F future, std::chrono::seconds limit) {
  auto timer = AsyncRuntime::timer(limit);
  co_return co_await poll_fn([&](Context& cx) -> korvalen_base::task::Poll<std::optional<korvalen_base::task::OutputOf<F>>> {
    // The future is polled before the timer, so a result that is ready when the limit runs out
    // still counts. Both are polled before Pending is returned, so that either can wake the task.
    auto polled = future.poll(cx);
    if (polled.is_ready()) return std::optional(polled.take());
    if (timer.poll(cx).is_ready()) return std::optional<korvalen_base::task::OutputOf<F>>();
    return korvalen_base::task::Pending;
  });
}

// The destination is a label here, since the stream comes from the opener that the test passes in.
client::Entry entry_on(std::uint16_t port) {
  return std::make_shared<const ClientTunnelConfig>(ClientTunnelConfig{"echo", std::nullopt, port, "echo.i2p", {}});
}

// Runs one tunnel as a task so that the test can play the local program at the same time. The
// receiver yields the tunnel's result once the task has sent it.
template <class Opener>
auto handle_in_background(Opener open, client::Entry entry) {
  auto [sender, receiver] = korvalen_base::task::oneshot<client::HandleResult>();
  // Opener, entry and sender are parameters and not captures: the lambda object is gone after this
  // statement, while the task may still run.
  AsyncRuntime::spawn([](Opener open, client::Entry entry,
                         korvalen_base::task::OneshotSender<client::HandleResult> sender) -> Async<void> {
    auto result = co_await client::ClientTunnel::handle_connection<AsyncRuntime>(std::move(open), std::move(entry));
    (void)sender.send(std::move(result));
  }(std::move(open), std::move(entry), std::move(sender)));
  // A structured binding is not moved implicitly on return, so the move has to be written out.
  return std::move(receiver);
}

// The members are public because the coroutine lambdas reach them through a ClientTunnelTest
// pointer, which the derived test classes could not do with protected members.
class ClientTunnelTest : public ::testing::Test {
 public:
  // A failed pick is reported as a test failure and gives 0, so that the calling test can go on.
  std::uint16_t tunnel_port() {
    auto port = korvalen_runtime::runtime::testing::pick_free_port();
    EXPECT_TRUE(port);
    return port.value_or(0);
  }
  SocketAddr loopback(std::uint16_t port) { return SocketAddr(IpAddr::loopback_v4(), port); }

  Executor executor_{2};
};

TEST_F(ClientTunnelTest, RelaysBothWaysAndEachHalfCloseGoesThroughOnItsOwn) {
  const auto port = tunnel_port();
  // 3145745 bytes: 192 full reads of 16384 and 17 bytes over, so the data is not a whole number of
  // buffers.
  const std::string request = pattern(3 * 1024 * 1024 + 17, 1);
  auto outcome = executor_.block_on(within([](ClientTunnelTest* self, std::uint16_t port, std::string request)
                                        -> Async<std::tuple<std::string, std::string, bool, bool>> {
    // Port 0 lets the system choose; the real port is read back from the listener.
    auto server = co_await AsyncRuntime::TcpListener::bind(self->loopback(0));
    auto target = server->local_address().value();
    // Carries the request as the service saw it back to the test.
    auto served = korvalen_base::task::oneshot<std::string>();
    AsyncRuntime::spawn([](AsyncRuntime::TcpListener listener,
                           korvalen_base::task::OneshotSender<std::string> sender) -> Async<void> {
      (void)sender.send(co_await serve_reverse_once(std::move(listener)));
    }(std::move(*server), std::move(served.first)));

    auto handled = handle_in_background(connect_to(target), entry_on(port));
    auto local = co_await connect_when_bound(self->loopback(port));
    if (!local) co_return std::tuple{std::string(), std::string(), false, false};
    // The service answers only after our half-close, so the reply proves that the local
    // connection still reads after it stopped writing.
    co_await write_all(*local, request);
    co_await close(*local);
    auto reply = co_await read_all(*local);
    auto seen = co_await served.second;
    auto result = co_await handled;
    // Two conditions: the task sent a result at all, and that result is not an error. The tunnel
    // has returned by now, so the connection attempt below can't meet a listener that is still in
    // use.
    const bool ok = result && result->ok();
    // One connection only: the listener is closed afterwards.
    const bool closed = !(co_await Stream::connect(self->loopback(port)));
    co_return std::tuple{seen.value_or(""), reply.bytes, ok, closed};
  }(this, port, request), std::chrono::seconds(60)));
  // The outer layer comes from block_on, the inner one from within(), which is empty after 60
  // seconds.
  ASSERT_TRUE(outcome && *outcome) << "the relay did not finish";
  auto& [seen, reply, ok, closed] = **outcome;
  // The size is compared on its own for a readable message; the contents go through EXPECT_TRUE so
  // that a mismatch doesn't print megabytes.
  EXPECT_EQ(seen.size(), request.size());
  EXPECT_TRUE(seen == request);
  EXPECT_TRUE(reply == std::string(request.rbegin(), request.rend()));
  EXPECT_TRUE(ok);
  EXPECT_TRUE(closed);
}

TEST_F(ClientTunnelTest, FailedStreamOpenClosesTheLocalConnectionWithoutAByte) {
  const auto port = tunnel_port();
  auto outcome = executor_.block_on([](ClientTunnelTest* self, std::uint16_t port) -> Async<std::tuple<ReadAll, bool>> {
    auto handled = handle_in_background(refuse_stream(), entry_on(port));
    auto local = co_await connect_when_bound(self->loopback(port));
    // The bytes "unbound" make the check for an empty read fail, so a tunnel that didn't listen
    // can't pass as one that closed without a byte.
    if (!local) co_return std::tuple{ReadAll{"unbound", true}, false};
    auto read = co_await read_all(*local);
    auto result = co_await handled;
    co_return std::tuple{read, result && !result->ok()};
  }(this, port));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(std::get<0>(*outcome).bytes, "");
  EXPECT_TRUE(std::get<1>(*outcome));
}

TEST_F(ClientTunnelTest, SecondConnectionWaitsInTheBacklogAndIsResetWhenTheFirstEnds) {
  const auto port = tunnel_port();
  auto outcome = executor_.block_on([](ClientTunnelTest* self, std::uint16_t port)
                                        -> Async<std::tuple<std::string, ReadAll, bool>> {
    auto server = co_await AsyncRuntime::TcpListener::bind(self->loopback(0));
    auto target = server->local_address().value();
    AsyncRuntime::spawn([](AsyncRuntime::TcpListener listener) -> Async<void> {
      (void)co_await serve_reverse_once(std::move(listener));
    }(std::move(*server)));

    auto handled = handle_in_background(connect_to(target), entry_on(port));
    // Connected before the second one, so it is first in the queue and is the connection that the
    // tunnel accepts.
    auto first = co_await connect_when_bound(self->loopback(port));
    // The handshake of the second completes in the backlog while the first is relayed.
    auto second = co_await Stream::connect(self->loopback(port));
    if (!first || !second) co_return std::tuple{std::string(), ReadAll{}, false};
    // Sent into a connection that the tunnel has not accepted, so these bytes must not appear in
    // the reply to the first.
    co_await write_all(*second, "waiting");
    co_await write_all(*first, "abc");
    co_await close(*first);
    auto reply = co_await read_all(*first);
    (void)co_await handled;
    // Read after the tunnel has returned. Closing a listening socket resets connections that wait
    // in its backlog, so this read ends in an error and not at an end of stream.
    auto second_read = co_await read_all(*second);
    // Bound anew by a next run, the port serves again.
    co_return std::tuple{reply.bytes, second_read, true};
  }(this, port));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(std::get<0>(*outcome), "cba");
  EXPECT_EQ(std::get<1>(*outcome).bytes, "");
  EXPECT_TRUE(std::get<1>(*outcome).failed) << "the waiting connection is reset, not ended";
}

TEST_F(ClientTunnelTest, BindFailureAndUnresolvableAddressAreErrors) {
  struct Case {
    // Empty stands for the default, 127.0.0.1.
    std::optional<std::string> address;
    bool take_port_first;
  };
  // The cases are a port already in use, a name under the reserved domain .invalid, which does not
  // resolve, and a text that is no valid address.
  for (const auto& c : {Case{std::nullopt, true}, Case{"no-such-host.invalid", false}, Case{"::1:x", false}}) {
    const auto port = tunnel_port();
    auto entry = std::make_shared<const ClientTunnelConfig>(ClientTunnelConfig{"t", c.address, port, "x.i2p", {}});
    auto outcome = executor_.block_on([](ClientTunnelTest* self, client::Entry entry, bool take) -> Async<bool> {
      // Declared outside the if so that the port stays taken until the tunnel has returned.
      std::optional<AsyncRuntime::TcpListener> holder;
      if (take) holder = co_await AsyncRuntime::TcpListener::bind(self->loopback(entry->port));
      // Awaited directly, since no local connection is made: the error must come from the address
      // or the bind, before a stream is needed.
      auto result = co_await client::ClientTunnel::handle_connection<AsyncRuntime>(refuse_stream(), entry);
      co_return !result.ok();
    }(this, entry, c.take_port_first));
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(*outcome) << c.address.value_or("127.0.0.1");
  }
}

}  // namespace
