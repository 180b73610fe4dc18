#pragma once
// The Runtime interface that the router library is written against. A runtime is a type with
// static functions and nested types (no object, no virtual dispatch); core code takes it as a
// template parameter `R`. Two runtimes implement it:
//   korvalen_runtime::runtime::AsyncRuntime  (production: multi-threaded Boost.Asio io_context)
//   korvalen_runtime::sim::SimRuntime        (tests: one thread, virtual time, in-memory network)
// Core code never includes Asio; it sees only this concept and the task library.

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "korvalen-base/task/datagram.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/net.hpp"
#include "korvalen-base/task/task.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_base::task {

namespace detail {
// A future whose Output is exactly T.
template <class F, class T>
concept FutureOf = Future<F> && std::same_as<OutputOf<F>, T>;

struct ProbeFuture {
  using Output = Unit;
  Poll<Unit> poll(Context&) { return Unit{}; }
};
}  // namespace detail

// Stream results carry the library's error value (its Custom variant with the OS error text);
// the concept only checks the shape, `R::IoResult<T>` names the concrete type.
template <class R>
concept Runtime = requires(Context& cx, std::span<std::uint8_t> buf, std::span<const std::uint8_t> bytes,
                           net::SocketAddr addr, Duration d) {
  // TCP stream
  typename R::TcpStream;
  { R::TcpStream::connect(addr) } -> detail::FutureOf<std::optional<typename R::TcpStream>>;
  { std::declval<typename R::TcpStream&>().poll_read(cx, buf) } -> std::same_as<Poll<typename R::template IoResult<std::size_t>>>;
  { std::declval<typename R::TcpStream&>().poll_write(cx, bytes) } -> std::same_as<Poll<typename R::template IoResult<std::size_t>>>;
  { std::declval<typename R::TcpStream&>().poll_close(cx) } -> std::same_as<Poll<typename R::template IoResult<Unit>>>;
  // TCP listener
  typename R::TcpListener;
  { R::TcpListener::bind(addr) } -> detail::FutureOf<std::optional<typename R::TcpListener>>;
  { std::declval<typename R::TcpListener&>().poll_accept(cx) }
      -> std::same_as<Poll<std::optional<std::pair<typename R::TcpStream, net::SocketAddr>>>>;
  { std::declval<const typename R::TcpListener&>().local_address() } -> std::same_as<std::optional<net::SocketAddr>>;
  // UDP socket
  typename R::UdpSocket;
  { R::UdpSocket::bind(addr) } -> detail::FutureOf<std::optional<typename R::UdpSocket>>;
  { std::declval<typename R::UdpSocket&>().poll_send_to(cx, bytes, addr) } -> std::same_as<Poll<std::optional<std::size_t>>>;
  { std::declval<typename R::UdpSocket&>().poll_recv_from(cx, buf) }
      -> std::same_as<Poll<std::optional<std::pair<std::size_t, net::SocketAddr>>>>;
  { std::declval<typename R::UdpSocket&>().poll_send_batch(cx, std::span<const net::OutgoingDatagram>()) }
      -> std::same_as<Poll<std::optional<std::size_t>>>;
  { std::declval<typename R::UdpSocket&>().poll_recv_batch(cx, std::declval<net::DatagramBatch&>()) }
      -> std::same_as<Poll<std::optional<std::size_t>>>;
  { std::declval<const typename R::UdpSocket&>().local_address() } -> std::same_as<std::optional<net::SocketAddr>>;
  // Clocks, timers, tasks
  typename R::Instant;
  { R::now() } -> std::same_as<typename R::Instant>;
  { std::declval<const typename R::Instant&>().elapsed() } -> std::same_as<Duration>;
  { R::time_since_epoch() } -> std::same_as<Duration>;
  typename R::Timer;
  { R::timer(d) } -> detail::FutureOf<Unit>;
  { R::delay(d) } -> detail::FutureOf<Unit>;
  R::spawn(detail::ProbeFuture{});
  typename R::template JoinSet<int>;
  // Metrics, compression, randomness
  typename R::MetricsHandle;
  { R::gzip_compress(bytes) } -> std::same_as<std::optional<std::vector<std::uint8_t>>>;
  { R::gzip_decompress(bytes, std::size_t{}) } -> std::same_as<std::optional<std::vector<std::uint8_t>>>;
  { R::random_u64() } -> std::same_as<std::uint64_t>;
  R::fill_random(buf);
};

}  // namespace korvalen_base::task
