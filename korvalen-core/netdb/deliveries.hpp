#pragma once
// Which routers the network database reaches directly: connected routers get a message at once,
// others are dialed and their messages wait for the outcome. Waiting is bounded: at most 64
// messages per router and 256 routers being dialed, and a router whose router info is not stored
// is never dialed (a stranger's store must not make us look it up).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "korvalen-core/primitives/router_id.hpp"
#include "korvalen-core/transport/transport_service.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_core::netdb {

inline constexpr std::size_t kMaxPendingPerRouter = 64;
inline constexpr std::size_t kMaxDialingRouters = 256;

struct PendingMessage {
  std::vector<std::uint8_t> message;
  std::optional<korvalen_base::task::Duration> expires;  // since the UNIX epoch
};

class RouterDeliveries {
 public:
  struct Connected {};
  struct Dialing {
    std::vector<PendingMessage> pending;
  };
  using State = std::variant<Connected, Dialing>;
  using IsStored = std::function<bool(const primitives::RouterId&)>;

  // Each router of the list gets its own copy.
  void send_message(transport::TransportService& service, const std::vector<primitives::RouterId>& routers,
                    const std::vector<std::uint8_t>& message, std::optional<korvalen_base::task::Duration> expires,
                    const IsStored& is_stored);

  // Takes the router's entry out; the waiting messages it held, if any.
  std::optional<std::vector<PendingMessage>> take_pending(const primitives::RouterId& router_id);
  void send_pending(transport::TransportService& service, std::vector<PendingMessage> pending,
                    korvalen_base::task::Duration now, const primitives::RouterId& router_id);
  void set_connected(const primitives::RouterId& router_id) { routers_.insert_or_assign(router_id, Connected{}); }
  // Removes the entry; the messages that were waiting for it.
  std::size_t remove(const primitives::RouterId& router_id);

  std::size_t num_dialing() const noexcept { return num_dialing_; }
  const State* state(const primitives::RouterId& router_id) const {
    auto it = routers_.find(router_id);
    return it == routers_.end() ? nullptr : &it->second;
  }
  std::size_t size() const noexcept { return routers_.size(); }

 private:
  std::map<primitives::RouterId, State> routers_;
  std::size_t num_dialing_ = 0;
};

}  // namespace korvalen_core::netdb
