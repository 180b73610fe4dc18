/*
 * The read test runs each case in its own simulation, where a server host sends pieces or closes
 * early while a client host reads a fixed number of bytes, and then checks the result and, for
 * timeouts, the elapsed time. The write test needs no network: it polls WriteAll by hand over a
 * stream with scripted byte counts.
 */
#include "korvalen-core/util/socket.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"
#include "korvalen-base/task/async.hpp"

namespace {

using namespace std::chrono_literals;
using korvalen_core::Result;
using korvalen_core::error::ConnectionError;
using korvalen_core::error::Error;
using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::Simulation;
using korvalen_base::task::Async;
using korvalen_base::task::Duration;
using R = SimRuntime;

const SocketAddr kServer(IpAddr::v4(10, 0, 0, 2), 7000);

// The server sends `pieces`, each after `gap`, then closes.
Async<void> serve(R::TcpListener listener, std::vector<std::vector<std::uint8_t>> pieces, Duration gap) {
  auto accepted = co_await korvalen_base::task::poll_fn([&](auto& cx) { return listener.poll_accept(cx); });
  if (!accepted) co_return;
  auto stream = std::move(accepted->first);
  for (auto& piece : pieces) {
    // The gap also precedes the first piece, so two pieces with a 3 s gap go out about 3 s and 6 s
    // after the accept.
    co_await R::delay(gap);
    auto written = co_await korvalen_core::util::write_all<R>(stream, piece);
    if (!written.ok()) co_return;
  }
  // Ending the task here would close the stream, and a read still waiting for bytes would report
  // SocketClosed instead of ReadTimeout.
  co_await R::delay(60s);  // closes after the reader has given up in every case
}

Async<Result<std::vector<std::uint8_t>, Error>> read(std::size_t n) {
  auto stream = co_await R::TcpStream::connect(kServer);
  if (!stream) co_return korvalen_core::err(Error::custom("connect"));
  // The buffer lives in the coroutine frame, so it outlasts the read future that points into it.
  std::vector<std::uint8_t> buffer(n);
  auto result = co_await korvalen_core::util::read_exact_with_timeout<R>(*stream, buffer);
  if (!result.ok()) co_return korvalen_core::err(result.error());
  co_return buffer;
}

// An empty `error` means the read must succeed and return all pieces joined together, so `wanted`
// then has to equal their total size, as in 100 + 16 = 116.
struct Case {
  const char* name;
  std::vector<std::vector<std::uint8_t>> pieces;
  Duration gap;
  std::size_t wanted;
  std::optional<ConnectionError> error;
};

TEST(ReadExactWithTimeout, ReadsWholeBuffersWithinTenSeconds) {
  std::vector<std::uint8_t> hundred(100, 7), sixteen(16, 8);
  // The gaps are chosen around the 10 s limit: with 3 s the second piece comes at about 6 s, in
  // time, and with 6 s it comes at about 12 s, too late.
  const Case cases[] = {
      {"pieces within the deadline", {hundred, sixteen}, 3s, 116, std::nullopt},
      {"too few bytes then close", {hundred}, 1ms, 116, ConnectionError::SocketClosed},
      {"nothing sent", {}, 1ms, 116, ConnectionError::ReadTimeout},
      {"the rest arrives too late", {hundred, sixteen}, 6s, 116, ConnectionError::ReadTimeout},
      {"zero-length buffer", {}, 1ms, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Simulation sim(1);
    auto& server = sim.add_host(kServer.ip());
    auto& client = sim.add_host(IpAddr::v4(10, 0, 0, 1));
    // The listener is bound before the client starts, so the connect finds it in place.
    auto listener = server.block_on(R::TcpListener::bind(kServer));
    ASSERT_TRUE(listener && *listener);
    // A closing server is modelled by ending the serving task early.
    const bool close_early = c.error == ConnectionError::SocketClosed;
    if (close_early) {
      // The lambda captures nothing because the temporary closure is gone before the coroutine
      // finishes, while its parameters live in the coroutine frame. When the task ends the stream
      // is destroyed, so the reader gets 100 of 116 bytes and then the close.
      server.spawn([](R::TcpListener l, std::vector<std::uint8_t> bytes) -> Async<void> {
        auto accepted = co_await korvalen_base::task::poll_fn([&](auto& cx) { return l.poll_accept(cx); });
        if (!accepted) co_return;
        (void)co_await korvalen_core::util::write_all<R>(accepted->first, bytes);
      }(std::move(**listener), c.pieces[0]));
    } else {
      server.spawn(serve(std::move(**listener), c.pieces, c.gap));
    }
    const auto started = sim.elapsed();
    auto result = client.block_on(read(c.wanted));
    ASSERT_TRUE(result);
    if (c.error) {
      ASSERT_FALSE(result->ok());
      EXPECT_EQ(result->error(), Error(*c.error));
      if (*c.error == ConnectionError::ReadTimeout) {
        // The start was taken before the client connected, so the bound leaves 100 ms on top of
        // the deadline.
        EXPECT_LE(sim.elapsed() - started, 10s + 100ms);
      }
    } else {
      ASSERT_TRUE(result->ok());
      std::vector<std::uint8_t> expected;
      for (auto& p : c.pieces) expected.insert(expected.end(), p.begin(), p.end());
      EXPECT_EQ(result->value(), expected);
    }
  }
}

// A stream that accepts a fixed number of bytes per write, then none.
struct FakeStream {
  std::vector<std::size_t> accepts;
  std::size_t index = 0;
  korvalen_base::task::Poll<korvalen_core::ErrorOr<std::size_t>> poll_write(korvalen_base::task::Context&,
                                                                           std::span<const std::uint8_t> bytes) {
    // The minimum keeps the count within the bytes offered, and once the list is used up each
    // write accepts zero.
    const std::size_t n = index < accepts.size() ? std::min(accepts[index++], bytes.size()) : 0;
    return korvalen_core::ErrorOr<std::size_t>(n);
  }
};
struct FakeRuntimeForWrite {
  using TcpStream = FakeStream;
};

TEST(WriteAll, FailsWhenTheStreamStopsAccepting) {
  korvalen_base::task::Context cx(korvalen_base::task::Waker::noop());
  std::vector<std::uint8_t> bytes(10, 1);
  // The first write takes 4 of 10 bytes and the second takes none, so the future fails with 6
  // bytes left.
  FakeStream partial{{4, 0}};
  auto failed = korvalen_core::util::write_all<FakeRuntimeForWrite>(partial, bytes).poll(cx);
  ASSERT_TRUE(failed.is_ready());
  EXPECT_EQ(failed->error(), Error(ConnectionError::SocketClosed));
  // Here 4 + 6 covers all 10 bytes, and one poll is enough because this stream is never pending.
  FakeStream whole{{4, 6}};
  EXPECT_TRUE(korvalen_core::util::write_all<FakeRuntimeForWrite>(whole, bytes).poll(cx)->ok());
  // This stream would accept nothing, so success shows that an empty buffer finishes without a
  // write.
  FakeStream none{{}};
  EXPECT_TRUE(korvalen_core::util::write_all<FakeRuntimeForWrite>(none, std::span<const std::uint8_t>()).poll(cx)->ok());
}

}  // namespace
