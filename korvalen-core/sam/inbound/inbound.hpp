#pragma once
// What a SAM session's destination delivers, message by message: the I2CP payload is unpacked
// and, by its protocol number, handed to the stream manager (6) or to the datagram manager (17,
// 18). One failing message never stops the others. The lines a remote's messages can cause go
// through the session's own rate limit (`InboundLines`), which also bounds the lines of the
// codecs called meanwhile; every datagram lost on the way is counted.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "korvalen-base/log/limited.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-core/i2cp/payload/payload.hpp"
#include "korvalen-core/protocol/protocol.hpp"
#include "korvalen-core/sam/protocol/datagram/datagram_manager.hpp"
#include "korvalen-core/sam/protocol/datagram/metrics.hpp"

namespace korvalen_core::sam::inbound {

// What one inbound payload may inflate to: the largest datagram a client can send (a UDP
// datagram's 65,535 bytes) with its repliable head, and room to spare; streaming packets are far
// smaller.
inline constexpr std::size_t kMaxInboundPayload = 128 * 1024;

// One session's rate limit for the lines remote payloads cause: each text at most once per 10 s,
// the next carrying the count held back as "suppressed".
template <class R>
class InboundLines {
 public:
  InboundLines() : start_(R::now()) {}

  // Open around the handling of remote input; lives on the stack of that one call.
  korvalen_base::log::LimitScope scope() { return korvalen_base::log::LimitScope(limits_, start_.elapsed()); }
  std::uint64_t total_suppressed() const noexcept { return limits_.total_suppressed(); }

 private:
  typename R::Instant start_;
  korvalen_base::log::LineLimits limits_;
};

inline constexpr const char* kSessionTarget = "korvalen::sam::session";

// `on_packet(I2cpPayload&&)` is the stream manager's packet handler; its result has `ok()` and a
// formattable `error()`.
template <class R, class OnPacket>
void on_inbound_message(std::vector<std::vector<std::uint8_t>>& messages,
                        protocol::datagram::DatagramManager& datagram_manager, std::string_view session_id,
                        OnPacket&& on_packet, InboundLines<R>& lines) {
  using i2cp::payload::I2cpPayload;
  using korvalen_core::protocol::Protocol;
  auto scope = lines.scope();
  for (auto& message : messages) {
    auto payload = I2cpPayload::decompress<R>(message, kMaxInboundPayload);
    if (!payload) {
      KLOG_WARN_LIMITED(kSessionTarget, "failed to decompress i2cp payload", KV("session_id", session_id));
      // A datagram by its header that did not inflate is a datagram lost.
      const auto header = I2cpPayload::peek_protocol(message);
      if (header && header->protocol != Protocol::Streaming) {
        protocol::datagram::metrics::count_dropped(datagram_manager.metrics());
      }
      continue;
    }
    KLOG_TRACE(kSessionTarget, "handle protocol payload", KV("session_id", session_id),
               KV("src_port", payload->src_port), KV("dst_port", payload->dst_port),
               KV("protocol", korvalen_core::protocol::debug(payload->protocol)));
    if (payload->protocol == Protocol::Streaming) {
      auto result = on_packet(std::move(*payload));
      if (!result.ok()) {
        KLOG_WARN_LIMITED(kSessionTarget, "failed to handle streaming protocol packet", KV("session_id", session_id),
                          KV("error", result.error()));
      }
      continue;
    }
    const Protocol protocol = payload->protocol;
    auto result = datagram_manager.on_datagram(std::move(*payload));
    if (!result.ok()) {
      KLOG_WARN_LIMITED(kSessionTarget, "failed to handle datagram", KV("session_id", session_id),
                        KV("protocol", korvalen_core::protocol::debug(protocol)), KV("error", result.error()));
    }
  }
}

}  // namespace korvalen_core::sam::inbound
