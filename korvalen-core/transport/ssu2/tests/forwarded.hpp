#pragma once
// A received datagram as the socket hands it to a session: its first eight bytes unmasked, with
// our own intro key when they then name one of our connection ids, else with the remote's (a
// router we dial protects its Retry and SessionCreated with its own intro key).

#include <cstdint>
#include <vector>

#include "korvalen-core/transport/ssu2/message/header.hpp"

namespace korvalen_core::transport::ssu2::testing {

inline std::vector<std::uint8_t> forwarded(std::vector<std::uint8_t> d, HeaderKey local_key, HeaderKey remote_key,
                                           std::uint64_t local_id) {
  const auto pristine = d;
  auto reader = HeaderReader::create(d, local_key);
  if (!reader || reader->dst_id() == local_id) return d;
  d = pristine;
  auto remote = HeaderReader::create(d, remote_key);
  (void)remote->dst_id();
  return d;
}

}  // namespace korvalen_core::transport::ssu2::testing
