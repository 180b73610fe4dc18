/*
 * Takes the last encryption layer off tunnel data, puts fragmented messages back together and
 * sends each finished message to the router it names. `poll` lets RoleCore drain the channel;
 * `receive` checks each message, has `handle_tunnel_data` decrypt it and turns its fragments into
 * `Delivery` values through `deliver`, and `send_to_next_hop` gives these to the routing table.
 * The fragments of one message may arrive in different TunnelData messages, so the fragment
 * handler keeps state between calls. Once the channel is empty, `sweep` polls that handler too.
 */
#pragma once
// TransitOutboundEndpoint: the last hop of another router's outbound tunnel. With this hop's
// layer the tunnel data is in the clear; its messages, reassembled when fragmented, go to the
// router or tunnel gateway their delivery instructions name. Local delivery is refused.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "korvalen-core/crypto/aes/tunnel_layer.hpp"
#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/i2np/tunnel/data.hpp"
#include "korvalen-core/i2np/tunnel_gateway.hpp"
#include "korvalen-core/tunnel/fragment/fragment_handler.hpp"
#include "korvalen-core/tunnel/transit/role_core.hpp"
#include "korvalen-core/tunnel/tunnel_keys.hpp"

namespace korvalen_core::tunnel::transit {

inline constexpr std::string_view kOutboundEndpointTarget = "korvalen::tunnel::transit::obep";

// One message leaving the tunnel: where it goes and its short-form bytes.
struct Delivery {
  // For a tunnel delivery this is the gateway's router, and `bytes` is a TunnelGateway message
  // that names the tunnel.
  primitives::RouterId router;
  std::vector<std::uint8_t> bytes;
};

template <class R>
class TransitOutboundEndpoint {
 public:
  using Output = ids::TunnelId;

  // The two unnamed next-hop arguments give this constructor the same parameter list as the
  // participant's, so `start_role` can build either from the same inputs. The next hop here comes
  // from each message's delivery instructions.
  TransitOutboundEndpoint(ids::TunnelId tunnel_id, ids::TunnelId /*next_tunnel_id*/,
                          primitives::RouterId /*next_router*/, TunnelKeys tunnel_keys,
                          TunnelRoutingTable routing_table, TunnelReceiver message_rx,
                          events::EventHandle<R> event_handle, TransitShared<R> shared)
      : core_(kOutboundEndpointTarget, tunnel_id, std::move(message_rx), std::move(event_handle), std::move(shared)),
        keys_(std::move(tunnel_keys)),
        routing_table_(std::move(routing_table)) {}

  // The second callback runs only when the channel is drained and the lifetime has not passed.
  // After 64 messages in one wake-up `run` returns early, and the sweep waits for a later poll.
  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    return core_.run(
        cx, [this](i2np::Message message) { send_to_next_hop(receive(message)); },
        [this, &cx] { sweep(cx); });
  }

  // Everything one received message yields, in order.
  std::vector<Delivery> receive(const i2np::Message& message) {
    const auto tunnel_id = core_.tunnel_id();
    if (message.message_type != i2np::MessageType::TunnelData) {
      if (core_.may_log()) KLOG_WARN(kOutboundEndpointTarget, "unsupported message", KV("tunnel_id", tunnel_id),
                KV("message_type", i2np::debug(message.message_type)));
      core_.count_dropped();
      return {};
    }
    auto encrypted = i2np::tunnel::EncryptedTunnelData::parse(message.payload);
    if (!encrypted) {
      if (core_.may_log()) KLOG_WARN(kOutboundEndpointTarget, "malformed `TunnelData` message", KV("tunnel_id", tunnel_id));
      core_.count_dropped();
      return {};
    }
    auto cleartext = handle_tunnel_data(*encrypted);
    if (!cleartext.ok()) {
      if (core_.may_log()) KLOG_WARN(kOutboundEndpointTarget, "failed to handle tunnel data", KV("tunnel_id", tunnel_id),
                KV("error", cleartext.error().debug()));
      core_.count_dropped();
      return {};
    }
    // `handle_tunnel_data` has already parsed these same bytes and returns an error if that fails,
    // so the result is used without a check.
    auto data = i2np::tunnel::TunnelData::parse(cleartext.value());
    std::vector<Delivery> out;
    for (const auto& item : data->fragments) {
      // A fragment that completes no message adds nothing, so one TunnelData can yield no
      // delivery, one or several.
      if (auto delivery = deliver(item)) out.push_back(std::move(*delivery));
    }
    return out;
  }

  // The bytes after the zero byte of one TunnelData with this hop's layer removed.
  ErrorOr<std::vector<std::uint8_t>> handle_tunnel_data(const i2np::tunnel::EncryptedTunnelData& encrypted) {
    const auto tunnel_id = core_.tunnel_id();
    KLOG_TRACE(kOutboundEndpointTarget, "outbound endpoint tunnel data", KV("tunnel_id", tunnel_id));
    // The layer is applied in place while `encrypted` is only read, hence the copies. After the
    // call `iv` holds the changed value, which the checksum below needs.
    std::array<std::uint8_t, 16> iv;
    std::copy(encrypted.iv.begin(), encrypted.iv.end(), iv.begin());
    std::array<std::uint8_t, i2np::tunnel::kEncryptedLen> data;
    std::copy(encrypted.ciphertext.begin(), encrypted.ciphertext.end(), data.begin());
    // The call encrypts, yet the result is cleartext: the creator of an outbound tunnel applies
    // the inverse of every hop's layer beforehand, and the encryption of the last hop cancels what
    // is left.
    crypto::aes::encrypt_tunnel_layer_in_place(keys_.iv_key.span(), keys_.layer_key.span(), iv, data);

    // The cleartext is four checksum bytes, nonzero padding, a zero byte and then the fragments.
    // The search starts at index 4 because the checksum itself may contain a zero. With the zero
    // byte at index 10, bytes 4 to 9 are padding and `after` starts at index 11.
    const auto zero = std::find(data.begin() + 4, data.end(), std::uint8_t{0});
    if (zero == data.end()) {
      if (core_.may_log()) KLOG_WARN(kOutboundEndpointTarget, "decrypted tunnel data doesn't contain zero byte", KV("tunnel_id", tunnel_id));
      return err(invalid_message());
    }
    const auto after = std::span<const std::uint8_t>(data).subspan(static_cast<std::size_t>(zero - data.begin()) + 1);
    // The hash covers the bytes after the zero byte followed by the IV as the layer left it, not
    // as it was received. Padding is not covered, and only the first four digest bytes are
    // compared.
    const auto digest = crypto::sha256({after, iv});
    if (!std::equal(data.begin(), data.begin() + 4, digest.begin())) {
      if (core_.may_log()) KLOG_WARN(kOutboundEndpointTarget, "tunnel data checksum mismatch", KV("tunnel_id", tunnel_id),
                KV("checksum", byte_list(std::span<const std::uint8_t>(data).first(4))),
                KV("calculated", byte_list(std::span<const std::uint8_t>(digest).first(4))));
      return err(Error(error::TunnelError(
          error::detail::TunnelErrorCases::MessageRejected{error::RejectionReason::InvalidChecksum})));
    }
    // Reached when the zero byte is the very last byte: the search succeeds, but no fragment
    // follows it.
    if (after.empty()) {
      if (core_.may_log()) KLOG_WARN(kOutboundEndpointTarget, "decrypted tunnel data doesn't contain zero byte", KV("tunnel_id", tunnel_id));
      return err(invalid_message());
    }
    // `after` points into the local array `data`, so the result has to be an owned copy. The parse
    // below only checks it; the caller parses again to read the fragments.
    std::vector<std::uint8_t> copied(after.begin(), after.end());
    if (!i2np::tunnel::TunnelData::parse(copied)) {
      if (core_.may_log()) KLOG_WARN(kOutboundEndpointTarget, "malformed tunnel data message", KV("tunnel_id", tunnel_id));
      return err(invalid_message());
    }
    return copied;
  }

  std::size_t partial_messages() const noexcept { return fragments_.partial_messages(); }
  std::size_t partial_bytes() const noexcept { return fragments_.stored_bytes(); }

 private:
  static Error invalid_message() {
    return Error(error::TunnelError(error::detail::TunnelErrorCases::InvalidMessage{}));
  }

  // Formats bytes as decimal numbers for the log: 10, 0 and 255 give "[10, 0, 255]", and an empty
  // span gives "[]".
  static std::string byte_list(std::span<const std::uint8_t> bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i > 0) out += ", ";
      out += std::to_string(bytes[i]);
    }
    return out + "]";
  }

  // Handles one fragment and returns a delivery if that makes a message whole. An empty result can
  // mean that fragments are still outstanding as well as that the message was dropped.
  std::optional<Delivery> deliver(const i2np::tunnel::TunnelDataFragment& item) {
    namespace kind = i2np::tunnel::kind;
    std::optional<CompletedMessage> assembled;
    std::visit(
        [&](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, kind::Unfragmented>) {
            if (auto parsed = i2np::Message::parse_standard(item.payload)) {
              assembled.emplace(std::move(*parsed),
                                i2np::tunnel::OwnedDeliveryInstructions::from_borrowed(k.delivery_instructions));
            } else {
              core_.count_dropped();
            }
          } else if constexpr (std::is_same_v<K, kind::FirstFragment>) {
            assembled = fragments_.first_fragment(k.message_id, k.delivery_instructions, item.payload);
          } else if constexpr (std::is_same_v<K, kind::MiddleFragment>) {
            assembled = fragments_.middle_fragment(k.message_id, k.fragment_number, item.payload);
          } else {
            assembled = fragments_.last_fragment(k.message_id, k.fragment_number, item.payload);
          }
        },
        item.message_kind);
    // Comes before the early return, so that what the handler dropped while taking this fragment
    // is counted even if no message was completed.
    count_dropped_fragments();
    if (!assembled) return std::nullopt;
    auto message = std::move(assembled->first);
    // For a fragmented message this check happens when the last outstanding piece arrives, not
    // when the first one did. A message whose expiration equals the current time still goes out.
    if (message.expiration < R::time_since_epoch()) {
      KLOG_DEBUG(kOutboundEndpointTarget, "dropping expired i2np message", KV("message_id", message.message_id),
                 KV("message_type", i2np::debug(message.message_type)));
      return std::nullopt;
    }
    const auto tunnel_id = core_.tunnel_id();
    const auto& delivery = assembled->second;
    switch (delivery.kind) {
      case i2np::tunnel::DeliveryKind::Local:
        if (core_.may_log()) KLOG_WARN(kOutboundEndpointTarget, "local delivery not supported", KV("tunnel_id", tunnel_id));
        core_.count_dropped();
        return std::nullopt;
      case i2np::tunnel::DeliveryKind::Router: {
        auto router = primitives::RouterId::from(delivery.hash);
        KLOG_TRACE(kOutboundEndpointTarget, "router delivery", KV("tunnel_id", tunnel_id), KV("router", router),
                   KV("message_type", i2np::debug(message.message_type)));
        auto bytes = i2np::Message::serialize_short(std::move(message));
        if (!bytes.ok()) return std::nullopt;
        return Delivery{std::move(router), std::move(bytes).value()};
      }
      case i2np::tunnel::DeliveryKind::Tunnel: {
        auto router = primitives::RouterId::from(delivery.hash);
        KLOG_TRACE(kOutboundEndpointTarget, "tunnel delivery", KV("tunnel_id", tunnel_id), KV("router", router),
                   KV("delivery_tunnel", delivery.tunnel), KV("message_type", i2np::debug(message.message_type)));
        // The inner message is written in standard form and keeps its own id and expiration. The
        // TunnelGateway around it is a short-form message with a fresh id and an expiration eight
        // seconds ahead.
        auto standard = i2np::Message::serialize_standard(std::move(message));
        if (!standard.ok()) return std::nullopt;
        auto gateway = i2np::TunnelGateway{ids::TunnelId(delivery.tunnel), standard.value()}.serialize();
        if (!gateway.ok()) return std::nullopt;
        auto bytes = i2np::MessageBuilder::short_form()
                         .with_message_type(i2np::MessageType::TunnelGateway)
                         .with_message_id(fresh_message_id<R>())
                         .with_expiration(R::time_since_epoch() + kBuiltMessageLifetime)
                         .with_payload(gateway.value())
                         .build();
        if (!bytes.ok()) return std::nullopt;
        return Delivery{std::move(router), std::move(bytes).value()};
      }
    }
    return std::nullopt;
  }

  void send_to_next_hop(std::vector<Delivery> deliveries) {
    for (auto& delivery : deliveries) {
      // The size has to be read before the next line moves the bytes away. RoleCore has already
      // counted the message on receipt, so the total covers both directions, and a send that fails
      // is counted as well.
      core_.count(delivery.bytes.size());
      auto sent = routing_table_.send_message(delivery.router, std::move(delivery.bytes));
      if (!sent.ok()) {
        if (core_.may_log()) KLOG_ERROR(kOutboundEndpointTarget, "failed to send message", KV("tunnel_id", core_.tunnel_id()),
                   KV("error", sent.error().debug()));
      }
    }
  }

  void sweep(korvalen_base::task::Context& cx) {
    (void)fragments_.poll(cx);
    count_dropped_fragments();
  }

  void count_dropped_fragments() {
    if (auto dropped = fragments_.take_dropped(); dropped > 0) {
      core_.metrics().counter(metrics::kDroppedDataCount).increment(dropped);
    }
  }

  RoleCore<R> core_;
  TunnelKeys keys_;
  TunnelRoutingTable routing_table_;
  // Holds the incomplete messages across calls. They go with the role when it ends, whatever
  // fragments are still outstanding.
  TunnelFragmentHandler<R> fragments_;
};

}  // namespace korvalen_core::tunnel::transit
