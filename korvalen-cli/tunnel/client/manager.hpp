#pragma once
// The one task that runs every client tunnel: one SAM stream session ("i2p-tunnel") for all of
// them, one task per tunnel in a task set, and each tunnel started again as soon as its task
// hands its entry back. A tunnel whose task fails is not run again; the others go on.
//
// `Sam` is the SAM client seen by the tunnels:
//   typename Sam::Session;
//   Sam::create_session(std::uint16_t sam_port)      future of Result<Session, CliError>
//   Sam::prepare_connect(Session&, const std::string& destination, std::uint16_t to_port,
//                        std::uint16_t from_port)    an opener for ClientTunnel::handle_connection

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/async.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-cli/config/records.hpp"
#include "korvalen-cli/tunnel/client/client_tunnel.hpp"
#include "korvalen-cli/tunnel/sam_word.hpp"

namespace korvalen_cli::tunnel::client {

// The entries that can go into SAM lines; each refused one is logged.
std::vector<Entry> accepted_entries(std::vector<config::ClientTunnelConfig> entries);

template <class R, class Sam>
class ClientTunnelManager {
 public:
  ClientTunnelManager(std::vector<config::ClientTunnelConfig> entries, std::uint16_t sam_port)
      : entries_(std::move(entries)), sam_port_(sam_port) {}

  static korvalen_base::task::Async<void> run(ClientTunnelManager manager) {
    using korvalen_base::task::Context;
    auto entries = accepted_entries(std::move(manager.entries_));
    if (entries.empty()) co_return;
    KLOG_INFO(kLogTarget, "starting client tunnel manager", KV("num_tunnels", entries.size()));

    auto created = co_await Sam::create_session(manager.sam_port_);
    if (!created.ok()) {
      KLOG_ERROR(kLogTarget, "failed to start client tunnel manager", KV("error", created.error().debug_text()));
      co_return;
    }
    auto session = std::move(created).value();

    typename R::template JoinSet<Entry> tunnels;
    for (auto& entry : entries) start(tunnels, session, std::move(entry));
    // An empty set never reports itself, so the count is looked at first.
    while (!tunnels.is_empty()) {
      auto ended = co_await korvalen_base::task::poll_fn([&](Context& cx) { return tunnels.poll_next(cx); });
      if (!ended) {
        KLOG_WARN(kLogTarget, "client tunnel panicked, unable to restart", KV("error", "tunnel task failed"));
        continue;
      }
      KLOG_DEBUG(kLogTarget, "tunnel returned, restart event loop", KV("name", (*ended)->name));
      start(tunnels, session, std::move(*ended));
    }
  }

 private:
  template <class Session>
  static void start(typename R::template JoinSet<Entry>& tunnels, Session& session, Entry entry) {
    auto open = Sam::prepare_connect(session, entry->destination, entry->destination_port.value_or(0), 0);
    tunnels.push(run_tunnel<R>(std::move(open), std::move(entry)));
  }

  std::vector<config::ClientTunnelConfig> entries_;
  std::uint16_t sam_port_;
};

}  // namespace korvalen_cli::tunnel::client
