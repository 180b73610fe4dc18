#pragma once
// A bound, listening TCP socket (SO_REUSEADDR, backlog 1024, close-on-exec, non-blocking).

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "korvalen-core/error/result.hpp"
#include "korvalen-util/runtime/tcp_stream.hpp"
#include "korvalen-util/task/future.hpp"
#include "korvalen-util/task/net.hpp"

namespace korvalen_util::runtime {

class TcpListener {
 public:
  static constexpr int kBacklog = 1024;

  // Absent when binding fails (logged at DEBUG as "failed to bind").
  static task::Ready<std::optional<TcpListener>> bind(net::SocketAddr address);
  // The same without the log line; the failure is the operating system's error text.
  static korvalen_core::Result<TcpListener, std::string> try_bind(net::SocketAddr address);

  // Ready with a new stream and its peer, or with an absent value when accepting failed (the
  // listener stays usable).
  task::Poll<std::optional<std::pair<TcpStream, net::SocketAddr>>> poll_accept(task::Context& cx);
  std::optional<net::SocketAddr> local_address() const;

  explicit TcpListener(std::shared_ptr<detail::IoState> io) noexcept;
  TcpListener(TcpListener&&) noexcept;
  TcpListener& operator=(TcpListener&&) noexcept;
  ~TcpListener();

 private:
  std::shared_ptr<detail::IoState> io_;
};

}  // namespace korvalen_util::runtime
