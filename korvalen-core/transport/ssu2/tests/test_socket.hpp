#pragma once
// The socket's part for tests that run data-phase sessions over UDP: it writes the datagrams of
// its outgoing channel in order, a batch per call as the transport's socket does, and routes every received datagram by its destination
// connection id (unprotected with the local intro key, the batch's masks computed together as the
// transport's socket does) into that session's inbox, waiting for
// room there. It counts what it sent per peer address and the distinct datagrams it received.

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "korvalen-core/transport/ssu2/message/header.hpp"
#include "korvalen-core/transport/ssu2/session/packet_buffers.hpp"
#include "korvalen-core/transport/ssu2/session/records.hpp"
#include "korvalen-core/transport/ssu2/socket/receive_masks.hpp"
#include "korvalen-base/task/async.hpp"
#include "korvalen-base/task/channel.hpp"
#include "korvalen-base/task/datagram.hpp"

namespace korvalen_core::transport::ssu2::testing {

struct SocketCounts {
  bool enabled = true;  // benchmarks turn the bookkeeping off
  std::map<std::string, std::uint64_t> sent_to;  // by peer address text
  std::uint64_t received = 0;
  std::uint64_t distinct_received = 0;
  std::set<std::size_t> seen;  // hashes of received datagrams
};

template <class R>
struct TestSocket {
  using Output = korvalen_base::task::Unit;
  using Inbox = korvalen_base::task::Sender<Ssu2Packet>;
  static constexpr std::size_t kBatch = 32;

  typename R::UdpSocket socket;
  korvalen_base::task::Receiver<Ssu2Packet> out_rx;
  std::map<std::uint64_t, Inbox> routes;
  std::array<std::uint8_t, 32> intro_key;
  std::shared_ptr<SocketCounts> counts;

  // Taken from the outgoing channel, not yet sent.
  std::deque<Ssu2Packet> outbox{};
  std::array<korvalen_base::net::OutgoingDatagram, kBatch> outgoing{};
  bool out_closed = false;
  // Received; those from `next` on are not yet routed, the one being routed waits in `delivering`.
  korvalen_base::net::DatagramBatch batch{kBatch, 2048};
  std::vector<HeaderMask> masks{};  // the batch's destination-id masks
  std::size_t next = 0;
  std::optional<typename Inbox::SendFuture> delivering{};
  // Received datagrams are copied into these, as the transport's socket does; sent ones return.
  PacketBufferCache buffers{};

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    for (bool progress = true; progress;) {
      progress = false;
      while (!out_closed && outbox.size() < kBatch) {
        auto taken = out_rx.poll_recv_each(cx, kBatch - outbox.size(), [&](Ssu2Packet&& packet) {
          outbox.push_back(std::move(packet));
          return true;
        });
        if (taken.is_pending()) break;
        if (*taken == 0) out_closed = true;
      }
      if (!outbox.empty()) {
        const std::size_t count = std::min(outbox.size(), kBatch);
        for (std::size_t i = 0; i < count; ++i) outgoing[i] = {outbox[i].pkt, outbox[i].address};
        auto sent = socket.poll_send_batch(cx, std::span(outgoing).first(count));
        if (sent.is_ready()) {
          // A refused datagram is dropped as if it had gone.
          const std::size_t gone = sent->has_value() ? **sent : 1;
          for (std::size_t i = 0; i < gone; ++i) {
            if (counts->enabled) ++counts->sent_to[outbox.front().address.to_string()];
            buffers.recycle(std::move(outbox.front().pkt));
            outbox.pop_front();
          }
          progress = true;
        }
      }
      if (out_closed && outbox.empty()) return Output{};
      if (delivering) {
        if (delivering->poll(cx).is_pending()) continue;
        delivering.reset();
      }
      if (next == batch.size()) {
        auto got = socket.poll_recv_batch(cx, batch);
        next = 0;
        if (got.is_pending() || !*got) continue;
        receive_masks(batch, intro_key, masks);
      }
      progress = true;
      while (next < batch.size() && !delivering) route(cx, next++);
    }
    buffers.flush();
    return korvalen_base::task::Pending;
  }

  void route(korvalen_base::task::Context& cx, std::size_t i) {
    const auto bytes = batch.bytes(i);
    auto datagram = buffers.next();
    datagram.assign(bytes.begin(), bytes.end());
    ++counts->received;
    if (counts->enabled &&
        counts->seen.insert(std::hash<std::string>{}(std::string(datagram.begin(), datagram.end()))).second) {
      ++counts->distinct_received;
    }
    auto reader = HeaderReader::create(datagram, HeaderKey(intro_key));
    if (!reader) return;
    auto found = routes.find(reader->dst_id(masks[i]));
    if (found == routes.end()) return;
    // Straight in while there is room, as the transport's socket does; a full inbox is waited on.
    auto refused = found->second.try_send(Ssu2Packet{std::move(datagram), batch.sender(i)});
    if (!refused || refused->kind == korvalen_base::task::SendErrorKind::Closed) return;
    delivering.emplace(found->second.send(std::move(refused->value)));
    if (delivering->poll(cx).is_ready()) delivering.reset();
  }
};

// Binds, then runs the socket until its outgoing channel closes.
template <class R>
korvalen_base::task::Async<void> run_test_socket(korvalen_base::net::SocketAddr address,
                                                 korvalen_base::task::Receiver<Ssu2Packet> out_rx,
                                                 std::map<std::uint64_t, korvalen_base::task::Sender<Ssu2Packet>> routes,
                                                 std::array<std::uint8_t, 32> intro_key,
                                                 std::shared_ptr<SocketCounts> counts) {
  auto bind = R::UdpSocket::bind(address);
  auto bound = co_await bind;
  if (!bound) co_return;
  TestSocket<R> socket{std::move(*bound), std::move(out_rx), std::move(routes), intro_key, std::move(counts)};
  co_await socket;
}

}  // namespace korvalen_core::transport::ssu2::testing
