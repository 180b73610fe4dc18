#pragma once
// `DatagramRelay<R>`: the SAM bridge's UDP socket and what passes through it, polled by the
// server. Clients send datagrams with a one-line header to it; each is parsed and handed to the
// session it names. Sessions hand the datagrams for their clients over the shared client
// datagram channel; each goes out to 127.0.0.1 at its port, whatever address the bridge listens
// on. At most one outbound datagram waits for the socket; until it has gone the channel is not
// read, so a slow socket fills the channel and costs datagrams, never a session's progress.
//
// The receive buffer holds 65,535 bytes, more than any UDP datagram carries, so no datagram is
// cut short and passed on as if whole. One poll handles at most kBudget datagrams each way and
// then yields, waking its task again, so a flooding client cannot hold the server's worker.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "korvalen-base/log/log.hpp"
#include "korvalen-base/metrics/metrics_handle.hpp"
#include "korvalen-base/task/channel.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/net.hpp"
#include "korvalen-core/sam/parser/datagram.hpp"
#include "korvalen-core/sam/parser/log_limiter.hpp"
#include "korvalen-core/sam/protocol/datagram/datagram_manager.hpp"
#include "korvalen-core/sam/protocol/datagram/metrics.hpp"

namespace korvalen_core::sam::udp {

inline constexpr const char* kServerTarget = "korvalen::sam";

template <class R>
class DatagramRelay {
 public:
  static constexpr std::size_t kBufferLen = 65'535;
  static constexpr std::size_t kBudget = 64;

  using ClientDatagramItem = protocol::datagram::ClientDatagramItem;

  // `log` is the server's limiter for the lines clients can cause; without one the relay keeps
  // its own.
  DatagramRelay(typename R::UdpSocket socket, korvalen_base::task::Receiver<ClientDatagramItem> datagram_rx,
                std::shared_ptr<parser::SamLogLimiter> log, korvalen_base::metrics::MetricsHandle metrics = {})
      : socket_(std::move(socket)),
        datagram_rx_(std::move(datagram_rx)),
        log_(log ? std::move(log) : parser::SamLogLimiter::create<R>()),
        metrics_(std::move(metrics)),
        buffer_(kBufferLen, 0) {}

  std::optional<korvalen_base::net::SocketAddr> local_address() const { return socket_.local_address(); }

  // Client datagrams in: `deliver(parser::ClientDatagram&&)` hands one to its session and returns
  // nothing, or the error (formattable) for which it could not. Ready when the socket failed,
  // which ends the server; pending otherwise.
  template <class Deliver>
  korvalen_base::task::Poll<korvalen_base::task::Unit> poll_receive(korvalen_base::task::Context& cx,
                                                                    Deliver&& deliver) {
    for (std::size_t handled = 0;; ++handled) {
      if (handled == kBudget) {
        cx.waker().wake();
        return korvalen_base::task::Pending;
      }
      auto received = socket_.poll_recv_from(cx, buffer_);
      if (received.is_pending()) return korvalen_base::task::Pending;
      auto result = received.take();
      if (!result) return korvalen_base::task::Unit{};
      const std::span<const std::uint8_t> datagram(buffer_.data(), result->first);
      auto parsed = parser::parse_datagram(datagram, &destinations_);
      if (!parsed) {
        KORVALEN_SAM_LOG(log_.get(), korvalen_base::log::Level::Warn, kServerTarget, "malformed datagram",
                         KV("len", datagram.size()));
        protocol::datagram::metrics::count_dropped(metrics_);
        continue;
      }
      const std::string session_id = parsed->session_id;
      if (auto refused = deliver(std::move(*parsed))) {
        KORVALEN_SAM_LOG(log_.get(), korvalen_base::log::Level::Warn, kServerTarget,
                         "failed to send datagram to active session", KV("session_id", session_id),
                         KV("error", *refused));
        protocol::datagram::metrics::count_dropped(metrics_);
      }
    }
  }

  // Datagrams for clients out. Ready when the client datagram channel has closed (every sender
  // gone), which ends the server; pending otherwise.
  korvalen_base::task::Poll<korvalen_base::task::Unit> poll_send(korvalen_base::task::Context& cx) {
    for (std::size_t handled = 0;; ++handled) {
      if (!pending_) {
        if (handled == kBudget) {
          cx.waker().wake();
          return korvalen_base::task::Pending;
        }
        auto next = datagram_rx_.poll_recv(cx);
        if (next.is_pending()) return korvalen_base::task::Pending;
        auto item = next.take();
        if (!item) return korvalen_base::task::Unit{};
        pending_ = Outbound{std::move(item->second),
                            korvalen_base::net::SocketAddr(korvalen_base::net::IpAddr::loopback_v4(), item->first)};
      }
      auto sent = socket_.poll_send_to(cx, pending_->datagram, pending_->target);
      if (sent.is_pending()) return korvalen_base::task::Pending;
      if (!sent.take()) {
        KORVALEN_SAM_LOG(log_.get(), korvalen_base::log::Level::Warn, kServerTarget, "failed to write to socket",
                         KV("port", pending_->target.port()));
        protocol::datagram::metrics::count_dropped(metrics_);
      }
      pending_.reset();
    }
  }

 private:
  struct Outbound {
    std::vector<std::uint8_t> datagram;
    korvalen_base::net::SocketAddr target;
  };

  typename R::UdpSocket socket_;
  korvalen_base::task::Receiver<ClientDatagramItem> datagram_rx_;
  std::shared_ptr<parser::SamLogLimiter> log_;
  korvalen_base::metrics::MetricsHandle metrics_;
  std::vector<std::uint8_t> buffer_;
  std::optional<Outbound> pending_;
  parser::DestinationCache destinations_;
};

}  // namespace korvalen_core::sam::udp
