/*
 * Carries datagrams between simulated hosts as scheduled events. A send settles the source
 * address, route, size and fate at once, then copies the bytes into an event for the arrival time.
 * That event looks up the receiving socket, appends to its queue and wakes its reader; receiving
 * pops from the same queue. Binding enters a raw pointer to the socket's state in the host's port
 * table, so the state must be unbound before it is freed.
 */
#include "korvalen-runtime/sim/udp.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "korvalen-runtime/sim/digest.hpp"
#include "korvalen-runtime/sim/host.hpp"
#include "korvalen-runtime/sim/network.hpp"
#include "korvalen-runtime/sim/world.hpp"

namespace korvalen_runtime::sim {

namespace {

// IP and UDP headers, counted against the MTU.
constexpr std::size_t kIpv4Overhead = 20 + 8;
constexpr std::size_t kIpv6Overhead = 40 + 8;

// An MTU of zero means no limit. With 1500, an IPv4 payload of 1472 bytes makes a packet of
// exactly 1500 and passes, while 1473 is too big.
bool exceeds(std::size_t packet, std::size_t mtu) { return mtu != 0 && packet > mtu; }

// Runs at the arrival instant, so reachability and the port are judged then and not at the send: a
// fault or a close while the datagram is under way loses it.
void deliver(World& world, Host& from, Host& to, korvalen_base::net::SocketAddr destination, UdpSocketState::Datagram datagram) {
  if (!world.network().can_reach(from, to)) {
    if (world.network_trace()) world.trace(fmt::format("udp lost {} -> {}", datagram.from, destination));
    return;
  }
  UdpSocketState* socket = to.udp_ports().find(destination.ip(), destination.port());
  // A datagram that exactly fills the buffer is still taken. Only payload bytes count, so an empty
  // datagram adds nothing to the total.
  if (socket == nullptr || socket->queued_bytes + datagram.bytes.size() > UdpSocketState::kReceiveBuffer) {
    if (world.network_trace()) world.trace(fmt::format("udp unclaimed {} -> {}", datagram.from, destination));
    return;
  }
  if (world.network_trace()) {
    world.trace(fmt::format("udp {} -> {} {} bytes {:016x}", datagram.from, destination, datagram.bytes.size(),
                            payload_digest(datagram.bytes)));
  }
  // Counted before the move below empties the datagram.
  socket->queued_bytes += datagram.bytes.size();
  socket->queue.push_back(std::move(datagram));
  socket->reader.take().wake();
}
}  // namespace

SimUdpSocket& SimUdpSocket::operator=(SimUdpSocket&& other) noexcept {
  if (this != &other) {
    // Taking over the other state would free this one, so its port has to be released first.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

SimUdpSocket::~SimUdpSocket() { close(); }

void SimUdpSocket::close() noexcept {
  if (!state_) return;
  // The state's own pointer goes along with the address and port to identify the entry. This has
  // to precede the reset, which frees the state.
  state_->host->udp_ports().unbind(state_->bound.ip(), state_->bound.port(), state_.get());
  state_.reset();
}

UdpBindFuture SimUdpSocket::bind(korvalen_base::net::SocketAddr address) { return UdpBindFuture(address); }

korvalen_base::task::Poll<std::optional<std::size_t>> SimUdpSocket::poll_send_to(korvalen_base::task::Context&, std::span<const std::uint8_t> bytes,
                                                                  korvalen_base::net::SocketAddr target) {
  World* world = World::current();
  // These are the cases reported as refused. From here on a lost datagram reports its full size,
  // as if it had been sent.
  if (!state_ || world == nullptr || bytes.size() > kMaxDatagram) return std::optional<std::size_t>();
  Host& host = *state_->host;
  const korvalen_base::net::SocketAddr destination(destination_of(target.ip()), target.port());
  // A socket bound to the unspecified address has no address of its own to show, so the host picks
  // one to suit the destination.
  const korvalen_base::net::IpAddr source_ip = is_unspecified(state_->bound.ip()) ? host.source_for(destination.ip()) : state_->bound.ip();
  const korvalen_base::net::SocketAddr source(source_ip, state_->bound.port());
  Network& network = world->network();
  Host* receiver = network.route(host, destination.ip());
  if (receiver == nullptr) return std::optional<std::size_t>(bytes.size());
  const std::size_t packet = bytes.size() + (destination.ip().is_v4() ? kIpv4Overhead : kIpv6Overhead);
  // Traffic within one host skips the MTU check; between hosts the packet must fit both ends.
  if (receiver != &host && (exceeds(packet, host.mtu()) || exceeds(packet, receiver->mtu()))) {
    if (world->network_trace()) world->trace(fmt::format("udp too big {} -> {} {} bytes", source, destination, bytes.size()));
    return std::optional<std::size_t>(bytes.size());
  }
  const Network::Fate fate = network.datagram_fate(host, *receiver);
  if (fate == Network::Fate::Lost) {
    if (world->network_trace()) world->trace(fmt::format("udp dropped {} -> {}", source, destination));
    return std::optional<std::size_t>(bytes.size());
  }
  const int copies = fate == Network::Fate::Duplicated ? 2 : 1;
  for (int copy = 0; copy < copies; ++copy) {
    // Each copy owns its bytes, since the caller's span need not outlive this call and the event
    // moves its datagram away.
    UdpSocketState::Datagram datagram{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), source};
    // Each copy gets its own arrival time, with the flag marking the first. Both hosts are
    // captured by address and must outlive the event.
    world->schedule_at(network.arrival(host, *receiver, bytes.size(), copy == 0),
                       [world, &host, receiver, destination, datagram = std::move(datagram)]() mutable {
                         deliver(*world, host, *receiver, destination, std::move(datagram));
                       });
  }
  return std::optional<std::size_t>(bytes.size());
}

korvalen_base::task::Poll<std::optional<std::pair<std::size_t, korvalen_base::net::SocketAddr>>> SimUdpSocket::poll_recv_from(
    korvalen_base::task::Context& cx, std::span<std::uint8_t> buf) {
  using Received = std::optional<std::pair<std::size_t, korvalen_base::net::SocketAddr>>;
  if (!state_) return Received();
  if (state_->queue.empty()) {
    state_->reader.register_waker(cx.waker());
    return korvalen_base::task::Pending;
  }
  UdpSocketState::Datagram datagram = std::move(state_->queue.front());
  state_->queue.pop_front();
  // Gives back the full size that delivery added, even if the buffer below takes less; otherwise
  // cut datagrams would slowly use up the receive buffer.
  state_->queued_bytes -= datagram.bytes.size();
  const std::size_t n = std::min(buf.size(), datagram.bytes.size());
  // An empty span or vector may have a null data pointer, which memcpy must not be given even for
  // zero bytes.
  if (n != 0) std::memcpy(buf.data(), datagram.bytes.data(), n);
  return Received(std::in_place, n, datagram.from);
}

korvalen_base::task::Poll<std::optional<std::size_t>> SimUdpSocket::poll_send_batch(
    korvalen_base::task::Context& cx, std::span<const korvalen_base::net::OutgoingDatagram> datagrams) {
  using Sent = std::optional<std::size_t>;
  const std::size_t count = std::min(datagrams.size(), kMaxBatch);
  for (std::size_t i = 0; i < count; ++i) {
    auto sent = poll_send_to(cx, datagrams[i].bytes, datagrams[i].target);
    // A refusal after earlier sends reports just those, so the refused datagram leads the caller's
    // next batch and is reported then. The poll can be dereferenced unchecked because poll_send_to
    // never returns pending.
    if (!sent->has_value()) return i == 0 ? Sent() : Sent(i);
  }
  return Sent(count);
}

korvalen_base::task::Poll<std::optional<std::size_t>> SimUdpSocket::poll_recv_batch(korvalen_base::task::Context& cx, korvalen_base::net::DatagramBatch& batch) {
  using Received = std::optional<std::size_t>;
  // Done before the early returns, so a closed socket or a pending poll leaves no datagrams from
  // an earlier read.
  batch.clear();
  if (!state_) return Received();
  if (state_->queue.empty()) {
    state_->reader.register_waker(cx.waker());
    return korvalen_base::task::Pending;
  }
  // Takes what is queued now without waiting for a full batch; the queue is not empty here.
  const std::size_t count = std::min({batch.capacity(), kMaxBatch, state_->queue.size()});
  for (std::size_t i = 0; i < count; ++i) {
    UdpSocketState::Datagram datagram = std::move(state_->queue.front());
    state_->queue.pop_front();
    state_->queued_bytes -= datagram.bytes.size();
    const auto slot = batch.slot(i);
    const std::size_t n = std::min(slot.size(), datagram.bytes.size());
    if (n != 0) std::memcpy(slot.data(), datagram.bytes.data(), n);
    batch.set(i, n, datagram.from);
  }
  batch.set_size(count);
  return Received(count);
}

std::optional<korvalen_base::net::SocketAddr> SimUdpSocket::local_address() const {
  if (!state_) return std::nullopt;
  return state_->bound;
}

korvalen_base::task::Poll<UdpBindFuture::Output> UdpBindFuture::poll(korvalen_base::task::Context&) {
  World* world = World::current();
  Host* host = world != nullptr ? world->current_host() : nullptr;
  // Binding needs a task that runs on a host, and the host must own the address.
  if (host == nullptr || !host->owns(address_.ip())) return Output();
  auto state = std::make_unique<UdpSocketState>();
  state->host = host;
  // The table keeps this raw pointer. It stays valid when the state is handed out below, because
  // moving a unique_ptr does not move the object.
  const std::uint16_t port = host->udp_ports().bind(address_.ip(), address_.port(), state.get());
  if (port == 0) return Output();
  // Records the port the table returned, which differs from the requested one when that was 0.
  state->bound = korvalen_base::net::SocketAddr(address_.ip(), port);
  return Output(std::in_place, std::move(state));
}

}  // namespace korvalen_runtime::sim
