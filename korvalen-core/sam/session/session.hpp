#pragma once
// `SamSession<R, Streams>`: one active SAMv3 session, a task of its own that the server spawns
// once the pending session has its tunnels. One poll serves five sources in a fixed order: the
// client's control socket (NAMING LOOKUP only), the server's commands, the stream manager, the
// local destination, and the address-book lookups in flight. The session ends (its output is its
// id) when the pool has shut down, or when the server's channel, the stream manager's events,
// the destination's events or a lookup task end. A client closing its control socket starts the
// end chain: streams shut down, then the pool, then the session.
//
// Over a stream manager that carries traffic (`CarriesTraffic`), STREAM connections, client
// datagrams, stream manager events and inbound messages go to the session's `SessionTraffic`.
//
// Construction is in construct.hpp, name lookups in naming.hpp.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "korvalen-base/log/log.hpp"
#include "korvalen-base/log/rate_limit.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-core/address_book/address_book.hpp"
#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/destination/local/destination_loop.hpp"
#include "korvalen-core/destination/local/local_destination.hpp"
#include "korvalen-core/error/overloaded.hpp"
#include "korvalen-core/primitives/destination.hpp"
#include "korvalen-core/primitives/string.hpp"
#include "korvalen-core/sam/channel/session_command.hpp"
#include "korvalen-core/sam/parser/command.hpp"
#include "korvalen-core/sam/parser/log_limiter.hpp"
#include "korvalen-core/sam/pending/session/pending_session.hpp"
#include "korvalen-core/sam/session/lease_set.hpp"
#include "korvalen-core/sam/session/streams.hpp"
#include "korvalen-core/sam/socket/sam_socket.hpp"
#include "korvalen-core/sam/traffic/session_traffic.hpp"
#include "korvalen-core/sam/protocol/streaming/listener/listener.hpp"
#include "korvalen-core/sam/protocol/streaming/manager/stream_manager.hpp"

namespace korvalen_core::sam::session {

inline constexpr const char* kTarget = "korvalen::sam::session";
// `.b32.i2p` lookups waiting for a lease set, one per destination; past this a new one is
// answered KEY_NOT_FOUND at once.
inline constexpr std::size_t kMaxPendingHostLookups = 256;

// An address-book lookup: the name as received and, when the book knows it and its text is a
// valid destination, that destination in I2P base64.
struct NameLookup {
  std::string name;
  std::optional<std::string> value;
};

template <class R, class Streams = NoStreamManager<R>>
  requires SessionStreams<Streams>
class SamSession {
 public:
  using Output = primitives::Str;
  using Destination = destination::LocalDestination<R>;

  using Traffic = traffic::SessionTraffic<R, Destination, Streams>;

  // `metrics` counts the session's dropped datagrams.
  static SamSession create(pending::session::SamSessionContext<R> context, typename R::MetricsHandle metrics = {});

  SamSession(SamSession&&) noexcept = default;
  SamSession& operator=(SamSession&&) noexcept = default;

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    reply_queued_ = false;
    // 1. The control socket.
    while (socket_) {
      auto next = socket_->poll_next(cx);
      if (next.is_pending()) break;
      auto command = next.take();
      if (!command) {
        KLOG_INFO(kTarget, "session socket closed, destroy session", KV("session_id", session_id_));
        streams_.shutdown();
        socket_.reset();
        break;
      }
      on_socket_command(std::move(*command));
    }
    // 2. The server's commands.
    for (;;) {
      auto next = commands_.poll_recv(cx);
      if (next.is_pending()) break;
      auto command = next.take();
      if (!command) return session_id_;
      on_server_command(std::move(*command));
    }
    // 3. The stream manager.
    for (;;) {
      auto next = streams_.poll_next(cx);
      if (next.is_pending()) break;
      auto event = next.take();
      if (!event) return session_id_;
      on_stream_event(std::move(*event));
    }
    // 4. The destination.
    for (;;) {
      auto next = destination_->poll_next(cx);
      if (next.is_pending()) break;
      auto event = next.take();
      if (!event) return session_id_;
      if (std::holds_alternative<destination::DestinationEvent::TunnelPoolShutDown>(event->value)) {
        KLOG_INFO(kTarget, "tunnel pool shut down, shutting down session", KV("session_id", session_id_));
        return session_id_;
      }
      on_destination_event(std::move(*event));
    }
    // 5. Address-book lookups; an empty set keeps the waker, so a new lookup wakes the task.
    for (;;) {
      auto next = naming_lookups_.poll_next(cx);
      if (next.is_pending()) break;
      auto finished = next.take();
      if (!finished) return session_id_;
      on_name_resolved(std::move(*finished));
    }
    // Replies queued after step 1 go out at the next poll's step 1.
    if (reply_queued_) cx.waker().wake();
    return korvalen_base::task::Pending;
  }

  const primitives::Str& session_id() const noexcept { return session_id_; }
  const Destination& local_destination() const noexcept { return *destination_; }
  std::size_t pending_host_lookups() const noexcept { return pending_host_lookups_.size(); }

 private:
  SamSession(std::unique_ptr<Destination> destination, socket::SamSocket<R> socket, Streams streams,
             primitives::Destination own_destination, parser::Options options,
             channel::SessionCommandReceiver<R> commands, primitives::Str session_id,
             std::shared_ptr<address_book::AddressBook> address_book, crypto::StaticPrivateKey encryption_key,
             crypto::SigningPrivateKey signing_key, parser::SessionKind session_kind, Traffic traffic)
      : destination_(std::move(destination)),
        streams_(std::move(streams)),
        own_destination_(std::move(own_destination)),
        options_(std::move(options)),
        commands_(std::move(commands)),
        session_id_(std::move(session_id)),
        address_book_(std::move(address_book)),
        encryption_key_(std::move(encryption_key)),
        signing_key_(std::move(signing_key)),
        session_kind_(session_kind),
        log_(socket.shared_log_limiter()),
        traffic_(std::move(traffic)) {
    socket_.emplace(std::move(socket));
  }

  using Command = channel::SamSessionCommand<R>;

  void on_socket_command(parser::SamCommand command) {
    if (auto* lookup = command.get<parser::SamCommand::NamingLookup>()) {
      on_naming_lookup(std::move(lookup->name));
      return;
    }
    KORVALEN_SAM_LOG(log_.get(), korvalen_base::log::Level::Warn, kTarget, "ignoring command for active session",
                     KV("command", command.to_string()));
  }

  // STREAM connections and client datagrams go to the traffic layer; without one a STREAM
  // connection closes without a reply and a datagram is dropped.
  void on_server_command(Command command) {
    if constexpr (CarriesTraffic<Streams>) {
      using Kind = protocol::streaming::ListenerKind;
      std::visit(error::Overloaded{
                     [&](typename Command::Connect& c) {
                       traffic_.on_stream_connect(std::move(c.socket), c.destination_id, std::move(c.options),
                                                  *destination_, streams_);
                     },
                     [&](typename Command::Accept& a) {
                       traffic_.on_stream_listen(std::move(a.socket), Kind::ephemeral(), false, a.options,
                                                 *destination_, streams_);
                     },
                     [&](typename Command::Forward& f) {
                       traffic_.on_stream_listen(std::move(f.socket), Kind::persistent(f.port), true, f.options,
                                                 *destination_, streams_);
                     },
                     [&](typename Command::SendDatagram& d) {
                       traffic_.on_send_datagram(std::move(d.destination), std::move(d.datagram), *destination_);
                     },
                 },
                 command.value);
    } else {
      std::visit(error::Overloaded{
                     [&](typename Command::SendDatagram&) {},
                     [&](auto& stream) {
                       KORVALEN_SAM_LOG(log_.get(), korvalen_base::log::Level::Debug, kTarget,
                                        "streams not available, closing connection", KV("session_id", session_id_));
                       auto closed = std::move(stream.socket);
                     },
                 },
                 command.value);
    }
  }

  void on_stream_event(StreamManagerEvent event) {
    using E = StreamManagerEvent;
    std::visit(error::Overloaded{
                   [&](E::StreamOpened& opened) {
                     if (opened.outbound) traffic_.on_outbound_stream_settled(opened.destination_id, opened.stream_id);
                   },
                   [&](E::StreamClosed& closed) {
                     KLOG_DEBUG(kTarget, "stream closed", KV("session_id", session_id_),
                                KV("destination_id", closed.destination_id));
                   },
                   [&](E::StreamRejected& rejected) {
                     traffic_.on_outbound_stream_rejected(
                         rejected.destination_id, rejected.stream_id,
                         protocol::streaming::manager::kSynResendInterval * protocol::streaming::manager::kMaxSynSends,
                         *destination_);
                   },
                   [&](E::SendPacket& send) {
                     traffic_.send_packet(send.route, send.packet, send.src_port, send.dst_port, *destination_);
                   },
                   [&](E::ShutDown&) {
                     KLOG_INFO(kTarget, "stream manager shut down, shutting down tunnel pool",
                               KV("session_id", session_id_));
                     destination_->shutdown_pool();
                   },
               },
               event.value);
  }

  void on_destination_event(destination::DestinationEvent event) {
    using E = destination::DestinationEvent;
    std::visit(error::Overloaded{
                   [&](E::Messages& messages) {
                     if constexpr (CarriesTraffic<Streams>) traffic_.on_messages(messages.messages, streams_);
                   },
                   [&](E::LeaseSetFound& found) {
                     // What waits for the lease set goes first, then the name lookup's answer.
                     if constexpr (CarriesTraffic<Streams>) {
                       traffic_.on_lease_set_found(found.destination_id, *destination_, streams_);
                       answer_host_lookup(found.destination_id, nullptr);
                       return;
                     }
                     KLOG_TRACE(kTarget, "lease set found", KV("session_id", session_id_),
                                KV("destination_id", found.destination_id));
                     KLOG_DEBUG(kTarget, "lease set query succeeded but no stream is interested in the lease set",
                                KV("session_id", session_id_), KV("destination_id", found.destination_id));
                     answer_host_lookup(found.destination_id, nullptr);
                   },
                   [&](E::LeaseSetNotFound& missing) {
                     if constexpr (CarriesTraffic<Streams>) {
                       traffic_.on_lease_set_not_found(missing.destination_id, missing.error, streams_);
                       answer_host_lookup(missing.destination_id, &missing.error);
                       return;
                     }
                     KLOG_TRACE(kTarget, "lease set not found", KV("session_id", session_id_),
                                KV("destination_id", missing.destination_id), KV("error", missing.error));
                     KLOG_DEBUG(kTarget, "lease set query failure but no stream is interested in the lease set",
                                KV("session_id", session_id_), KV("destination_id", missing.destination_id),
                                KV("error", missing.error));
                     answer_host_lookup(missing.destination_id, &missing.error);
                   },
                   [&](E::TunnelPoolShutDown&) {},
                   [&](E::CreateLeaseSet& create) {
                     traffic_.on_create_lease_set(std::move(create.leases), *destination_);
                   },
                   [&](E::SessionTerminated& ended) { traffic_.on_session_terminated(ended.destination_id, streams_); },
               },
               event.value);
  }

  // A reply outside step 1 wakes the task so that step 1 writes it; without a socket it is lost.
  void reply(std::string line) {
    if (!socket_) return;
    socket_->send_message(line);
    reply_queued_ = true;
  }

  void on_naming_lookup(std::string name);
  void on_name_resolved(NameLookup lookup);
  // `error` is null when the lease set was found.
  void answer_host_lookup(const primitives::DestinationId& id, const error::QueryError* error);
  std::string own_destination_text() const;

  std::unique_ptr<Destination> destination_;
  std::optional<socket::SamSocket<R>> socket_;
  Streams streams_;
  primitives::Destination own_destination_;
  typename R::template JoinSet<NameLookup> naming_lookups_;
  parser::Options options_;
  std::map<primitives::DestinationId, std::string> pending_host_lookups_;
  channel::SessionCommandReceiver<R> commands_;
  primitives::Str session_id_;
  std::shared_ptr<address_book::AddressBook> address_book_;
  crypto::StaticPrivateKey encryption_key_;
  crypto::SigningPrivateKey signing_key_;
  parser::SessionKind session_kind_;
  // The client's lines, limited with those of every other connection of the server.
  std::shared_ptr<parser::SamLogLimiter> log_;
  bool reply_queued_ = false;
  Traffic traffic_;
};

}  // namespace korvalen_core::sam::session

#include "korvalen-core/sam/session/construct.hpp"
#include "korvalen-core/sam/session/naming.hpp"
