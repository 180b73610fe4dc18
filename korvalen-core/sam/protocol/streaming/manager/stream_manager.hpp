#pragma once
// StreamManager: the streaming endpoint of one session's destination. It opens outbound streams
// with a signed SYN (resent twice, 10 s apart, each time on a new routing path), checks every
// inbound SYN (signature, then that it names our destination), holds inbound streams until an
// ACCEPT or FORWARD socket takes them, runs every established stream as a task of its own and
// hands every packet to its owner. It is no task: the session calls it and polls `poll_next`
// from its own task, and sends what `SendPacket` hands it.
//
// What remotes can make it hold is bounded: 64 pending inbound streams (6 payloads each) and 512
// inbound streams in all; a valid SYN beyond either gets no state and no answer (counted in
// `streaming_refused_syn_count`). Every stream's id leaves the per-remote index when the stream
// ends, and `remove_session` touches only that remote's entries. Lines remotes cause at INFO and
// WARN go through the manager's own limits, with a `suppressed` count.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "korvalen-base/log/limited.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/channel.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/poll.hpp"
#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/destination/local/events.hpp"
#include "korvalen-core/destination/routing_path/handle.hpp"
#include "korvalen-core/error/result.hpp"
#include "korvalen-core/error/streaming_error.hpp"
#include "korvalen-core/primitives/destination.hpp"
#include "korvalen-core/primitives/destination_id.hpp"
#include "korvalen-core/sam/protocol/streaming/listener/listener.hpp"
#include "korvalen-core/sam/protocol/streaming/manager/events.hpp"
#include "korvalen-core/sam/protocol/streaming/manager/line_writer.hpp"
#include "korvalen-core/sam/protocol/streaming/manager/options.hpp"
#include "korvalen-core/sam/protocol/streaming/manager/stream_tasks.hpp"
#include "korvalen-core/sam/protocol/streaming/packet/builder.hpp"
#include "korvalen-core/sam/protocol/streaming/packet/packet.hpp"
#include "korvalen-core/sam/protocol/streaming/stream/pending.hpp"
#include "korvalen-core/sam/protocol/streaming/stream/types.hpp"
#include "korvalen-core/sam/socket/sam_socket.hpp"
#include "korvalen-core/util/socket.hpp"

namespace korvalen_core::sam::protocol::streaming {

namespace manager {
using namespace std::chrono_literals;
inline constexpr auto kSynResendInterval = 10s;
inline constexpr std::uint32_t kMaxSynSends = 3;
inline constexpr auto kMaintenanceInterval = 30s;
inline constexpr auto kPendingLifetime = 30s;
inline constexpr auto kShutdownLimit = 60s;
// Inbound streams waiting for a socket, and inbound streams in all, that one manager holds.
inline constexpr std::size_t kMaxPendingStreams = 64;
inline constexpr std::size_t kMaxInboundStreams = 512;
// What a received payload of this protocol may inflate to.
inline constexpr std::size_t kMaxInboundPayloadLen = 64 * 1024;
inline constexpr std::string_view kCantReachPeer = "STREAM STATUS RESULT=CANT_REACH_PEER\n";
// The number of NACK words that carry the replay protection.
inline constexpr std::size_t kReplayProtectionWords = 8;
}  // namespace manager

template <class R>
class StreamManager {
 public:
  using Socket = socket::SamSocket<R>;
  using Handle = destination::routing_path::RoutingPathHandle<R>;
  using PacketResult = korvalen_core::Result<void, error::StreamingError>;
  using Event = StreamManagerEvent;

  // What the caller of `create_stream` sends at once.
  struct CreatedStream {
    destination::MessageTarget route;
    std::vector<std::uint8_t> packet;
    std::uint32_t stream_id = 0;  // ours
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
  };

  StreamManager(primitives::Destination local, crypto::SigningPrivateKey signing_key,
                typename R::MetricsHandle metrics = {})
      : local_id_(local.id()),
        local_(std::move(local)),
        signing_key_(std::move(signing_key)),
        metrics_(std::move(metrics)),
        listener_(local_id_),
        maintenance_timer_(R::timer(manager::kMaintenanceInterval)),
        created_(R::now()) {
    auto [tx, rx] = korvalen_base::task::channel<OutboundPacket>(kOutboundQueueCapacity);
    packet_tx_ = std::move(tx);
    packet_rx_ = std::move(rx);
  }

  StreamManager(StreamManager&&) noexcept = default;

  // Opens a stream to `remote` for the client of STREAM CONNECT: its signed SYN, to send now.
  CreatedStream create_stream(const primitives::DestinationId& remote, Handle routing, Socket socket,
                              const parser::Options& options) {
    const auto opts = connect_options(options);
    const auto id = draw_local_stream_id(&R::random_u64, [&](std::uint32_t drawn) {
      return active_streams_.contains(drawn) || outbound_syns_.contains(drawn);
    });
    auto syn = PacketBuilder()
                   .with_send_stream_id(0)
                   .with_recv_stream_id(id)
                   .with_replay_protection(remote)
                   .with_synchronize()
                   .with_from_included(local_)
                   .with_signature()
                   .build_and_sign(signing_key_);
    KLOG_DEBUG(kStreamingLogTarget, "open stream", KV("local", local_id_), KV("remote", remote), KV("recv_stream_id", id));
    auto path = routing.routing_path();
    auto route = path ? destination::MessageTarget::routing_path(std::move(*path)) : destination::MessageTarget::destination(remote);
    outbound_syns_.emplace(id, OutboundSyn{std::move(socket), syn, remote, std::move(routing), 1, opts.src_port,
                                           opts.dst_port, opts.silent, R::now()});
    destination_streams_[remote].insert(id);
    syn_timers_.push(SynTimer{R::timer(manager::kSynResendInterval), id});
    return CreatedStream{std::move(route), std::move(syn), id, opts.src_port, opts.dst_port};
  }

  // A socket of STREAM ACCEPT (`Ephemeral`) or STREAM FORWARD (`Persistent`); see
  // `StreamListener::register_listener`. On true the caller runs `on_listener_ready`.
  korvalen_core::Result<bool, error::StreamingError> register_listener(ListenerKind kind, bool silent, Socket socket,
                                                                       RoutingRequestSender routing) {
    return listener_.register_listener(std::move(kind), silent, std::move(socket), std::move(routing));
  }

  // One streaming packet from a remote, with the ports of the payload that carried it.
  PacketResult on_packet(std::span<const std::uint8_t> bytes, std::uint16_t src_port, std::uint16_t dst_port);

  // Pairs ready listener sockets with pending inbound streams.
  void on_listener_ready() {
    KLOG_DEBUG(kStreamingLogTarget, "listener ready", KV("local", local_id_), KV("num_pending", pending_streams_.size()));
    while (!pending_streams_.empty()) {
      auto ready = listener_.pop_socket();
      if (!ready) return;
      auto node = pending_streams_.extract(pending_streams_.begin());
      PendingStream<R> pending = std::move(node.mapped());
      forget(pending.destination_id, pending.remote_stream_id);
      StreamKind kind{StreamKind::InboundPending{
          std::vector<std::vector<std::uint8_t>>(std::make_move_iterator(pending.payloads.begin()),
                                                 std::make_move_iterator(pending.payloads.end())),
          pending.local_stream_id, pending.seq_nro}};
      activate_inbound(std::move(*ready), pending.remote_stream_id, pending.destination_id, pending.destination,
                       std::move(kind));
    }
  }

  // Forgets every stream of `remote`: established ones end, pending ones go, and a client whose
  // SYN is still unanswered reads CANT_REACH_PEER.
  void remove_session(const primitives::DestinationId& remote) {
    auto it = destination_streams_.find(remote);
    if (it == destination_streams_.end()) return;
    const std::set<std::uint32_t> ids = std::move(it->second);
    destination_streams_.erase(it);
    KLOG_DEBUG(kStreamingLogTarget, "remove session", KV("local", local_id_), KV("remote", remote),
               KV("num_streams", ids.size()));
    for (const auto id : ids) {
      if (auto a = active_streams_.find(id); a != active_streams_.end() && a->second.remote == remote) {
        if (a->second.inbound) --num_inbound_;
        active_streams_.erase(a);
      }
      if (auto p = pending_streams_.find(id); p != pending_streams_.end() && p->second.destination_id == remote) {
        pending_streams_.erase(p);
      }
      if (auto o = outbound_syns_.find(id); o != outbound_syns_.end() && o->second.destination_id == remote) {
        R::spawn(WriteLineAndClose<R>(std::move(o->second.socket), manager::kCantReachPeer));
        outbound_syns_.erase(o);
      }
    }
  }

  // Drops one outbound stream whose SYN is still unanswered (its remote's lease set could not be
  // found): its client reads CANT_REACH_PEER, and every other stream to the remote goes on.
  void reject_outbound_stream(std::uint32_t stream_id) {
    auto it = outbound_syns_.find(stream_id);
    if (it == outbound_syns_.end()) return;
    KLOG_DEBUG(kStreamingLogTarget, "reject outbound stream", KV("local", local_id_),
               KV("remote", it->second.destination_id), KV("stream_id", stream_id));
    R::spawn(WriteLineAndClose<R>(std::move(it->second.socket), manager::kCantReachPeer));
    forget(it->second.destination_id, stream_id);
    outbound_syns_.erase(it);
  }

  // Closes every stream; `ShutDown` follows once the last has ended, or after 60 s.
  void shutdown() {
    KLOG_INFO(kStreamingLogTarget, "shut down stream manager", KV("local", local_id_));
    for (auto& [id, entry] : active_streams_) {
      if (auto refused = entry.commands.try_send(ActiveStreamCommand{ActiveStreamCommand::ShutDown{}})) {
        KLOG_ERROR(kStreamingLogTarget, "failed to send shutdown signal to active stream", KV("local", local_id_),
                   KV("error", refused->is_full() ? "channel full" : "channel closed"));
      }
    }
    shutdown_timer_.emplace(R::timer(manager::kShutdownLimit));
    state_ = State::ShuttingDown;
  }

  // The next event; nothing once the manager can go on no longer (the session then ends).
  korvalen_base::task::Poll<std::optional<Event>> poll_next(korvalen_base::task::Context& cx);

  // Drops the given pending streams (those that waited too long).
  void prune_pending_streams(const std::vector<std::uint32_t>& ids) {
    for (const auto id : ids) {
      auto it = pending_streams_.find(id);
      if (it == pending_streams_.end()) continue;
      KLOG_DEBUG("korvalen_core::sam::protocol::streaming", "pruning stale pending stream", KV("local", local_id_),
                 KV("stream_id", id));
      forget(it->second.destination_id, id);
      pending_streams_.erase(it);
      ++counters_.pruned;
    }
  }

  const primitives::DestinationId& local_id() const noexcept { return local_id_; }
  const StreamManagerCounters& counters() const noexcept { return counters_; }
  std::size_t num_active() const noexcept { return active_streams_.size(); }
  std::size_t num_inbound() const noexcept { return num_inbound_; }
  std::size_t num_pending() const noexcept { return pending_streams_.size(); }
  std::size_t num_outbound_syns() const noexcept { return outbound_syns_.size(); }
  std::size_t num_indexed() const noexcept {
    std::size_t n = 0;
    for (const auto& [remote, ids] : destination_streams_) n += ids.size();
    return n;
  }
  std::size_t num_indexed_remotes() const noexcept { return destination_streams_.size(); }
  std::size_t num_stream_tasks() const { return stream_tasks_.len(); }
  bool is_shut_down() const noexcept { return state_ == State::ShutDown; }
  const StreamListener<R>& listener() const noexcept { return listener_; }
  // The payloads a pending stream holds, for tests.
  const PendingStream<R>* pending(std::uint32_t remote_stream_id) const {
    auto it = pending_streams_.find(remote_stream_id);
    return it == pending_streams_.end() ? nullptr : &it->second;
  }

 private:
  enum class State { Active, ShuttingDown, ShutDown };

  struct ActiveEntry {
    primitives::DestinationId remote;
    korvalen_base::task::Sender<ActiveStreamCommand> commands;
    std::uint64_t generation = 0;
    bool inbound = false;
  };

  struct OutboundSyn {
    Socket socket;
    std::vector<std::uint8_t> syn;
    primitives::DestinationId destination_id;
    Handle routing;
    std::uint32_t num_sent = 1;  // tries so far, a timer without a path counting as one
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
    bool silent = false;
    typename R::Instant created;
  };

  // Yields its stream id 10 s after it was armed.
  struct SynTimer {
    using Output = std::uint32_t;
    typename R::Timer timer;
    std::uint32_t id = 0;
    korvalen_base::task::Poll<std::uint32_t> poll(korvalen_base::task::Context& cx) {
      if (timer.poll(cx).is_pending()) return korvalen_base::task::Pending;
      return id;
    }
  };

  std::vector<std::uint8_t> text_bytes(std::string_view text) const {
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }

  StreamContext context_for(const primitives::DestinationId& remote, std::uint32_t stream_id,
                            korvalen_base::task::Receiver<ActiveStreamCommand> commands) const {
    return StreamContext{local_, std::move(commands), packet_tx_, local_id_, remote, signing_key_, stream_id};
  }

  // Files a new established stream; its command receiver, for the stream.
  std::pair<StreamKey, korvalen_base::task::Receiver<ActiveStreamCommand>> file_stream(
      std::uint32_t stream_id, const primitives::DestinationId& remote, bool inbound, bool outbound_flag,
      std::uint32_t event_stream_id) {
    auto [tx, rx] = korvalen_base::task::channel<ActiveStreamCommand>(kStreamCommandCapacity);
    const StreamKey key{stream_id, ++generation_};
    if (auto old = active_streams_.find(stream_id); old != active_streams_.end()) {
      if (old->second.inbound) --num_inbound_;
      forget(old->second.remote, stream_id);
      active_streams_.erase(old);
    }
    active_streams_.emplace(stream_id, ActiveEntry{remote, std::move(tx), key.generation, inbound});
    if (inbound) ++num_inbound_;
    destination_streams_[remote].insert(stream_id);
    events_.push_back(Event{Event::StreamOpened{remote, outbound_flag, event_stream_id}});
    return {key, std::move(rx)};
  }

  void activate_outbound(OutboundSyn syn, std::uint32_t stream_id, std::uint32_t local_stream_id,
                         std::span<const std::uint8_t> payload) {
    auto [key, commands] = file_stream(stream_id, syn.destination_id, false, true, local_stream_id);
    std::optional<std::vector<std::uint8_t>> preamble;
    if (!syn.silent) preamble = text_bytes(kStatusOk);
    StreamKind kind{StreamKind::Outbound{std::vector<std::uint8_t>(payload.begin(), payload.end()), local_stream_id,
                                         syn.src_port, syn.dst_port}};
    ActiveStream<R> stream(std::move(syn.socket).into_stream(), std::move(preamble),
                           context_for(syn.destination_id, stream_id, std::move(commands)), std::move(kind),
                           std::move(syn.routing));
    stream_tasks_.push(StreamTask<R>::outbound(key, std::move(stream)));
  }

  void activate_inbound(ReadySocket<R> ready, std::uint32_t stream_id, const primitives::DestinationId& remote,
                        const primitives::Destination& destination, StreamKind kind) {
    auto [key, commands] = file_stream(stream_id, remote, true, false, stream_id);
    std::optional<std::vector<std::uint8_t>> preamble;
    if (!ready.silent()) {
      auto text = crypto::base64_encode(destination.serialized_bytes());
      text += '\n';
      preamble = text_bytes(text);
    }
    auto context = context_for(remote, stream_id, std::move(commands));
    if (auto* accept = std::get_if<typename ReadySocket<R>::Ephemeral>(&ready.value)) {
      stream_tasks_.push(StreamTask<R>::inbound(key, std::move(accept->stream), 0, std::move(preamble), std::move(context),
                                                std::move(kind), std::move(accept->routing)));
    } else {
      auto& forward = std::get<typename ReadySocket<R>::Persistent>(ready.value);
      stream_tasks_.push(StreamTask<R>::inbound(key, std::nullopt, forward.port, std::move(preamble), std::move(context),
                                                std::move(kind), std::move(forward.routing)));
    }
  }

  // Takes `id` out of the remote's index.
  void forget(const primitives::DestinationId& remote, std::uint32_t id) {
    auto it = destination_streams_.find(remote);
    if (it == destination_streams_.end()) return;
    it->second.erase(id);
    if (it->second.empty()) destination_streams_.erase(it);
  }

  // A reply of the manager's own; dropped when the queue is full.
  void queue_reply(const primitives::DestinationId& remote, std::vector<std::uint8_t> packet, std::uint16_t src_port,
                   std::uint16_t dst_port) {
    if (packet_tx_.try_send(OutboundPacket{destination::MessageTarget::destination(remote), std::move(packet), src_port,
                                           dst_port})) {
      ++counters_.dropped_replies;
    }
  }

  std::optional<std::optional<Event>> poll_stream_tasks(korvalen_base::task::Context& cx);
  std::optional<std::optional<Event>> poll_syn_timers(korvalen_base::task::Context& cx);
  PacketResult on_syn(std::span<const std::uint8_t> bytes, const Packet& packet, std::uint16_t src_port,
                      std::uint16_t dst_port);
  void refuse_syn(const Packet& packet, const primitives::DestinationId& remote, std::string_view reason);
  korvalen_base::log::RateLimit::Duration elapsed() const { return created_.elapsed(); }

  primitives::DestinationId local_id_;
  primitives::Destination local_;
  crypto::SigningPrivateKey signing_key_;
  typename R::MetricsHandle metrics_;
  State state_ = State::Active;
  std::optional<typename R::Timer> shutdown_timer_;
  StreamListener<R> listener_;
  std::deque<Event> events_;
  std::map<std::uint32_t, ActiveEntry> active_streams_;
  std::map<std::uint32_t, PendingStream<R>> pending_streams_;
  std::map<std::uint32_t, OutboundSyn> outbound_syns_;
  std::map<primitives::DestinationId, std::set<std::uint32_t>> destination_streams_;
  std::size_t num_inbound_ = 0;
  std::uint64_t generation_ = 0;
  korvalen_base::task::Sender<OutboundPacket> packet_tx_;
  korvalen_base::task::Receiver<OutboundPacket> packet_rx_;
  typename R::template JoinSet<std::uint32_t> syn_timers_;
  typename R::template JoinSet<StreamKey> stream_tasks_;
  typename R::Timer maintenance_timer_;
  typename R::Instant created_;
  StreamManagerCounters counters_;
  korvalen_base::log::LineLimits remote_lines_;
};

}  // namespace korvalen_core::sam::protocol::streaming

#include "korvalen-core/sam/protocol/streaming/manager/stream_manager_inbound.hpp"
#include "korvalen-core/sam/protocol/streaming/manager/stream_manager_poll.hpp"
