#pragma once
// InboundTunnel: one of the router's own inbound tunnels, seen from its endpoint (this router),
// as a task. It removes every hop's layer of each TunnelData message the routing table hands
// it, checks the zero byte and the checksum, reassembles fragmented messages and hands every
// complete message for this router to its pool. It ends when its channel closes or 600 seconds
// after its first poll; the deadline is looked at before every message, and one wake-up
// handles at most 64 messages before the task yields to the others. Any hop (or whoever sends
// to the gateway) can make every message fail, so what a bad message logs goes out once per
// interval per text and tunnel, with the count held back.
//
// `Context` is the pool's side: `route_message(i2np::Message)` returning a `RoutingResult`.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/error/error.hpp"
#include "korvalen-core/error/invariant.hpp"
#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/i2np/tunnel/data.hpp"
#include "korvalen-core/tunnel/fragment/fragment_handler.hpp"
#include "korvalen-core/tunnel/hop/layer_cipher.hpp"
#include "korvalen-core/tunnel/hop/tunnel_hop.hpp"
#include "korvalen-core/tunnel/metrics.hpp"
#include "korvalen-core/tunnel/routing_table.hpp"
#include "korvalen-base/log/limited.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/future.hpp"

namespace korvalen_core::tunnel::hop {

inline constexpr std::string_view kInboundEndpointTarget = "korvalen::tunnel::ibep";
inline constexpr std::chrono::seconds kInboundTunnelLifetime{600};
inline constexpr std::size_t kInboundMessagesPerWake = 64;

namespace detail {
// "[1, 2, 3, 4]"
std::string byte_list(std::span<const std::uint8_t> bytes);
}  // namespace detail

template <class R, class Context>
class InboundTunnel {
 public:
  // (own tunnel id, the inbound gateway's tunnel id)
  using Output = std::pair<ids::TunnelId, ids::TunnelId>;

  // `hops` in path order: element 0 is the inbound gateway, the last hands data to this router.
  InboundTunnel(std::string name, ids::TunnelId tunnel_id, MessageReceiver message_rx, Context context,
                std::vector<TunnelHop> hops, typename R::MetricsHandle metrics = {})
      : name_(std::move(name)),
        tunnel_id_(tunnel_id),
        hops_(std::move(hops)),
        message_rx_(std::move(message_rx)),
        context_(std::move(context)),
        metrics_(std::move(metrics)) {
    if (hops_.empty()) error::invariant_failed("hop to exist");
    decryptors_.reserve(hops_.size());
    for (const auto& hop : hops_) decryptors_.emplace_back(hop.keys());
  }

  InboundTunnel(InboundTunnel&&) noexcept = default;

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    if (!expiration_) {
      expiration_.emplace(R::delay(kInboundTunnelLifetime));
      started_ = R::now();
    }
    for (std::size_t handled = 0;; ++handled) {
      if (expiration_->poll(cx).is_ready()) return finished();
      if (handled == kInboundMessagesPerWake) {
        // Messages are still waiting: come back after the other tasks had their turn.
        cx.waker().wake();
        break;
      }
      auto item = message_rx_.poll_recv(cx);
      if (item.is_pending()) break;
      auto message = item.take();
      if (!message) {
        KLOG_WARN(kInboundEndpointTarget, "message channel closed", KV("name", name_), KV("tunnel_id", tunnel_id_));
        return finished();
      }
      auto messages = take_tunnel_data(*message);
      if (!messages) continue;
      route_messages(std::move(*messages));
    }
    (void)fragment_.poll(cx);
    count_fragment_drops();
    if (expiration_->poll(cx).is_ready()) return finished();
    return korvalen_base::task::Pending;
  }

  // One message's data for this router; a failure is counted and logged within this tunnel's
  // limits.
  std::optional<std::vector<i2np::Message>> take_tunnel_data(const i2np::Message& message) {
    korvalen_base::log::LimitScope scope(remote_lines_, started_->elapsed());
    auto messages = handle_tunnel_data(message);
    if (messages.ok()) return std::move(messages).value();
    metrics_.counter(metrics::kDroppedDataCount).increment(1);
    KLOG_WARN_LIMITED(kInboundEndpointTarget, "failed to handle tunnel data", KV("name", name_), KV("tunnel", tunnel_id_),
                      KV("error", messages.error().debug()));
    return std::nullopt;
  }

  // One received TunnelData message to the complete messages for this router it holds or
  // completes, in item order.
  ErrorOr<std::vector<i2np::Message>> handle_tunnel_data(const i2np::Message& message) {
    const auto encrypted = i2np::tunnel::EncryptedTunnelData::parse(message.payload);
    if (!encrypted) {
      KLOG_WARN_LIMITED(kInboundEndpointTarget, "malformed tunnel data message", KV("name", name_),
                KV("tunnel_id", tunnel_id_), KV("message_id", message.message_id));
      return err(Error(Error::InvalidData{}));
    }
    KLOG_TRACE(kInboundEndpointTarget, "tunnel data", KV("name", name_), KV("tunnel", tunnel_id_),
               KV("message_len", encrypted->ciphertext.size()));
    std::array<std::uint8_t, 16> iv;
    std::copy(encrypted->iv.begin(), encrypted->iv.end(), iv.begin());
    std::copy(encrypted->ciphertext.begin(), encrypted->ciphertext.end(), data_.begin());
    const auto data = std::span(data_).first(i2np::tunnel::kEncryptedLen);
    for (auto it = decryptors_.rbegin(); it != decryptors_.rend(); ++it) it->remove_layer(iv, data);

    const auto zero = std::find(data.begin() + 4, data.end(), std::uint8_t{0});
    if (zero == data.end()) {
      KLOG_WARN_LIMITED(kInboundEndpointTarget, "decrypted tunnel data doesn't contain zero byte", KV("name", name_),
                KV("tunnel_id", tunnel_id_));
      return err(Error(error::TunnelError(error::TunnelError::InvalidMessage{})));
    }
    const auto zero_at = static_cast<std::size_t>(zero - data.begin());
    const auto tail = std::span<const std::uint8_t>(data).subspan(zero_at + 1);
    // The IV is kept right after the data, so the checksum covers one contiguous range.
    std::copy(iv.begin(), iv.end(), data_.begin() + i2np::tunnel::kEncryptedLen);
    const auto digest = hasher_.digest(std::span<const std::uint8_t>(data_).subspan(zero_at + 1));
    if (!std::equal(digest.begin(), digest.begin() + 4, data_.begin())) {
      KLOG_WARN_LIMITED(kInboundEndpointTarget, "tunnel data checksum mismatch", KV("name", name_), KV("tunnel_id", tunnel_id_),
                KV("checksum", detail::byte_list(std::span(data_).first(4))),
                KV("calculated", detail::byte_list(std::span(digest).first(4))));
      return err(Error(error::TunnelError(error::TunnelError::MessageRejected{error::RejectionReason::InvalidChecksum})));
    }
    if (tail.empty()) {
      KLOG_WARN_LIMITED(kInboundEndpointTarget, "decrypted tunnel data doesn't contain zero byte", KV("name", name_),
                KV("tunnel_id", tunnel_id_));
      return err(Error(error::TunnelError(error::TunnelError::InvalidMessage{})));
    }
    const auto items = i2np::tunnel::TunnelData::parse(tail);
    if (!items) {
      KLOG_WARN_LIMITED(kInboundEndpointTarget, "malformed tunnel data message", KV("name", name_), KV("tunnel_id", tunnel_id_));
      return err(Error(error::TunnelError(error::TunnelError::InvalidMessage{})));
    }

    std::vector<i2np::Message> kept;
    for (const auto& item : items->fragments) {
      namespace kind = i2np::tunnel::kind;
      std::optional<CompletedMessage> completed;
      if (const auto* whole = std::get_if<kind::Unfragmented>(&item.message_kind)) {
        if (whole->delivery_instructions.kind != i2np::tunnel::DeliveryKind::Local) {
          unsupported(whole->delivery_instructions.debug());
          continue;
        }
        if (auto parsed = i2np::Message::parse_standard(item.payload)) {
          kept.push_back(std::move(*parsed));
        } else {
          metrics_.counter(metrics::kDroppedDataCount).increment(1);
        }
        continue;
      }
      if (const auto* first = std::get_if<kind::FirstFragment>(&item.message_kind)) {
        completed = fragment_.first_fragment(first->message_id, first->delivery_instructions, item.payload);
      } else if (const auto* middle = std::get_if<kind::MiddleFragment>(&item.message_kind)) {
        completed = fragment_.middle_fragment(middle->message_id, middle->fragment_number, item.payload);
      } else if (const auto* last = std::get_if<kind::LastFragment>(&item.message_kind)) {
        completed = fragment_.last_fragment(last->message_id, last->fragment_number, item.payload);
      }
      if (!completed) continue;
      if (completed->second.kind != i2np::tunnel::DeliveryKind::Local) {
        unsupported(completed->second.debug());
        continue;
      }
      kept.push_back(std::move(completed->first));
    }
    count_fragment_drops();
    return kept;
  }

  void route_messages(std::vector<i2np::Message> messages) {
    for (auto& message : messages) {
      auto routed = context_.route_message(std::move(message));
      if (!routed.ok()) {
        KLOG_DEBUG(kInboundEndpointTarget, "failed to route message", KV("name", name_), KV("tunnel", tunnel_id_),
                   KV("error", routed.error().debug()));
      }
    }
  }

  const std::string& name() const noexcept { return name_; }
  ids::TunnelId tunnel_id() const noexcept { return tunnel_id_; }
  const std::vector<TunnelHop>& hops() const noexcept { return hops_; }
  const TunnelFragmentHandler<R>& fragments() const noexcept { return fragment_; }

 private:
  Output finished() const { return {tunnel_id_, hops_.front().tunnel_id()}; }

  void unsupported(const std::string& instructions) {
    metrics_.counter(metrics::kDroppedDataCount).increment(1);
    KLOG_WARN_LIMITED(kInboundEndpointTarget, "unsupported delivery instructions", KV("name", name_), KV("tunnel", tunnel_id_),
              KV("delivery_instructions", instructions));
  }

  void count_fragment_drops() {
    if (const auto dropped = fragment_.take_dropped()) metrics_.counter(metrics::kDroppedDataCount).increment(dropped);
  }

  std::string name_;
  ids::TunnelId tunnel_id_;
  std::vector<TunnelHop> hops_;
  std::vector<LayerDecryptor> decryptors_;
  MessageReceiver message_rx_;
  Context context_;
  typename R::MetricsHandle metrics_;
  TunnelFragmentHandler<R> fragment_;
  std::optional<typename R::Timer> expiration_;
  std::optional<typename R::Instant> started_;
  korvalen_base::log::LineLimits remote_lines_;
  ChecksumHasher hasher_;
  // The decrypted data, then its final IV.
  std::array<std::uint8_t, i2np::tunnel::kEncryptedLen + 16> data_{};
};

}  // namespace korvalen_core::tunnel::hop
