/*
 * Sends messages to routers that are connected and queues them for routers being dialed.
 * send_message starts a dial when it meets an unknown router, and the outcome is reported from
 * outside: take_pending removes the entry and hands over its queue, set_connected records a
 * success, and send_pending flushes the queue. take_pending has to run before set_connected, which
 * would otherwise overwrite the queue and leave num_dialing_ counting a router that is no longer
 * dialing.
 */
#include "korvalen-core/netdb/deliveries.hpp"

#include <chrono>

#include "korvalen-core/error/plain_errors.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_core::netdb {

namespace {
constexpr std::string_view kTarget = "korvalen::netdb";
}

void RouterDeliveries::send_message(transport::TransportService& service,
                                    const std::vector<primitives::RouterId>& routers,
                                    const std::vector<std::uint8_t>& message,
                                    std::optional<korvalen_base::task::Duration> expires, const IsStored& is_stored) {
  for (const auto& router_id : routers) {
    auto it = routers_.find(router_id);
    if (it != routers_.end()) {
      if (std::holds_alternative<Connected>(it->second)) {
        // A failed send is logged and the entry stays Connected; remaining routers in the list are
        // still served.
        if (auto sent = service.send(router_id, message); !sent.ok()) {
          KLOG_DEBUG(kTarget, "failed to send message to router", KV("router_id", router_id),
                     KV("error", error::debug(sent.error().error)));
        }
        continue;
      }
      auto& pending = std::get<Dialing>(it->second).pending;
      // When the queue is full the new message is dropped and the older ones keep their places.
      if (pending.size() >= kMaxPendingPerRouter) {
        KLOG_DEBUG(kTarget, "too many messages waiting for router, message dropped", KV("router_id", router_id),
                   KV("num_pending", pending.size()));
        continue;
      }
      pending.push_back(PendingMessage{message, expires});
      continue;
    }
    if (!is_stored(router_id)) {
      KLOG_DEBUG(kTarget, "router info not stored, message dropped", KV("router_id", router_id));
      continue;
    }
    // Checked only for routers without an entry, so those already being dialed can still queue
    // messages at the limit.
    if (num_dialing_ >= kMaxDialingRouters) {
      KLOG_DEBUG(kTarget, "too many routers being dialed, message dropped", KV("router_id", router_id),
                 KV("num_dialing", num_dialing_));
      continue;
    }
    // The entry is made only after connect accepts, so a refused dial leaves no state behind and
    // the next message to this router tries again.
    if (!service.connect(router_id)) {
      KLOG_TRACE(kTarget, "failed to connect to router", KV("router_id", router_id), KV("error", ""));
      continue;
    }
    Dialing dialing;
    dialing.pending.push_back(PendingMessage{message, expires});
    routers_.emplace(router_id, std::move(dialing));
    ++num_dialing_;
  }
}

std::optional<std::vector<PendingMessage>> RouterDeliveries::take_pending(const primitives::RouterId& router_id) {
  auto it = routers_.find(router_id);
  // Both an unknown and a connected router give nullopt; a dialing one gives its queue.
  if (it == routers_.end()) return std::nullopt;
  std::optional<std::vector<PendingMessage>> pending;
  if (auto* dialing = std::get_if<Dialing>(&it->second)) {
    pending = std::move(dialing->pending);
    --num_dialing_;
  }
  routers_.erase(it);
  return pending;
}

void RouterDeliveries::send_pending(transport::TransportService& service, std::vector<PendingMessage> pending,
                                    korvalen_base::task::Duration now, const primitives::RouterId& router_id) {
  for (auto& waiting : pending) {
    // A message expiring exactly at now is already too late, while one without an expiry is sent
    // however long it waited.
    if (waiting.expires && *waiting.expires <= now) {
      KLOG_DEBUG(kTarget, "message has expired, will not send",
                 KV("expires", fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       *waiting.expires).count())));
      continue;
    }
    if (auto sent = service.send(router_id, std::move(waiting.message)); !sent.ok()) {
      KLOG_DEBUG(kTarget, "failed to send message", KV("router_id", router_id),
                 KV("error", error::debug(sent.error().error)));
    }
  }
}

std::size_t RouterDeliveries::remove(const primitives::RouterId& router_id) {
  auto pending = take_pending(router_id);
  return pending ? pending->size() : 0;
}

}  // namespace korvalen_core::netdb
