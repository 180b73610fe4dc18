/*
 * Turns the runtime's poll functions into awaitables, one operation per await, and builds
 * whole-text transfers on them. write_all and read_text loop over single operations until the text
 * has moved or the stream ends or fails. Streams, listeners and byte views are held by reference
 * or as spans, so they must outlive the await.
 */
#pragma once
// Helpers for the runtime's tests: awaiting the poll operations inside coroutines.

#include <span>
#include <string>
#include <string_view>

#include "korvalen-runtime/runtime/async_runtime.hpp"
#include "korvalen-base/task/async.hpp"

namespace runtime_test {

using korvalen_runtime::runtime::AsyncRuntime;
using korvalen_runtime::runtime::IoResult;
using korvalen_base::task::Async;
using korvalen_base::task::Context;
using korvalen_base::task::poll_fn;

inline auto read_some(AsyncRuntime::TcpStream& stream, std::span<std::uint8_t> buffer) {
  return poll_fn([&stream, buffer](Context& cx) { return stream.poll_read(cx, buffer); });
}

inline auto write_some(AsyncRuntime::TcpStream& stream, std::span<const std::uint8_t> bytes) {
  return poll_fn([&stream, bytes](Context& cx) { return stream.poll_write(cx, bytes); });
}

inline auto accept(AsyncRuntime::TcpListener& listener) {
  return poll_fn([&listener](Context& cx) { return listener.poll_accept(cx); });
}

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline Async<bool> write_all(AsyncRuntime::TcpStream& stream, std::string_view text) {
  auto rest = bytes_of(text);
  while (!rest.empty()) {
    auto n = co_await write_some(stream, rest);
    // A write of zero bytes counts as failure, because repeating it with the same rest might never
    // end.
    if (!n || *n == 0) co_return false;
    rest = rest.subspan(*n);
  }
  co_return true;
}

// Reads until `size` bytes have arrived or the stream ends or fails.
inline Async<std::string> read_text(AsyncRuntime::TcpStream& stream, std::size_t size) {
  std::string out;
  std::uint8_t buffer[4096];
  while (out.size() < size) {
    // Asking only for the missing bytes leaves later data in the stream: with size 5000 and a full
    // first read, the second asks for 904.
    auto n = co_await read_some(stream, std::span(buffer, std::min(sizeof buffer, size - out.size())));
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buffer), *n);
  }
  co_return out;
}

}  // namespace runtime_test
