#pragma once
// `SessionTraffic`: a SAM session's application traffic, as its event loop hands it over. STREAM
// CONNECTs and client datagrams go out at once when the remote's lease set is cached, or wait
// for the lookup the destination starts (`PendingOutboundTable`); lookup results release or
// refuse what waits; the stream manager's packets leave as I2CP payloads of protocol 6 with the
// ports it gave; received messages go to the streaming and datagram layers; a remote whose
// ratchet session ended loses only its own streams; every new set of leases becomes a newly
// signed lease set.
//
// Generic over the destination and the stream manager the session owns, which are passed to
// each call: the session polls both itself, in its own order. The stream manager's ShutDown and
// the destination's TunnelPoolShutDown end the session's chain and stay the session's.
//
// The lines a client or a remote can cause go through the session's own limits; every datagram
// dropped on its way is counted in `sam_dropped_datagram_count`.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvalen-base/log/limited.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-core/destination/local/events.hpp"
#include "korvalen-core/error/plain_errors.hpp"
#include "korvalen-core/i2cp/payload/payload.hpp"
#include "korvalen-core/primitives/destination.hpp"
#include "korvalen-core/sam/inbound/inbound.hpp"
#include "korvalen-core/sam/lease_set/lease_set_signer.hpp"
#include "korvalen-core/sam/outbound/pending_outbound.hpp"
#include "korvalen-core/sam/outbound/reject.hpp"
#include "korvalen-core/sam/parser/command.hpp"
#include "korvalen-core/sam/protocol/datagram/datagram_manager.hpp"
#include "korvalen-core/sam/protocol/datagram/metrics.hpp"
#include "korvalen-core/sam/socket/sam_socket.hpp"

namespace korvalen_core::sam::traffic {

inline constexpr const char* kTarget = "korvalen::sam::session";

// What the session hands over: `Destination` is the session's `LocalDestination<R>` (or a
// stand-in with `query_lease_set`, `send_message`, `publish_lease_set`, `on_remote_unanswered`
// and `routing_path_manager().handle`), `Streams` its `StreamManager<R>` (with `create_stream`,
// `reject_outbound_stream`, `remove_session` and the packet handler `on_packet`).
template <class R, class Destination, class Streams>
class SessionTraffic {
 public:
  using Socket = socket::SamSocket<R>;
  using Table = outbound::PendingOutboundTable<Socket>;
  using Bytes = std::vector<std::uint8_t>;

  SessionTraffic(std::string session_id, parser::SessionKind session_kind, primitives::Destination own_destination,
                 protocol::datagram::DatagramManager datagram_manager, lease_set::LeaseSetSigner lease_set_signer)
      : session_id_(std::move(session_id)),
        session_kind_(session_kind),
        own_destination_(std::move(own_destination)),
        datagram_manager_(std::move(datagram_manager)),
        lease_set_signer_(std::move(lease_set_signer)) {}

  // ---- stream and datagram commands --------------------------------------------------------

  void on_stream_connect(Socket socket, const primitives::DestinationId& remote, parser::Options options,
                         Destination& destination, Streams& streams) {
    auto scope = client_lines_.scope();
    if (session_kind_ != parser::SessionKind::Stream) {
      KLOG_WARN_LIMITED(kTarget, "session style doesn't support streams", KV("session_id", session_id_),
                        KV("stream_kind", "Connect"));
      return;  // the connection closes without a reply
    }
    if (remote == own_destination_.id()) {
      KLOG_WARN_LIMITED(kTarget, "tried to open connection to self");
      R::spawn(outbound::reject_stream<R>(std::move(socket)));
      return;
    }
    KLOG_INFO_LIMITED(kTarget, "connect to destination", KV("session_id", session_id_), KV("destination_id", remote));
    const auto status = destination.query_lease_set(remote);
    if (status == destination::LeaseSetStatus::Found) {
      KLOG_TRACE(kTarget, "lease set found, create outbound stream", KV("session_id", session_id_),
                 KV("destination_id", remote));
      open_outbound_stream(remote, std::move(socket), options, destination, streams);
      return;
    }
    KLOG_TRACE(kTarget, "lease set query started or pending, mark outbound stream as pending",
               KV("session_id", session_id_), KV("destination_id", remote), KV("status", destination::debug(status)));
    pending_.park_stream(remote, std::move(socket), std::move(options));
  }

  // STREAM ACCEPT (`persistent` false) or STREAM FORWARD: `kind` is the stream manager's listener
  // kind for it, made by the caller.
  template <class ListenerKind>
  void on_stream_listen(Socket socket, ListenerKind kind, bool persistent, const parser::Options& options,
                        Destination& destination, Streams& streams) {
    if (session_kind_ != parser::SessionKind::Stream) {
      auto scope = client_lines_.scope();
      KLOG_WARN_LIMITED(kTarget, "session style doesn't support streams", KV("session_id", session_id_),
                        KV("stream_kind", persistent ? "Forward" : "Accept"));
      return;  // the connection closes without a reply
    }
    const auto silent_option = options.find("SILENT");
    const bool silent = silent_option != options.end() && silent_option->second == "true";
    auto registered = streams.register_listener(std::move(kind), silent, std::move(socket),
                                                destination.routing_path_manager().request_sender());
    if (!registered.ok()) {
      auto scope = client_lines_.scope();
      if (persistent) {
        KLOG_WARN_LIMITED(kTarget, "failed to register persistent listener", KV("error", registered.error()),
                          KV("session_id", session_id_));
      } else {
        KLOG_WARN_LIMITED(kTarget, "failed to register ephemeral listener", KV("error", registered.error()),
                          KV("session_id", session_id_));
      }
      return;
    }
    // Ready now: pair it with an inbound stream already waiting. Otherwise its status reply is
    // still being written, and the stream manager learns of the socket later.
    if (registered.value()) streams.on_listener_ready();
  }

  void on_send_datagram(primitives::Destination remote, Bytes payload, Destination& destination) {
    auto scope = client_lines_.scope();
    if (session_kind_ == parser::SessionKind::Stream) {
      KLOG_WARN_LIMITED(kTarget, "session style doesn't support datagrams", KV("session_id", session_id_),
                        KV("stream_kind", "SendDatagram"));
      count_dropped();
      return;
    }
    const auto remote_id = remote.id();
    KLOG_INFO_LIMITED(kTarget, "send datagram", KV("session_id", session_id_), KV("destination_id", remote_id),
                      KV("style", parser::debug(session_kind_)));
    switch (destination.query_lease_set(remote_id)) {
      case destination::LeaseSetStatus::Found:
        send_datagram(remote_id, payload, destination);
        return;
      case destination::LeaseSetStatus::NotFound:
        KLOG_TRACE(kTarget, "lease set query started, mark outbound datagram as pending", KV("session_id", session_id_),
                   KV("destination_id", remote_id));
        break;
      case destination::LeaseSetStatus::Pending:
        KLOG_WARN_LIMITED(kTarget, "received datagram while session was pending", KV("session_id", session_id_),
                          KV("destination_id", remote_id));
        break;
    }
    if (!pending_.park_datagram(remote, std::move(payload))) count_dropped();
  }

  // ---- lookup results ----------------------------------------------------------------------

  void on_lease_set_found(const primitives::DestinationId& remote, Destination& destination, Streams& streams) {
    KLOG_TRACE(kTarget, "lease set found", KV("session_id", session_id_), KV("destination_id", remote));
    auto entry = pending_.take(remote);
    if (!entry) {
      KLOG_DEBUG(kTarget, "lease set query succeeded but no stream is interested in the lease set",
                 KV("session_id", session_id_), KV("destination_id", remote));
      return;
    }
    open_pending_streams(std::move(entry->streams), remote, destination, streams);
    if (entry->datagrams) send_pending_datagrams(std::move(entry->datagrams->payloads), remote, destination);
  }

  void on_lease_set_not_found(const primitives::DestinationId& remote, error::QueryError query_error, Streams& streams) {
    KLOG_TRACE(kTarget, "lease set not found", KV("session_id", session_id_), KV("destination_id", remote),
               KV("error", query_error));
    auto entry = pending_.take(remote);
    if (!entry) {
      KLOG_DEBUG(kTarget, "lease set query failure but no stream is interested in the lease set",
                 KV("session_id", session_id_), KV("destination_id", remote), KV("error", query_error));
      return;
    }
    if (entry->datagrams) {
      KLOG_DEBUG(kTarget, "discarding pending datagrams, lease set not found", KV("destination_id", remote),
                 KV("num_datagrams", entry->datagrams->payloads.size()));
      count_dropped(entry->datagrams->payloads.size());
    }
    auto sockets = fail_pending_streams(std::move(entry->streams), remote, query_error, streams);
    if (!sockets.empty()) R::spawn(outbound::reject_streams<R>(std::move(sockets)));
  }

  // ---- stream manager events ---------------------------------------------------------------

  // An outbound stream opened (its SYN was answered) or was refused after its tries: only its
  // own entry leaves what waits for the remote.
  void on_outbound_stream_settled(const primitives::DestinationId& remote, std::uint32_t stream_id) {
    pending_.settle_stream(remote, stream_id);
  }

  // An outbound stream's SYN went unanswered through all its tries, `silence` in all: the
  // remote may have come back with new tunnels, so the next CONNECT looks its lease set up
  // again rather than trying the cached one until it expires.
  void on_outbound_stream_rejected(const primitives::DestinationId& remote, std::uint32_t stream_id,
                                   korvalen_base::task::Duration silence, Destination& destination) {
    on_outbound_stream_settled(remote, stream_id);
    destination.on_remote_unanswered(remote, silence);
  }

  void on_stream_closed(const primitives::DestinationId& remote) {
    KLOG_DEBUG(kTarget, "stream closed", KV("session_id", session_id_), KV("destination_id", remote));
  }

  void send_packet(const destination::MessageTarget& route, const Bytes& packet, std::uint16_t src_port,
                   std::uint16_t dst_port, Destination& destination) {
    auto payload =
        i2cp::payload::I2cpPayloadBuilder{packet, src_port, dst_port, korvalen_core::protocol::Protocol::Streaming}
            .template build<R>();
    if (!payload) {
      KLOG_WARN(kTarget, "failed to create i2cp payload", KV("session_id", session_id_));
      return;
    }
    if (auto sent = destination.send_message(route, std::move(*payload)); !sent.ok()) {
      auto scope = remote_lines_.scope();
      KLOG_WARN_LIMITED(kTarget, "failed to encrypt message", KV("session_id", session_id_), KV("error", sent.error()));
    }
  }

  // ---- destination events ------------------------------------------------------------------

  void on_messages(std::vector<Bytes>& messages, Streams& streams) {
    inbound::on_inbound_message<R>(
        messages, datagram_manager_, session_id_,
        [&streams](i2cp::payload::I2cpPayload&& payload) {
          return streams.on_packet(payload.payload, payload.src_port, payload.dst_port);
        },
        remote_lines_);
  }

  void on_session_terminated(const primitives::DestinationId& remote, Streams& streams) {
    {
      auto scope = remote_lines_.scope();
      KLOG_INFO_LIMITED(kTarget, "session termianted with remote", KV("session_id", session_id_),
                        KV("destination_id", remote));
    }
    streams.remove_session(remote);
  }

  void on_create_lease_set(std::vector<primitives::Lease> leases, Destination& destination) {
    KLOG_TRACE(kTarget, "create new lease set", KV("session_id", session_id_), KV("num_leases", leases.size()));
    destination.publish_lease_set(lease_set_signer_.sign(std::move(leases), now_seconds()));
  }

  // ---- opening streams ---------------------------------------------------------------------

  void open_outbound_stream(const primitives::DestinationId& remote, Socket socket, const parser::Options& options,
                            Destination& destination, Streams& streams) {
    auto handle = destination.routing_path_manager().handle(remote);
    auto created = streams.create_stream(remote, std::move(handle), std::move(socket), options);
    KLOG_TRACE(kTarget, "create pending outbound stream", KV("destination_id", remote),
               KV("stream_id", created.stream_id), KV("src_port", created.src_port), KV("dst_port", created.dst_port));
    pending_.add_awaiting_session(remote, created.stream_id);
    auto payload = i2cp::payload::I2cpPayloadBuilder{created.packet, created.src_port, created.dst_port,
                                                     korvalen_core::protocol::Protocol::Streaming}
                       .template build<R>();
    if (!payload) {
      KLOG_ERROR(kTarget, "failed to create i2cp payload", KV("session_id", session_id_));
      return;
    }
    if (auto sent = destination.send_message(created.route, std::move(*payload)); !sent.ok()) {
      auto scope = client_lines_.scope();
      KLOG_LIMITED(korvalen_base::log::Level::Error, kTarget, "failed to send message to remote peer",
                   KV("session_id", session_id_), KV("error", sent.error()));
    }
  }

  // The signer of every lease set of the session, the first included.
  lease_set::LeaseSetSigner& lease_set_signer() noexcept { return lease_set_signer_; }
  protocol::datagram::DatagramManager& datagram_manager() noexcept { return datagram_manager_; }
  const Table& pending() const noexcept { return pending_; }
  const std::string& session_id() const noexcept { return session_id_; }

 private:
  using PendingStream = outbound::PendingOutboundStream<Socket>;

  void open_pending_streams(std::vector<PendingStream> waiting, const primitives::DestinationId& remote,
                            Destination& destination, Streams& streams) {
    for (auto& stream : waiting) {
      // A stream whose SYN went out already is the stream manager's, which ends it on its own.
      if (auto* connect = std::get_if<typename PendingStream::AwaitingLeaseSet>(&stream.value)) {
        open_outbound_stream(remote, std::move(connect->socket), connect->options, destination, streams);
      }
    }
  }

  // The clients still waiting, to refuse; a stream whose SYN went out is dropped alone, and its
  // client refused by the stream manager, so that established streams to the remote go on.
  std::vector<Socket> fail_pending_streams(std::vector<PendingStream> waiting, const primitives::DestinationId& remote,
                                           error::QueryError query_error, Streams& streams) {
    for (const auto& stream : waiting) {
      if (const auto* syn = std::get_if<typename PendingStream::AwaitingSession>(&stream.value)) {
        KLOG_WARN(kTarget, "stream awaiting session but remote lease set not found", KV("session_id", session_id_),
                  KV("destination_id", remote), KV("stream_id", syn->stream_id));
      } else {
        KLOG_WARN(kTarget, "unable to open stream, lease set not found", KV("session_id", session_id_),
                  KV("destination_id", remote), KV("error", query_error));
      }
    }
    auto failed = outbound::split_failed(std::move(waiting));
    for (const auto id : failed.stream_ids) streams.reject_outbound_stream(id);
    return std::move(failed.sockets);
  }

  void send_pending_datagrams(std::vector<Bytes> payloads, const primitives::DestinationId& remote,
                              Destination& destination) {
    for (const auto& payload : payloads) send_datagram(remote, payload, destination);
  }

  // One datagram body, with ports 0 and 0, to the remote by its id alone.
  void send_datagram(const primitives::DestinationId& remote, const Bytes& payload, Destination& destination) {
    const auto protocol = session_kind_ == parser::SessionKind::Datagram ? korvalen_core::protocol::Protocol::Datagram
                                                                         : korvalen_core::protocol::Protocol::Anonymous;
    const Bytes body = datagram_manager_.make_datagram(payload);
    auto built = i2cp::payload::I2cpPayloadBuilder{body, 0, 0, protocol}.template build<R>();
    if (!built) {
      count_dropped();
      return;
    }
    if (auto sent = destination.send_message(destination::MessageTarget::destination(remote), std::move(*built));
        !sent.ok()) {
      auto scope = client_lines_.scope();
      KLOG_WARN_LIMITED(kTarget, "failed to send repliable datagram", KV("session_id", session_id_),
                        KV("destination_id", remote), KV("error", sent.error()));
      count_dropped();
    }
  }

  void count_dropped(std::uint64_t count = 1) {
    protocol::datagram::metrics::count_dropped(datagram_manager_.metrics(), count);
  }

  static std::uint32_t now_seconds() {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(R::time_since_epoch()).count());
  }

  std::string session_id_;
  parser::SessionKind session_kind_;
  primitives::Destination own_destination_;
  protocol::datagram::DatagramManager datagram_manager_;
  lease_set::LeaseSetSigner lease_set_signer_;
  Table pending_;
  // The lines the session's client and its remotes can cause, each within its own limits.
  inbound::InboundLines<R> client_lines_;
  inbound::InboundLines<R> remote_lines_;
};

}  // namespace korvalen_core::sam::traffic
