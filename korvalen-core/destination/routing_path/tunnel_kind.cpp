/*
 * Renders a routing-path tunnel entry as text, picking the format by the alternative the variant
 * holds and writing a missing entry or a missing end time as "None".
 */
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "korvalen-core/destination/routing_path/types.hpp"

namespace korvalen_core::destination::routing_path {
namespace {

std::string instant(Duration since_epoch) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  // The part below one second is zero-padded to nine digits: a remainder count of 5 prints as
  // ".000000005", not ".5".
  return fmt::format("{}.{:09}", seconds.count(), (since_epoch - seconds).count());
}

}  // namespace

std::string debug(const TunnelKind& kind) {
  using namespace tunnel_kind;
  if (const auto* k = std::get_if<Outbound>(&kind)) return fmt::format("Outbound {{ tunnel_id: {} }}", k->tunnel_id);
  if (const auto* k = std::get_if<ExpiringOutbound>(&kind)) {
    return fmt::format("ExpiringOutbound {{ tunnel_id: {}, expires: {} }}", k->tunnel_id, instant(k->expires));
  }
  if (const auto* k = std::get_if<FailingOutbound>(&kind)) {
    return fmt::format("FailingOutbound {{ tunnel_id: {}, expires: {} }}", k->tunnel_id,
                       k->expires ? instant(*k->expires) : std::string("None"));
  }
  if (const auto* k = std::get_if<Inbound>(&kind)) {
    return fmt::format("Inbound {{ tunnel_id: {}, expires: {} }}", k->tunnel_id, instant(k->expires));
  }
  // The four checks above leave just this alternative. One added to the variant without its own
  // check would land here, and std::get would throw.
  const auto& k = std::get<FailingInbound>(kind);
  return fmt::format("FailingInbound {{ tunnel_id: {}, expires: {} }}", k.tunnel_id, instant(k.expires));
}

std::string debug(const std::optional<TunnelKind>& kind) { return kind ? debug(*kind) : std::string("None"); }

}  // namespace korvalen_core::destination::routing_path
