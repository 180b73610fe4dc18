/*
 * Moves bytes between two sides through a pair of pipes indexed by sender, so side s writes to
 * pipes_[s] and reads from pipes_[1 - s]. A write charges the window and queues a segment with its
 * arrival time; a scheduled event later moves due segments to the receive buffer, and reading them
 * gives the window back and wakes the writer. Each pipe has at most one delivery event pending,
 * which reschedules itself while segments remain. Aborts, crashes and arriving resets all end in
 * fail(), which marks a side as reset, drops its unread data and wakes the waiting tasks.
 */
#include "korvalen-runtime/sim/tcp_connection.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "korvalen-runtime/sim/digest.hpp"
#include "korvalen-runtime/sim/host.hpp"
#include "korvalen-runtime/sim/network.hpp"
#include "korvalen-runtime/sim/world.hpp"

namespace korvalen_runtime::sim {

namespace {
constexpr std::int64_t kRetryNs = std::chrono::nanoseconds(std::chrono::seconds(1)).count();
}

// The world and both hosts are kept as plain pointers, so they must outlive the connection and its
// pending delivery events.
TcpConnection::TcpConnection(World& world, std::uint64_t id, Host& client, korvalen_base::net::SocketAddr client_address,
                             Host& server, korvalen_base::net::SocketAddr server_address)
    : world_(&world), id_(id), hosts_{&client, &server}, addresses_{client_address, server_address} {}

korvalen_base::task::Poll<IoResult<std::size_t>> TcpConnection::poll_read(int side, korvalen_base::task::Context& cx, std::span<std::uint8_t> buf) {
  if (reset_[side]) return IoResult<std::size_t>(korvalen_core::err(os_error(std::errc::connection_reset)));
  // Answered before the pipe is looked at, so an empty buffer returns 0 even with no data and
  // never registers a waker. That 0 does not mean end of stream.
  if (buf.empty()) return IoResult<std::size_t>(std::size_t{0});
  Pipe& pipe = pipes_[1 - side];
  if (pipe.received.empty()) {
    // Checked only once the buffer is drained, so the reader gets every byte that arrived ahead of
    // the FIN before it sees 0.
    if (pipe.fin_received) return IoResult<std::size_t>(std::size_t{0});
    pipe.reader.register_waker(cx.waker());
    return korvalen_base::task::Pending;
  }
  std::size_t copied = 0;
  // One read may span several chunks and stop inside one. With chunks of 3 and 5 bytes and a
  // 6-byte buffer, the first pass copies 3 and pops the chunk, the second copies 3 and leaves
  // head_offset at 3.
  while (copied < buf.size() && !pipe.received.empty()) {
    auto& head = pipe.received.front();
    const std::size_t n = std::min(buf.size() - copied, head.size() - pipe.head_offset);
    std::memcpy(buf.data() + copied, head.data() + pipe.head_offset, n);
    copied += n;
    pipe.head_offset += n;
    if (pipe.head_offset == head.size()) {
      pipe.received.pop_front();
      pipe.head_offset = 0;
    }
  }
  pipe.outstanding -= copied;
  pipe.writer.take().wake();
  return IoResult<std::size_t>(copied);
}

korvalen_base::task::Poll<IoResult<std::size_t>> TcpConnection::poll_write(int side, korvalen_base::task::Context& cx,
                                                            std::span<const std::uint8_t> bytes) {
  if (reset_[side]) return IoResult<std::size_t>(korvalen_core::err(os_error(std::errc::connection_reset)));
  Pipe& pipe = pipes_[side];
  if (pipe.fin_sent) return IoResult<std::size_t>(korvalen_core::err(os_error(std::errc::broken_pipe)));
  if (bytes.empty()) return IoResult<std::size_t>(std::size_t{0});
  if (pipe.outstanding >= kWindow) {
    pipe.writer.register_waker(cx.waker());
    return korvalen_base::task::Pending;
  }
  // A write may be partial, and the caller has to offer the rest again. With 262,000 bytes
  // outstanding of 262,144, a 500-byte write takes 144. The check above keeps the subtraction from
  // wrapping.
  const std::size_t n = std::min(bytes.size(), kWindow - pipe.outstanding);
  pipe.outstanding += n;
  send(side, Kind::Data, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)));
  return IoResult<std::size_t>(n);
}

IoResult<korvalen_base::task::Unit> TcpConnection::shutdown_write(int side) {
  if (reset_[side]) return korvalen_core::err(os_error(std::errc::connection_reset));
  Pipe& pipe = pipes_[side];
  // A second shutdown sends nothing and still succeeds.
  if (!pipe.fin_sent) {
    pipe.fin_sent = true;
    send(side, Kind::Fin, {});
  }
  return korvalen_base::task::Unit{};
}

void TcpConnection::reset_from(int side) {
  if (reset_[side]) return;
  // A reset is sent only if the other end could still notice it.
  const bool peer_gone = reset_[1 - side] || released_[1 - side];
  fail(side);
  if (!peer_gone) send(side, Kind::Reset, {});
}

bool TcpConnection::reset_both() {
  if (reset_[0] && reset_[1]) return false;
  if (world_->network_trace()) {
    world_->trace(fmt::format("tcp reset {} <-> {}", addresses_[0], addresses_[1]));
  }
  for (int side = 0; side < 2; ++side) {
    fail(side);
  }
  // fail() keeps in-flight bytes counted in outstanding, so the queues and the counts must be
  // cleared together. An event still scheduled then finds an empty queue and returns.
  for (auto& pipe : pipes_) {
    pipe.in_flight.clear();
    pipe.outstanding = 0;
  }
  return true;
}

void TcpConnection::release(int side) {
  if (released_[side]) return;
  released_[side] = true;
  // The wakers are taken without being woken, as this side has no stream left to poll.
  pipes_[1 - side].reader.take();
  pipes_[side].writer.take();
  // Runs before the reset check below, so the port is given back even when the connection had
  // already failed.
  if (side == 0 && holds_client_port_) {
    hosts_[0]->tcp_ports().unbind(addresses_[0].ip(), addresses_[0].port(), nullptr);
    holds_client_port_ = false;
  }
  if (reset_[side]) return;
  if (!pipes_[1 - side].received.empty()) {
    reset_from(side);
    return;
  }
  if (!pipes_[side].fin_sent) {
    pipes_[side].fin_sent = true;
    send(side, Kind::Fin, {});
  }
}

void TcpConnection::vanish(int side, bool tell_peer) {
  if (tell_peer) {
    reset_from(side);
    return;
  }
  fail(side);
  pipes_[side].in_flight.clear();
  pipes_[side].outstanding = 0;
}

// The flag is set before the wake-ups, so a woken task that polls again finds the error instead of
// waiting once more.
void TcpConnection::fail(int side) {
  reset_[side] = true;
  discard_received(side);
  wake_side(side);
}

// Takes the buffered bytes out of the window and leaves those still travelling, which deliver()
// subtracts on arrival. With 100 unread and 40 in flight, outstanding drops from 140 to 40.
void TcpConnection::discard_received(int side) {
  Pipe& incoming = pipes_[1 - side];
  incoming.received.clear();
  incoming.head_offset = 0;
  std::size_t in_flight = 0;
  for (const auto& segment : incoming.in_flight) in_flight += segment.bytes.size();
  incoming.outstanding = in_flight;
}

void TcpConnection::wake_side(int side) {
  pipes_[1 - side].reader.take().wake();
  pipes_[side].writer.take().wake();
  // The peer may wait for room that will never come.
  pipes_[1 - side].writer.take().wake();
}

void TcpConnection::send(int from, Kind kind, std::vector<std::uint8_t> bytes) {
  Pipe& pipe = pipes_[from];
  Network& network = world_->network();
  // Control segments count as one byte on the link.
  std::int64_t arrive = network.arrival(*hosts_[from], *hosts_[1 - from], std::max<std::size_t>(bytes.size(), 1));
  // Keeps the pipe in order when the link gives a later segment a shorter delay: if the previous
  // one arrives at 30 ms and this one would at 25 ms, it waits until 30 ms.
  arrive = std::max(arrive, pipe.last_arrival);
  pipe.last_arrival = arrive;
  pipe.in_flight.push_back(Segment{kind, arrive, std::move(bytes)});
  // A pending event is enough for later segments, because arrival times never decrease and
  // deliver() reschedules for whatever is left.
  if (!pipe.delivery_pending) schedule_delivery(from, arrive);
}

void TcpConnection::schedule_delivery(int from, std::int64_t at) {
  pipes_[from].delivery_pending = true;
  // The captured shared pointer keeps the connection alive until the event fires, even after both
  // streams are gone. It also requires that the connection is owned by a shared_ptr.
  world_->schedule_at(at, [self = shared_from_this(), from] { self->deliver(from); });
}

void TcpConnection::deliver(int from) {
  Pipe& pipe = pipes_[from];
  pipe.delivery_pending = false;
  const int to = 1 - from;
  if (pipe.in_flight.empty()) return;
  // Nobody is left to notice the outcome. This must come before the reachability test, or a
  // connection between hosts that stay cut off would reschedule itself every second without end.
  if (released_[to] && (released_[from] || reset_[from])) {
    pipe.in_flight.clear();
    return;
  }
  const std::int64_t now = world_->now_ns();
  if (!world_->network().can_reach(*hosts_[from], *hosts_[to])) {
    // Segments keep their original arrival times, so all that fell due during the outage is
    // delivered in one go at the first retry that gets through.
    schedule_delivery(from, now + kRetryNs);
    return;
  }
  bool woke_reader = false;
  while (!pipe.in_flight.empty() && pipe.in_flight.front().arrive <= now) {
    Segment segment = std::move(pipe.in_flight.front());
    pipe.in_flight.pop_front();
    // A reset receiver takes nothing more, but the bytes still leave the window. The min keeps the
    // unsigned count from wrapping below zero.
    if (reset_[to]) {
      pipe.outstanding -= std::min(pipe.outstanding, segment.bytes.size());
      continue;
    }
    switch (segment.kind) {
      case Kind::Data:
        if (world_->network_trace()) {
          world_->trace(fmt::format("tcp {} -> {} {} bytes {:016x}", addresses_[from], addresses_[to],
                                    segment.bytes.size(), payload_digest(segment.bytes)));
        }
        if (released_[to]) {
          // Data for a closed socket: its host answers with a reset.
          pipe.outstanding -= std::min(pipe.outstanding, segment.bytes.size());
          // The reset travels in the other pipe, so this loop's queue is untouched. Later segments
          // that are due take the reset_[to] branch above.
          reset_from(to);
        } else {
          pipe.received.push_back(std::move(segment.bytes));
          woke_reader = true;
        }
        break;
      case Kind::Fin:
        pipe.fin_received = true;
        woke_reader = true;
        break;
      case Kind::Reset:
        if (world_->network_trace()) {
          world_->trace(fmt::format("tcp reset {} -> {}", addresses_[from], addresses_[to]));
        }
        fail(to);
        // Nothing behind a reset counts any more; emptying the queue also ends the loop.
        pipe.in_flight.clear();
        pipe.outstanding = 0;
        break;
    }
  }
  // Woken after the loop, so one wake-up covers the whole batch.
  if (woke_reader) pipe.reader.take().wake();
  if (!pipe.in_flight.empty()) schedule_delivery(from, pipe.in_flight.front().arrive);
}

}  // namespace korvalen_runtime::sim
