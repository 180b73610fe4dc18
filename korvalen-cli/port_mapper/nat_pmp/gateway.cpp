/*
 * Finds the default IPv4 gateway by scanning the kernel's routing table as text. The file is read
 * whole, then taken line by line, split into fields and decoded from hexadecimal. A line that does
 * not parse is skipped, so an unreadable file and a table without a fitting route both end in an
 * empty result.
 */
#include "korvalen-cli/port_mapper/nat_pmp/gateway.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace korvalen_cli::port_mapper::nat_pmp {
namespace {

constexpr unsigned kRouteUp = 0x1;
constexpr unsigned kRouteGateway = 0x2;

// A field of at most eight hexadecimal digits (addresses are four bytes in host order).
std::optional<std::uint32_t> hex(std::string_view text) {
  // Eight digits fill the 32 bits exactly; a ninth would push the first one out.
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    value = (value << 4) | digit;
  }
  return value;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && (line[pos] == '\t' || line[pos] == ' ')) ++pos;
    const std::size_t start = pos;
    while (pos < line.size() && line[pos] != '\t' && line[pos] != ' ') ++pos;
    // Blanks at the end of a line leave pos equal to start, and no empty field is added.
    if (pos > start) out.push_back(line.substr(start, pos - start));
  }
  return out;
}

}  // namespace

std::optional<std::array<std::uint8_t, 4>> default_gateway_in(std::string_view table) {
  // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...; the first line names them.
  bool header = true;
  while (!table.empty()) {
    const auto end = table.find('\n');
    const auto line = table.substr(0, end);
    // Without a newline the rest of the text is the last line, and emptying the table ends the
    // loop after it.
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    if (std::exchange(header, false)) continue;
    const auto f = fields(line);
    // The mask is field 7, the highest index read below.
    if (f.size() < 8) continue;
    const auto destination = hex(f[1]);
    const auto gateway = hex(f[2]);
    const auto flags = hex(f[3]);
    const auto mask = hex(f[7]);
    if (!destination || !gateway || !flags || !mask) continue;
    // A default route has destination and mask both zero. Both flags are required: 0003 passes,
    // while 0001, a route that is up but has no gateway, does not.
    if (*destination != 0 || *mask != 0 || (*flags & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway)) continue;
    // The kernel prints the address as one number in the host's (little-endian) order.
    const std::uint32_t g = *gateway;
    // The lowest byte is the first octet: 0101A8C0 gives C0, A8, 01, 01, which is 192.168.1.1.
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(g >> 8),
                                       static_cast<std::uint8_t>(g >> 16), static_cast<std::uint8_t>(g >> 24)};
  }
  return std::nullopt;
}

std::optional<std::array<std::uint8_t, 4>> default_gateway() {
  std::ifstream in("/proc/net/route");
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // The temporary string lives until the call returns, and the result is an array of its own, so
  // no view outlives the text.
  return default_gateway_in(text.str());
}

}  // namespace korvalen_cli::port_mapper::nat_pmp
