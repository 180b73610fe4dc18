#pragma once
// `PendingSamSession<R>`: one accepted SESSION CREATE until its destination has a tunnel pool
// with at least one inbound and one outbound tunnel. A task of its own: it waits for the network
// database to be ready (a refused request is tried again 5 s later, a dropped one at once), then
// for the pool the server requested, then collects the pool's Built and Expired events and
// finishes at the first Built event after which both tables hold a tunnel. There is no deadline.
// It never reads or writes the client's socket; when the pool's events end it fails, and the
// failure names its session, so the server can release the id and the destination.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/oneshot.hpp"
#include "korvalen-core/address_book/address_book.hpp"
#include "korvalen-core/error/error.hpp"
#include "korvalen-core/error/overloaded.hpp"
#include "korvalen-core/events/event_handle.hpp"
#include "korvalen-core/netdb/handle/handle.hpp"
#include "korvalen-core/primitives/lease_set.hpp"
#include "korvalen-core/primitives/string.hpp"
#include "korvalen-core/profile/profile_storage.hpp"
#include "korvalen-core/sam/channel/session_command.hpp"
#include "korvalen-core/sam/parser/command.hpp"
#include "korvalen-core/sam/socket/sam_socket.hpp"
#include "korvalen-core/tunnel/pool/event.hpp"
#include "korvalen-core/tunnel/pool/handle.hpp"
#include "korvalen-core/tunnel/pool/tunnel_pool_config.hpp"

namespace korvalen_core::sam::pending::session {

inline constexpr const char* kTarget = "korvalen::sam::pending::session";
inline constexpr std::chrono::seconds kNetDbRetry{5};

// The pool every SAM session gets: the exploratory defaults under the session's name. No
// SESSION CREATE option changes it.
inline tunnel::pool::TunnelPoolConfig session_pool_config(const primitives::Str& session_id) {
  return tunnel::pool::TunnelPoolConfig{session_id.to_string(), 3, 2, 3, 2};
}

using PoolFuture = korvalen_base::task::OneshotReceiver<tunnel::pool::TunnelPoolHandle>;

// What a finished pending session hands the server; both tunnel tables hold at least one entry.
template <class R>
struct SamSessionContext {
  socket::SamSocket<R> socket;
  tunnel::pool::TunnelPoolHandle tunnel_pool_handle;
  events::EventHandle<R> event_handle;
  parser::DestinationContext destination_context;
  channel::ClientDatagramSender datagram_tx;
  std::map<primitives::TunnelId, primitives::Lease> inbound_leases;
  netdb::NetDbHandle netdb_handle;
  parser::Options options;
  std::set<primitives::TunnelId> outbound_tunnels;
  profile::ProfileStorage<R> profile_storage;
  channel::SessionCommandReceiver<R> commands;
  primitives::Str session_id;
  std::shared_ptr<address_book::AddressBook> address_book;
  parser::SessionKind session_kind;
};

// A pending session that ended without tunnels (its pool's events ended); the client's
// connection has been closed without a reply.
struct PendingSessionFailed {
  primitives::Str session_id;
  error::Error error;
};

template <class R>
struct PendingSessionOutput {
  std::variant<SamSessionContext<R>, PendingSessionFailed> value;

  const primitives::Str& session_id() const noexcept {
    return std::visit([](const auto& v) -> const primitives::Str& { return v.session_id; }, value);
  }
};

template <class R>
class PendingSamSession {
 public:
  using Output = PendingSessionOutput<R>;

  struct Parts {
    socket::SamSocket<R> socket;
    parser::DestinationContext destination_context;
    primitives::Str session_id;
    parser::SessionKind session_kind;
    parser::Options options;
    channel::SessionCommandReceiver<R> commands;
    channel::ClientDatagramSender datagram_tx;
    PoolFuture pool_future;
    netdb::NetDbHandle netdb_handle;
    std::shared_ptr<address_book::AddressBook> address_book;
    events::EventHandle<R> event_handle;
    profile::ProfileStorage<R> profile_storage;
  };

  explicit PendingSamSession(Parts parts) : parts_(std::make_unique<Parts>(std::move(parts))) {}
  PendingSamSession(PendingSamSession&&) noexcept = default;
  PendingSamSession& operator=(PendingSamSession&&) noexcept = default;

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    if (auto ready = wait_for_netdb(cx); !ready) return korvalen_base::task::Pending;
    if (!pool_) {
      auto polled = parts_->pool_future.poll(cx);
      if (polled.is_pending()) return korvalen_base::task::Pending;
      auto handle = polled.take();
      if (!handle) return fail();
      KLOG_TRACE(kTarget, "tunnel pool for the session has been built", KV("session_id", parts_->session_id));
      pool_.emplace(std::move(*handle));
    }
    for (;;) {
      auto polled = pool_->poll_next(cx);
      if (polled.is_pending()) return korvalen_base::task::Pending;
      auto event = polled.take();
      if (!event) return fail();
      if (on_event(std::move(*event)) && !inbound_leases_.empty() && !outbound_tunnels_.empty()) return finish();
    }
  }

 private:
  using Event = tunnel::pool::TunnelPoolEvent;

  // True once the network database has said it is ready.
  bool wait_for_netdb(korvalen_base::task::Context& cx) {
    while (!netdb_ready_) {
      if (retry_) {
        if (retry_->poll(cx).is_pending()) return false;
        retry_.reset();
      }
      if (!ready_reply_) {
        auto requested = parts_->netdb_handle.wait_until_ready();
        if (!requested.ok()) {
          retry_.emplace(R::delay(kNetDbRetry));
          continue;
        }
        ready_reply_.emplace(std::move(requested).value());
      }
      auto answer = ready_reply_->poll(cx);
      if (answer.is_pending()) return false;
      ready_reply_.reset();
      // A request dropped unanswered is sent again at once.
      if (answer.take()) netdb_ready_ = true;
    }
    return true;
  }

  // True for a Built event: only then may the session be complete.
  bool on_event(Event event) {
    const auto& id = parts_->session_id;
    return std::visit(
        error::Overloaded{
            [&](Event::InboundTunnelBuilt& built) {
              KLOG_TRACE(kTarget, "inbound tunnel built for pending session", KV("session_id", id),
                         KV("tunnel_id", built.tunnel_id));
              inbound_leases_.insert_or_assign(built.tunnel_id, built.lease);
              return true;
            },
            [&](Event::OutboundTunnelBuilt& built) {
              KLOG_TRACE(kTarget, "outbound tunnel built for pending session", KV("session_id", id),
                         KV("tunnel_id", built.tunnel_id));
              outbound_tunnels_.insert(built.tunnel_id);
              return true;
            },
            [&](Event::InboundTunnelExpired& expired) {
              KLOG_WARN(kTarget, "inbound tunnel expired for pending session", KV("session_id", id),
                        KV("tunnel_id", expired.tunnel_id));
              inbound_leases_.erase(expired.tunnel_id);
              return false;
            },
            [&](Event::OutboundTunnelExpired& expired) {
              KLOG_WARN(kTarget, "outbound tunnel expired for pending session", KV("session_id", id),
                        KV("tunnel_id", expired.tunnel_id));
              outbound_tunnels_.erase(expired.tunnel_id);
              return false;
            },
            [](auto&) { return false; },
        },
        event.value);
  }

  korvalen_base::task::Poll<Output> finish() {
    auto& p = *parts_;
    return Output{SamSessionContext<R>{std::move(p.socket), std::move(*pool_), std::move(p.event_handle),
                                       std::move(p.destination_context), std::move(p.datagram_tx),
                                       std::move(inbound_leases_), std::move(p.netdb_handle), std::move(p.options),
                                       std::move(outbound_tunnels_), std::move(p.profile_storage),
                                       std::move(p.commands), p.session_id, std::move(p.address_book),
                                       p.session_kind}};
  }

  // Drops everything, the client's socket included, which closes it without a reply.
  korvalen_base::task::Poll<Output> fail() {
    auto id = parts_->session_id;
    pool_.reset();
    parts_.reset();
    return Output{PendingSessionFailed{std::move(id), error::Error(error::Error::EssentialTaskClosed{})}};
  }

  std::unique_ptr<Parts> parts_;
  bool netdb_ready_ = false;
  std::optional<netdb::Reply<korvalen_base::task::Unit>> ready_reply_;
  std::optional<typename R::Timer> retry_;
  std::optional<tunnel::pool::TunnelPoolHandle> pool_;
  std::map<primitives::TunnelId, primitives::Lease> inbound_leases_;
  std::set<primitives::TunnelId> outbound_tunnels_;
};

}  // namespace korvalen_core::sam::pending::session
