#pragma once
// The persistence interface through which the router hands its profiles and newly received
// router infos to the front end every 15 minutes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvalen-core/profile/profile.hpp"

namespace korvalen_core::profile {

struct StorageEntry {
  // The full I2P base64 text of the router id (44 characters).
  std::string router_id;
  // The router info exactly as a database store carried it (gzip-compressed), when new since
  // the previous backup.
  std::optional<std::vector<std::uint8_t>> router_info;
  Profile profile;
};

class Storage {
 public:
  virtual ~Storage() = default;
  // Must return at once; the implementation does its writing elsewhere.
  virtual void save(std::vector<StorageEntry> entries) = 0;
};

}  // namespace korvalen_core::profile
