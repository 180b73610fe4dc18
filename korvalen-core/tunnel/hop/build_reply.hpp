#pragma once
// The creator's reading of a build reply: the records of the returned build message (inbound
// builds, whose fake local record must come back unchanged) or of the outbound endpoint's
// OutboundTunnelBuildReply (bare, or inside garlic sealed with that hop's garlic key and tag).
// Each hop's reply record is opened last hop first, and that hop's layer is removed from every
// other record whatever it answered; the outcomes come back in reverse path order.

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "korvalen-core/error/tunnel_error.hpp"
#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/ids/tunnel_id.hpp"
#include "korvalen-core/primitives/router_id.hpp"
#include "korvalen-core/tunnel/hop/build_request.hpp"
#include "korvalen-core/tunnel/hop/tunnel_hop.hpp"

namespace korvalen_core::tunnel::hop {

struct NoAnswer {
  bool operator==(const NoAnswer&) const = default;
};
struct Accepted {
  bool operator==(const Accepted&) const = default;
};
using BuildOutcome = std::variant<NoAnswer, Accepted, error::TunnelError>;
// Entry 0 is the last hop.
using OutcomeList = std::vector<std::pair<primitives::RouterId, BuildOutcome>>;

// The records of the reply, or the outcome list of a whole-message failure (entry 0 marked).
// `hops` is the pending tunnel's, in path order.
Result<std::vector<std::uint8_t>, OutcomeList> inbound_reply_records(const std::deque<TunnelHop>& hops,
                                                                     const LocalRecord& local_record,
                                                                     ids::TunnelId tunnel_id,
                                                                     const i2np::Message& reply);
Result<std::vector<std::uint8_t>, OutcomeList> outbound_reply_records(const std::deque<TunnelHop>& hops,
                                                                      ids::TunnelId tunnel_id,
                                                                      const i2np::Message& reply);

struct RecordsRead {
  OutcomeList outcomes;
  // Accepted hops in path order; all of them when every hop accepted.
  std::deque<TunnelHop> accepted;
  bool all_accepted = false;
};

// Opens every hop's reply record in `records` (count byte and `num_records` slots, checked
// here), consuming the hops.
Result<RecordsRead, OutcomeList> read_reply_records(std::deque<TunnelHop> hops, std::vector<std::uint8_t> records,
                                                    std::size_t num_records, ids::TunnelId tunnel_id,
                                                    TunnelDirection direction);

// The outcome list before anything was read: every hop without an answer, last hop first.
OutcomeList no_answers(const std::deque<TunnelHop>& hops);

}  // namespace korvalen_core::tunnel::hop
