/*
 * Reads and raises the process's open file limit and shrinks the session and handshake limits to
 * fit it. Unlimited values are turned into kMaxDescriptors, so the arithmetic works on finite
 * counts.
 */
#include "korvalen-core/transport/ntcp2/descriptors.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <mutex>

#include "korvalen-base/log/log.hpp"

namespace korvalen_core::transport::ntcp2 {
namespace {

std::uint64_t as_count(rlim_t value) {
  return value == RLIM_INFINITY ? kMaxDescriptors : static_cast<std::uint64_t>(value);
}

}  // namespace

std::optional<DescriptorLimit> descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  return DescriptorLimit{as_count(limit.rlim_cur), as_count(limit.rlim_max)};
}

// The raise is tried once per process, even with concurrent callers. Failure is silent, but the
// limit is read again at the end, so callers get what is really in force.
std::optional<DescriptorLimit> raise_descriptor_limit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const auto target = static_cast<rlim_t>(std::min(as_count(limit.rlim_max), kMaxDescriptors));
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
      const auto before = limit.rlim_cur;
      limit.rlim_cur = target;
      if (setrlimit(RLIMIT_NOFILE, &limit) == 0) {
        KLOG_INFO("korvalen::ntcp2", "raised the file descriptor limit", KV("from", static_cast<std::uint64_t>(before)),
                  KV("to", static_cast<std::uint64_t>(target)));
      }
    }
  });
  return descriptor_limit();
}

Ntcp2Limits fit_to_descriptors(Ntcp2Limits limits, std::uint64_t soft) {
  // Comparing before subtracting keeps the unsigned difference from wrapping when the limit is
  // small.
  const std::uint64_t room = soft > kReservedDescriptors + 16 ? soft - kReservedDescriptors : 16;
  if (limits.max_sessions + limits.max_inbound_handshakes <= room) return limits;
  // Handshakes get at most an eighth of the room and sessions the remainder: a room of 16 allows 2
  // and 14.
  limits.max_inbound_handshakes =
      static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(limits.max_inbound_handshakes, room / 8)));
  limits.max_sessions = static_cast<std::size_t>(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(limits.max_sessions, room - limits.max_inbound_handshakes)));
  limits.max_handshakes_per_source = std::min(limits.max_handshakes_per_source, limits.max_inbound_handshakes);
  return limits;
}

}  // namespace korvalen_core::transport::ntcp2
