/*
 * Drives the manager as a stream of events, handing out at most one per call. Each source is
 * polled until it yields an event or is pending, so the caller has to poll again after an event to
 * reach the later sources. Both helpers return a nested optional: an empty outer one means carry
 * on with the next source, an engaged outer one is returned as it is, and an empty inner one ends
 * the event stream. The event queue is shared, since listener handling and the end of the last
 * task may leave events there for a later call.
 */
#pragma once
// StreamManager::poll_next and the sources it drains: queued events, the shutdown limit, the
// outbound packet queue, ended stream tasks, the listener, the SYN timers and the 30-s
// maintenance tick, in that order.

#include "korvalen-core/sam/protocol/streaming/manager/stream_manager.hpp"

namespace korvalen_core::sam::protocol::streaming {

template <class R>
korvalen_base::task::Poll<std::optional<StreamManagerEvent>> StreamManager<R>::poll_next(korvalen_base::task::Context& cx) {
  using korvalen_base::task::Pending;
  using Out = std::optional<Event>;
  // Must stay ahead of the ShutDown check, because poll_stream_tasks sets that state while its
  // ShutDown event is still queued; the other way round the event would never be delivered.
  if (!events_.empty()) {
    Event event = std::move(events_.front());
    events_.pop_front();
    return Out(std::move(event));
  }
  if (state_ == State::ShutDown) return Pending;
  // The timer is the upper limit on a shutdown. If tasks are still running when it fires, the
  // event goes out without waiting for them.
  if (state_ == State::ShuttingDown && shutdown_timer_ && shutdown_timer_->poll(cx).is_ready()) {
    shutdown_timer_.reset();
    state_ = State::ShutDown;
    KLOG_WARN(kStreamingLogTarget, "forcibly shutting down stream manager", KV("local", local_id_),
              KV("num_active", active_streams_.size()));
    return Out(Event{Event::ShutDown{}});
  }

  auto packet = packet_rx_.poll_recv(cx);
  if (packet.is_ready()) {
    auto taken = packet.take();
    // A closed packet channel ends the event stream.
    if (!taken) return Out();
    return Out(Event{Event::SendPacket{std::move(taken->route), std::move(taken->packet), taken->src_port, taken->dst_port}});
  }

  if (auto ended = poll_stream_tasks(cx)) return std::move(*ended);

  // Repeats until the listener is pending, because only then is the waker registered for its next
  // change. An event queued by on_listener_ready is returned at once, and the next call resumes
  // the loop.
  for (;;) {
    auto ready = listener_.on_socket_ready(cx);
    if (ready.is_pending()) break;
    if (!ready.take()) return Out();
    on_listener_ready();
    if (!events_.empty()) {
      Event event = std::move(events_.front());
      events_.pop_front();
      return Out(std::move(event));
    }
  }

  if (auto timer = poll_syn_timers(cx)) return std::move(*timer);

  if (maintenance_timer_.poll(cx).is_ready()) {
    // The ids are collected first so that no entry is removed from the map while it is being
    // walked.
    std::vector<std::uint32_t> stale;
    for (const auto& [id, pending] : pending_streams_) {
      if (pending.created.elapsed() > manager::kPendingLifetime) stale.push_back(id);
    }
    prune_pending_streams(stale);
    // A fresh timer wakes nobody until it has been polled, so it is polled once here before
    // Pending is returned.
    maintenance_timer_ = R::timer(manager::kMaintenanceInterval);
    (void)maintenance_timer_.poll(cx);
  }
  return Pending;
}

// An event or the end of the stream when a task ended with one; nothing to go on with.
template <class R>
std::optional<std::optional<StreamManagerEvent>> StreamManager<R>::poll_stream_tasks(korvalen_base::task::Context& cx) {
  for (;;) {
    auto next = stream_tasks_.poll_next(cx);
    if (next.is_pending()) return std::nullopt;
    auto key = next.take();
    if (!key) return std::optional<Event>();
    KLOG_DEBUG(kStreamingLogTarget, "stream closed", KV("local", local_id_), KV("stream_id", key->stream_id));
    std::optional<Event> closed;
    auto it = active_streams_.find(key->stream_id);
    // An id can be filed again before the old task ends. If id 7 was filed as generation 1 and
    // then as 2, the old task's key {7, 1} doesn't match, and the newer entry and num_inbound_
    // stay untouched.
    if (it != active_streams_.end() && it->second.generation == key->generation) {
      closed = Event{Event::StreamClosed{it->second.remote}};
      if (it->second.inbound) --num_inbound_;
      forget(it->second.remote, key->stream_id);
      active_streams_.erase(it);
    } else {
      KLOG_DEBUG(kStreamingLogTarget, "active stream doesn't exist", KV("local", local_id_),
                 KV("stream_id", key->stream_id));
    }
    // Checked for stale keys too, since any task may be the last one. The event is queued, not
    // returned, so that a StreamClosed from the same task goes out first.
    if (state_ == State::ShuttingDown && stream_tasks_.is_empty()) {
      KLOG_INFO(kStreamingLogTarget, "stream manager has been shut down", KV("local", local_id_));
      shutdown_timer_.reset();
      state_ = State::ShutDown;
      events_.push_back(Event{Event::ShutDown{}});
    }
    if (closed) return std::optional<Event>(std::move(closed));
    if (!events_.empty()) {
      Event event = std::move(events_.front());
      events_.pop_front();
      return std::optional<Event>(std::move(event));
    }
  }
}

template <class R>
std::optional<std::optional<StreamManagerEvent>> StreamManager<R>::poll_syn_timers(korvalen_base::task::Context& cx) {
  for (;;) {
    auto next = syn_timers_.poll_next(cx);
    if (next.is_pending()) return std::nullopt;
    auto id = next.take();
    if (!id) return std::optional<Event>();
    auto it = outbound_syns_.find(*id);
    // The stream was answered or removed while its timer was running.
    if (it == outbound_syns_.end()) continue;
    auto& syn = it->second;
    // An exited handle, or no path: the try is spent all the same, so that the client hears
    // back within 30 s whatever became of the paths.
    const bool exited = syn.routing.poll_events(cx).is_ready();
    std::optional<destination::routing_path::RoutingPath> path;
    if (!exited) path = syn.routing.mark_failing();
    // Tested before the count goes up, so the last SYN sent still gets a full interval for its
    // answer before the client is told.
    if (syn.num_sent >= manager::kMaxSynSends) {
      // syn refers into the map, so the destination is copied and the socket moved out before the
      // erase.
      const auto remote = syn.destination_id;
      KLOG_DEBUG(kStreamingLogTarget, "remote didn't reply after 3 tries, closing stream", KV("local", local_id_),
                 KV("stream_id", *id));
      R::spawn(WriteLineAndClose<R>(std::move(syn.socket), manager::kCantReachPeer));
      outbound_syns_.erase(it);
      forget(remote, *id);
      return std::optional<Event>(Event{Event::StreamRejected{remote, *id}});
    }
    ++syn.num_sent;
    // Armed before the path check, so a try without a path still leads to the next one or to the
    // rejection. The continue then goes back to poll_next, which registers the new timer.
    syn_timers_.push(SynTimer{R::timer(manager::kSynResendInterval), *id});
    if (!path) {
      KLOG_DEBUG(kStreamingLogTarget, "unable to resend `SYN`, no routing path available",
                 KV("destination_id", syn.destination_id), KV("num_sent", syn.num_sent), KV("exited", exited));
      continue;
    }
    KLOG_DEBUG(kStreamingLogTarget, "resend `SYN`", KV("local", local_id_), KV("stream_id", *id));
    return std::optional<Event>(Event{Event::SendPacket{destination::MessageTarget::routing_path(std::move(*path)),
                                                        syn.syn, syn.src_port, syn.dst_port}});
  }
}

}  // namespace korvalen_core::sam::protocol::streaming
