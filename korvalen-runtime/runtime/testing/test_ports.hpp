#pragma once
// Listening ports for tests that pick a port before something binds it (a router started twice
// on the same ports, a port written into a configuration). A port of the kernel's ephemeral
// range (/proc/sys/net/ipv4/ip_local_port_range) can become the local port of any other test's
// outgoing connection in between, so these are picked outside it, at random, free on every
// address when picked and never twice in one process; scripts/test_ports.py does the same for
// the Python harnesses, and leaves out the same ports.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace korvalen_runtime::runtime::testing {

struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;  // inclusive
  bool operator==(const PortRange&) const = default;
};

inline PortRange ephemeral_port_range(const char* path = "/proc/sys/net/ipv4/ip_local_port_range") {
  std::ifstream text(path);
  unsigned first = 0, last = 0;
  if (text >> first >> last && first <= last && last <= 65535) {
    return {static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(last)};
  }
  return {32768, 60999};
}

// Ports 10000-65535 outside the ephemeral range, the testnet's fixed ports (26000-28999) and
// the metrics exporter's default (12842).
inline std::vector<PortRange> ports_outside(PortRange ephemeral) {
  std::vector<PortRange> ranges{{10000, 65535}};
  for (const PortRange hole : {ephemeral, PortRange{26000, 28999}, PortRange{12842, 12842}}) {
    std::vector<PortRange> cut;
    for (const auto range : ranges) {
      if (hole.last < range.first || hole.first > range.last) {
        cut.push_back(range);
        continue;
      }
      if (range.first < hole.first) cut.push_back({range.first, static_cast<std::uint16_t>(hole.first - 1)});
      if (hole.last < range.last) cut.push_back({static_cast<std::uint16_t>(hole.last + 1), range.last});
    }
    ranges = std::move(cut);
  }
  return ranges;
}

// True when both a TCP listener and a UDP socket can bind 0.0.0.0:port now (no SO_REUSEADDR:
// stricter than the router's own bind).
inline bool can_bind_everywhere(std::uint16_t port) {
  for (const int kind : {SOCK_STREAM, SOCK_DGRAM}) {
    const int fd = ::socket(AF_INET, kind | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (!bound) return false;
  }
  return true;
}

// A port outside the ephemeral range, free for TCP and UDP on every address now, not handed out
// before in this process; nothing when none is found.
inline std::optional<std::uint16_t> pick_free_port() {
  static std::mutex mutex;
  static std::set<std::uint16_t> handed_out;
  static std::mt19937 rng{std::random_device{}()};
  const auto ranges = ports_outside(ephemeral_port_range());
  std::vector<double> sizes;
  for (const auto range : ranges) sizes.push_back(range.last - range.first + 1.0);
  if (ranges.empty()) return std::nullopt;
  std::lock_guard lock(mutex);
  std::discrete_distribution<std::size_t> which(sizes.begin(), sizes.end());
  for (int attempt = 0; attempt < 2000; ++attempt) {
    const auto range = ranges[which(rng)];
    const auto port = static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(range.first, range.last)(rng));
    if (handed_out.contains(port) || !can_bind_everywhere(port)) continue;
    handed_out.insert(port);
    return port;
  }
  return std::nullopt;
}

}  // namespace korvalen_runtime::runtime::testing
