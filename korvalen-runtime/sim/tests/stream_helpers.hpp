#pragma once
// Small coroutine helpers over the simulated streams, for the tests.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-base/task/async.hpp"

namespace korvalen_runtime::sim::testing {

using korvalen_base::task::Async;
using korvalen_base::task::Context;
using korvalen_base::task::poll_fn;

inline std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// True once every byte was taken.
inline Async<bool> write_all(SimTcpStream& stream, std::vector<std::uint8_t> bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    auto n = co_await poll_fn([&](Context& cx) {
      return stream.poll_write(cx, std::span<const std::uint8_t>(bytes).subspan(sent));
    });
    if (!n.ok() || *n == 0) co_return false;
    sent += *n;
  }
  co_return true;
}

inline Async<bool> write_all(SimTcpStream& stream, std::string text) {
  co_return co_await write_all(stream, std::vector<std::uint8_t>(text.begin(), text.end()));
}

struct ReadOutcome {
  std::string data;
  bool clean_end = false;      // the peer closed its side (a read returned 0)
  std::string error;           // text of the Custom error that ended the read, if any
};

// Reads until the end of the stream or an error.
inline Async<ReadOutcome> read_to_end(SimTcpStream& stream) {
  ReadOutcome outcome;
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto n = co_await poll_fn([&](Context& cx) { return stream.poll_read(cx, buf); });
    if (!n.ok()) {
      const auto* custom = n.error().get<korvalen_core::Error::Custom>();
      outcome.error = custom != nullptr ? custom->text : "not a Custom error";
      co_return outcome;
    }
    if (*n == 0) {
      outcome.clean_end = true;
      co_return outcome;
    }
    outcome.data.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// Reads exactly `count` bytes; shorter when the stream ends or fails first.
inline Async<std::string> read_exact(SimTcpStream& stream, std::size_t count) {
  std::string out;
  std::vector<std::uint8_t> buf(count);
  while (out.size() < count) {
    auto n = co_await poll_fn([&](Context& cx) {
      return stream.poll_read(cx, std::span<std::uint8_t>(buf).first(count - out.size()));
    });
    if (!n.ok() || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

inline Async<std::optional<std::pair<SimTcpStream, korvalen_base::net::SocketAddr>>> accept(SimTcpListener& listener) {
  co_return co_await poll_fn([&](Context& cx) { return listener.poll_accept(cx); });
}

}  // namespace korvalen_runtime::sim::testing
