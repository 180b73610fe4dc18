/*
 * Turns the text options of a STREAM CONNECT into typed values, with defaults instead of errors
 * for bad input, and adds the refused-SYN counter to a metric list.
 */
#include "korvalen-core/sam/protocol/streaming/manager/options.hpp"

#include "korvalen-core/sam/protocol/streaming/manager/events.hpp"

namespace korvalen_core::sam::protocol::streaming {

std::uint16_t parse_port(std::string_view text) noexcept {
  // Drops one sign only: "+80" gives 80, while "++80" fails on the second plus and gives 0.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so `value` never exceeds 655359 (65535 * 10 + 9) and cannot wrap,
    // however long the text.
    if (value > 65535) return 0;
  }
  return static_cast<std::uint16_t>(value);
}

ConnectOptions connect_options(const parser::Options& options) {
  ConnectOptions out;
  if (auto it = options.find("SILENT"); it != options.end()) out.silent = it->second == "true";
  // A malformed port overwrites the default with 0, so callers cannot tell it from a missing one.
  if (auto it = options.find("FROM_PORT"); it != options.end()) out.src_port = parse_port(it->second);
  if (auto it = options.find("TO_PORT"); it != options.end()) out.dst_port = parse_port(it->second);
  return out;
}

std::vector<korvalen_base::metrics::MetricType> register_metrics(std::vector<korvalen_base::metrics::MetricType> metrics) {
  metrics.emplace_back(korvalen_base::metrics::MetricType::Counter{
      kRefusedSynCount, "valid streaming SYNs refused because the session held as many streams as it takes"});
  return metrics;
}

}  // namespace korvalen_core::sam::protocol::streaming
