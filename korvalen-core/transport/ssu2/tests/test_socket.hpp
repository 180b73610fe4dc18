#pragma once
// The socket's part for tests that run data-phase sessions over UDP: it writes the datagrams of
// its outgoing channel in order, and routes every received datagram by its destination
// connection id (unprotected with the local intro key) into that session's inbox, waiting for
// room there. It counts what it sent per peer address and the distinct datagrams it received.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "korvalen-core/transport/ssu2/message/header.hpp"
#include "korvalen-core/transport/ssu2/session/records.hpp"
#include "korvalen-util/task/async.hpp"
#include "korvalen-util/task/channel.hpp"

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
  using Output = korvalen_util::task::Unit;
  using Inbox = korvalen_util::task::Sender<Ssu2Packet>;

  typename R::UdpSocket socket;
  korvalen_util::task::Receiver<Ssu2Packet> out_rx;
  std::map<std::uint64_t, Inbox> routes;
  std::array<std::uint8_t, 32> intro_key;
  std::shared_ptr<SocketCounts> counts;

  std::optional<Ssu2Packet> sending;
  std::optional<typename Inbox::SendFuture> delivering;
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(2048);

  korvalen_util::task::Poll<Output> poll(korvalen_util::task::Context& cx) {
    for (bool progress = true; progress;) {
      progress = false;
      if (!sending) {
        auto next = out_rx.poll_recv(cx);
        if (next.is_ready()) {
          auto item = next.take();
          if (!item) return Output{};
          sending = std::move(*item);
        }
      }
      if (sending) {
        auto sent = socket.poll_send_to(cx, sending->pkt, sending->address);
        if (sent.is_ready()) {
          if (counts->enabled) ++counts->sent_to[sending->address.to_string()];
          sending.reset();
          progress = true;
        }
      }
      if (delivering) {
        if (delivering->poll(cx).is_pending()) continue;
        delivering.reset();
      }
      auto got = socket.poll_recv_from(cx, buf);
      if (got.is_pending() || !*got) continue;
      std::vector<std::uint8_t> datagram(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>((*got)->first));
      ++counts->received;
      if (counts->enabled &&
          counts->seen.insert(std::hash<std::string>{}(std::string(datagram.begin(), datagram.end()))).second) {
        ++counts->distinct_received;
      }
      progress = true;
      auto reader = HeaderReader::create(datagram, HeaderKey(intro_key));
      if (!reader) continue;
      auto route = routes.find(reader->dst_id());
      if (route == routes.end()) continue;
      delivering.emplace(route->second.send(Ssu2Packet{std::move(datagram), (*got)->second}));
      if (delivering->poll(cx).is_ready()) delivering.reset();
    }
    return korvalen_util::task::Pending;
  }
};

// Binds, then runs the socket until its outgoing channel closes.
template <class R>
korvalen_util::task::Async<void> run_test_socket(korvalen_util::net::SocketAddr address,
                                                 korvalen_util::task::Receiver<Ssu2Packet> out_rx,
                                                 std::map<std::uint64_t, korvalen_util::task::Sender<Ssu2Packet>> routes,
                                                 std::array<std::uint8_t, 32> intro_key,
                                                 std::shared_ptr<SocketCounts> counts) {
  auto bind = R::UdpSocket::bind(address);
  auto bound = co_await bind;
  if (!bound) co_return;
  TestSocket<R> socket{std::move(*bound), std::move(out_rx), std::move(routes), intro_key, std::move(counts),
                       std::nullopt, std::nullopt};
  co_await socket;
}

}  // namespace korvalen_core::transport::ssu2::testing
