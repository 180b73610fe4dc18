#pragma once
// One simulated TCP connection: two byte pipes, one per direction, that carry data, the end of
// the stream (FIN) and resets in order, with the delay of the link between the two hosts.
// Side 0 dialled, side 1 was accepted. A pipe holds at most kWindow bytes that the receiver has
// not read yet (in flight or buffered); the writer waits for room beyond that. While the hosts
// cannot reach each other nothing is delivered and the pipe tries again every second, so the
// stream stalls rather than losing data, as TCP does.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "korvalen-runtime/sim/event_queue.hpp"
#include "korvalen-runtime/sim/io_result.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/net.hpp"

namespace korvalen_runtime::sim {

class Host;
class World;

class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
 public:
  static constexpr std::size_t kWindow = 256 * 1024;

  TcpConnection(World& world, std::uint64_t id, Host& client, korvalen_base::net::SocketAddr client_address, Host& server,
                korvalen_base::net::SocketAddr server_address);

  std::uint64_t id() const noexcept { return id_; }
  Host& host(int side) const noexcept { return *hosts_[side]; }
  // The address of `side` as its peer sees it.
  const korvalen_base::net::SocketAddr& address(int side) const noexcept { return addresses_[side]; }
  // Side 0's local port belongs to the connection and is given back when side 0 is released.
  void hold_client_port() noexcept { holds_client_port_ = true; }

  korvalen_base::task::Poll<IoResult<std::size_t>> poll_read(int side, korvalen_base::task::Context& cx, std::span<std::uint8_t> buf);
  korvalen_base::task::Poll<IoResult<std::size_t>> poll_write(int side, korvalen_base::task::Context& cx, std::span<const std::uint8_t> bytes);
  // Ends the sending direction of `side`: the peer reads the data sent so far, then 0.
  IoResult<korvalen_base::task::Unit> shutdown_write(int side);
  // Abortive close by `side`: its own operations fail at once, the peer's once the reset
  // arrives; unread data is discarded.
  void reset_from(int side);
  // Both ends fail at once (a reset from the network). False when both already had.
  bool reset_both();
  // The stream of `side` is gone: a FIN goes out, or a reset when unread data was left.
  void release(int side);
  // The host of `side` crashed: its end fails at once; the peer gets a reset after the data
  // already sent (`tell_peer`) or hears nothing more (what `side` had not delivered is lost).
  void vanish(int side, bool tell_peer);

 private:
  enum class Kind : std::uint8_t { Data, Fin, Reset };
  struct Segment {
    Kind kind;
    std::int64_t arrive;
    std::vector<std::uint8_t> bytes;
  };
  // The bytes flowing from one side to the other.
  struct Pipe {
    std::deque<Segment> in_flight;
    std::deque<std::vector<std::uint8_t>> received;
    std::size_t head_offset = 0;  // read position in received.front()
    std::size_t outstanding = 0;  // bytes in flight or received and not yet read
    std::int64_t last_arrival = 0;
    bool fin_sent = false;
    bool fin_received = false;
    bool delivery_pending = false;
    korvalen_base::task::WakerSlot reader;  // the receiving side waiting for data
    korvalen_base::task::WakerSlot writer;  // the sending side waiting for room
  };

  void send(int from, Kind kind, std::vector<std::uint8_t> bytes);
  void schedule_delivery(int from, std::int64_t at);
  void deliver(int from);
  void fail(int side);
  void discard_received(int side);
  void wake_side(int side);

  World* world_;
  std::uint64_t id_;
  Host* hosts_[2];
  korvalen_base::net::SocketAddr addresses_[2];
  Pipe pipes_[2];  // pipes_[s] carries what side s sends
  bool reset_[2] = {false, false};
  bool released_[2] = {false, false};
  bool holds_client_port_ = false;
};

}  // namespace korvalen_runtime::sim
