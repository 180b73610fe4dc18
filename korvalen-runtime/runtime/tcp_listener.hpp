#pragma once
// A bound, listening TCP socket (SO_REUSEADDR, backlog 1024, close-on-exec, non-blocking).

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "korvalen-core/error/result.hpp"
#include "korvalen-runtime/runtime/tcp_stream.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/net.hpp"

namespace korvalen_runtime::runtime {

class TcpListener {
 public:
  static constexpr int kBacklog = 1024;

  // Absent when binding fails (logged at DEBUG as "failed to bind").
  static korvalen_base::task::Ready<std::optional<TcpListener>> bind(korvalen_base::net::SocketAddr address);
  // The same without the log line; the failure is the operating system's error text.
  static korvalen_core::Result<TcpListener, std::string> try_bind(korvalen_base::net::SocketAddr address);

  // Ready with a new stream and its peer, or with an absent value when accepting failed (the
  // listener stays usable).
  korvalen_base::task::Poll<std::optional<std::pair<TcpStream, korvalen_base::net::SocketAddr>>> poll_accept(korvalen_base::task::Context& cx);
  std::optional<korvalen_base::net::SocketAddr> local_address() const;

  explicit TcpListener(std::shared_ptr<detail::IoState> io) noexcept;
  TcpListener(TcpListener&&) noexcept;
  TcpListener& operator=(TcpListener&&) noexcept;
  ~TcpListener();

 private:
  std::shared_ptr<detail::IoState> io_;
};

}  // namespace korvalen_runtime::runtime
