// I2cpSocket over a real loopback connection: the frames a client reads, and the storage of
// written frames handed back for the next ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvalen-base/task/async.hpp"
#include "korvalen-core/i2cp/socket.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"
#include "korvalen-runtime/runtime/executor.hpp"

namespace {

using namespace korvalen_core::i2cp;
using korvalen_base::task::Async;
using korvalen_base::task::Context;
using korvalen_base::task::poll_fn;
using R = korvalen_runtime::runtime::AsyncRuntime;
using Bytes = std::vector<std::uint8_t>;

// Reads exactly `len` bytes; fewer when the stream ends first.
Async<Bytes> read_exact(R::TcpStream& stream, std::size_t len) {
  Bytes out(len);
  std::size_t got = 0;
  while (got < len) {
    auto read = co_await poll_fn([&](Context& cx) { return stream.poll_read(cx, std::span(out).subspan(got)); });
    if (!read.ok() || *read == 0) break;
    got += *read;
  }
  out.resize(got);
  co_return out;
}

// Each MessagePayload is built in the buffer of the one written before it, and the client reads
// every frame as a newly built one would be; a frame too large to keep leaves the pool empty.
TEST(I2cpSocket, WrittenFramesLendTheirStorageToTheNext) {
  korvalen_runtime::runtime::Executor executor(1);
  auto failure = executor.block_on([]() -> Async<std::string> {
    auto listener = R::TcpListener::try_bind(
        korvalen_base::net::SocketAddr(korvalen_base::net::IpAddr::loopback_v4(), 0));
    if (!listener.ok()) co_return "no listener";
    auto client = co_await R::TcpStream::connect(*listener.value().local_address());
    if (!client) co_return "no connection";
    auto accepted = co_await poll_fn([&](Context& cx) { return listener.value().poll_accept(cx); });
    if (!accepted) co_return "nothing accepted";
    I2cpSocket<R> socket(std::move(accepted->first));

    const std::uint8_t* previous = nullptr;
    for (std::uint32_t id = 0; id < 4; ++id) {
      const std::size_t len = id == 3 ? 8 * 1024 : 1000 - id;
      const Bytes payload(len, static_cast<std::uint8_t>(0x40 + id));
      auto frame = socket.frame_buffer();
      if (id > 0 && id < 3 && frame.data() != previous) co_return "frame " + std::to_string(id) + " not reused";
      I2cpMessageBuilder::message_payload_into(frame, 7, id, payload);
      previous = frame.data();
      const auto expected = I2cpMessageBuilder::message_payload(7, id, payload);
      if (!socket.send_payload(std::move(frame))) co_return "payload refused";
      co_await poll_fn([&](Context& cx) { return socket.poll_flush(cx); });
      if (co_await read_exact(*client, expected.size()) != expected) co_return "frame " + std::to_string(id) + " differs";
      const std::size_t kept = id < 3 ? 1 : 0;
      if (socket.frame_buffers().kept() != kept) co_return "frame " + std::to_string(id) + " kept wrongly";
    }
    co_return std::string();
  }());
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(*failure, "");
  executor.shutdown();
}

}  // namespace
