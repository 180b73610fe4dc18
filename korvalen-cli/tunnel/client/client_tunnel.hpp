#pragma once
// One client tunnel serves one local connection at a time: it binds its listener, accepts one
// connection, opens the I2P stream through the prepared stream open, relays until both
// directions have ended, and closes everything, the listener too. A second program that
// connects meanwhile waits in the listen backlog and is reset when the listener closes.
//
// `Opener` is a future yielding `Result<Stream, CliError>` that does no work until polled and
// opens one stream; the stream is anything `copy_bidirectional` takes.

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "korvalen-base/log/log.hpp"
#include "korvalen-base/result/result.hpp"
#include "korvalen-base/task/async.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-cli/config/cli_error.hpp"
#include "korvalen-cli/config/records.hpp"
#include "korvalen-cli/tunnel/client/listen_address.hpp"
#include "korvalen-cli/tunnel/client/relay.hpp"

namespace korvalen_cli::tunnel::client {

inline constexpr std::string_view kLogTarget = "korvalen::client-tunnel";
inline constexpr std::chrono::seconds kErrorPause{15};

using Entry = std::shared_ptr<const config::ClientTunnelConfig>;
using HandleResult = korvalen_base::result::Result<korvalen_base::result::Ok, config::CliError>;

namespace detail {

template <class R>
korvalen_base::task::Async<std::optional<typename R::TcpListener>> bind_first(
    std::vector<korvalen_base::net::SocketAddr> candidates) {
  for (const auto& candidate : candidates) {
    auto listener = co_await R::TcpListener::bind(candidate);
    if (listener) co_return std::move(listener);
  }
  co_return std::nullopt;
}

}  // namespace detail

struct ClientTunnel {
  template <class R, class Opener>
  static korvalen_base::task::Async<HandleResult> handle_connection(Opener open, Entry entry) {
    using korvalen_base::result::err;
    using korvalen_base::task::Context;
    const auto address = listen_text(entry->address, entry->port);
    auto candidates = listen_candidates(entry->address, entry->port);
    if (candidates.empty()) co_return err(config::CliError::custom("could not resolve to any address"));
    auto listener = co_await detail::bind_first<R>(std::move(candidates));
    if (!listener) co_return err(config::CliError::custom(fmt::format("failed to bind to {}", address)));

    auto accepted = co_await korvalen_base::task::poll_fn([&](Context& cx) { return listener->poll_accept(cx); });
    if (!accepted) co_return err(config::CliError::custom("failed to accept a connection"));
    auto local = std::move(accepted->first);

    // Until the stream exists nothing is written to the local connection; on failure it is
    // dropped, closed without a byte.
    auto opened = co_await open;
    if (!opened.ok()) co_return err(std::move(opened).error());
    auto stream = std::move(opened).value();

    auto copied = co_await copy_bidirectional(local, stream);
    if (!copied.ok()) co_return err(config::CliError::custom(std::move(copied).error()));
    KLOG_TRACE(kLogTarget, "connection relayed", KV("name", entry->name), KV("sent", copied->first_to_second),
               KV("received", copied->second_to_first));
    co_return korvalen_base::result::Ok{};
  }
};

// The task of one tunnel: one connection, then the entry back to the manager (after an error,
// 15 seconds later).
template <class R, class Opener>
korvalen_base::task::Async<Entry> run_tunnel(Opener open, Entry entry) {
  auto handled = co_await ClientTunnel::handle_connection<R>(std::move(open), entry);
  if (!handled.ok()) {
    KLOG_DEBUG(kLogTarget, "client tunnel exited with error", KV("name", entry->name),
               KV("error", handled.error().debug_text()));
    co_await R::delay(kErrorPause);
  }
  co_return entry;
}

}  // namespace korvalen_cli::tunnel::client
