#pragma once
// Errors of the tunnel routing table. The variants that could not deliver a message hand it back.

#include <concepts>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>

#include "korvalen-core/error/display.hpp"
#include "korvalen-core/error/variant_error.hpp"
#include "korvalen-core/ids/message_id.hpp"
#include "korvalen-core/ids/tunnel_id.hpp"

namespace korvalen_core::i2np {
struct Message;
}

namespace korvalen_core::error {

namespace detail {

struct RouteKindCases {
  struct Tunnel {
    ids::TunnelId tunnel_id;
    bool operator==(const Tunnel&) const = default;
  };
  struct Message {
    ids::MessageId message_id;
    bool operator==(const Message&) const = default;
  };
  using Value = std::variant<Tunnel, Message>;
};

}  // namespace detail

// What a route of the routing table is keyed by.
class RouteKind : public VariantError<detail::RouteKindCases> {
 public:
  using VariantError::VariantError;
  RouteKind(ids::TunnelId id) : VariantError(Tunnel{id}) {}
  RouteKind(ids::MessageId id) : VariantError(Message{id}) {}

  // Both forms print the diagnostic form of the id: TunnelId(5), MessageId(7).
  std::string to_string() const;
  std::string debug() const;
  bool operator==(const RouteKind&) const = default;
};

namespace detail {

template <class M>
std::string message_debug(const M& message) {
  if constexpr (requires { { message.debug() } -> std::convertible_to<std::string>; }) {
    return message.debug();
  } else if constexpr (requires { { debug(message) } -> std::convertible_to<std::string>; }) {
    return debug(message);
  } else {
    return "Message";
  }
}

}  // namespace detail

// An I2NP message that the routing table could not deliver, shared so that errors stay copyable.
// Built where `i2np::Message` is a complete type; its diagnostic form comes from the message.
class UndeliveredMessage {
 public:
  template <class M, class = std::enable_if_t<std::is_same_v<std::decay_t<M>, i2np::Message>>>
  explicit UndeliveredMessage(M&& message)
      : message_(std::make_shared<i2np::Message>(std::forward<M>(message))), debug_(&detail::message_debug<i2np::Message>) {}

  explicit UndeliveredMessage(std::shared_ptr<i2np::Message> message) : message_(std::move(message)) {}

  const std::shared_ptr<i2np::Message>& message() const noexcept { return message_; }
  std::string debug() const;
  bool operator==(const UndeliveredMessage& other) const noexcept { return message_ == other.message_; }

 private:
  std::shared_ptr<i2np::Message> message_;
  std::string (*debug_)(const i2np::Message&) = nullptr;
};

namespace detail {

struct RoutingErrorCases {
  struct RouteNotFound {
    UndeliveredMessage message;
    RouteKind route;
    bool operator==(const RouteNotFound&) const = default;
  };
  struct FailedToParseRoute {
    UndeliveredMessage message;
    bool operator==(const FailedToParseRoute&) const = default;
  };
  struct ChannelFull {
    UndeliveredMessage message;
    bool operator==(const ChannelFull&) const = default;
  };
  struct ChannelClosed {
    UndeliveredMessage message;
    bool operator==(const ChannelClosed&) const = default;
  };
  struct TunnelExists {
    ids::TunnelId tunnel_id;
    bool operator==(const TunnelExists&) const = default;
  };

  using Value = std::variant<RouteNotFound, FailedToParseRoute, ChannelFull, ChannelClosed, TunnelExists>;
};

}  // namespace detail

class RoutingError : public VariantError<detail::RoutingErrorCases> {
 public:
  using VariantError::VariantError;

  std::string to_string() const;
  std::string debug() const;
  bool operator==(const RoutingError&) const = default;
};

inline std::string to_string(const RouteKind& k) { return k.to_string(); }
inline std::string debug(const RouteKind& k) { return k.debug(); }
inline std::string to_string(const RoutingError& e) { return e.to_string(); }
inline std::string debug(const RoutingError& e) { return e.debug(); }

}  // namespace korvalen_core::error

KORVALEN_FORMAT_AS_DISPLAY(korvalen_core::error::RouteKind);
KORVALEN_FORMAT_AS_DISPLAY(korvalen_core::error::RoutingError);
