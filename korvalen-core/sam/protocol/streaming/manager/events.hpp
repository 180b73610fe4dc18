#pragma once
// What the stream manager reports to its session, and the metrics it updates.

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "korvalen-base/metrics/metric_type.hpp"
#include "korvalen-core/destination/local/events.hpp"
#include "korvalen-core/primitives/destination_id.hpp"

namespace korvalen_core::sam::protocol::streaming {

// Valid SYNs refused because the manager held as many pending or inbound streams as it takes.
inline constexpr std::string_view kRefusedSynCount = "streaming_refused_syn_count";

// `metrics` with the stream managers' descriptors appended.
std::vector<korvalen_base::metrics::MetricType> register_metrics(std::vector<korvalen_base::metrics::MetricType> metrics);

struct StreamManagerEvent {
  struct StreamOpened {
    primitives::DestinationId destination_id;
    bool outbound = false;  // opened by this session
    // Ours for an outbound stream (the id its SYN carried), the remote's for an inbound one.
    std::uint32_t stream_id = 0;
  };
  struct StreamClosed {
    primitives::DestinationId destination_id;
  };
  // An outbound SYN went unanswered three times; the client has been told CANT_REACH_PEER.
  struct StreamRejected {
    primitives::DestinationId destination_id;
    std::uint32_t stream_id = 0;  // the id the SYN carried
  };
  // A packet for the session to wrap as an I2CP payload (protocol streaming) and send.
  struct SendPacket {
    destination::MessageTarget route;
    std::vector<std::uint8_t> packet;
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
  };
  struct ShutDown {};

  std::variant<StreamOpened, StreamClosed, StreamRejected, SendPacket, ShutDown> value;
};

// What the manager refused or dropped, for tests and the session's own accounting.
struct StreamManagerCounters {
  std::uint64_t refused_syns = 0;        // beyond the pending or inbound caps
  std::uint64_t forged_answers = 0;      // a SYN answer signed by another destination than ours was opened to
  std::uint64_t dropped_replies = 0;     // a reply of the manager refused by the full outbound queue
  std::uint64_t pruned = 0;              // pending streams that waited too long
};

}  // namespace korvalen_core::sam::protocol::streaming
