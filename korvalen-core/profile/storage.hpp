#pragma once
// The persistence interface through which the router hands its changed profiles, newly received
// router infos and the routers it no longer holds to the front end every 15 minutes.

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

// What one backup hands over: the entries to write and the routers whose stored files go.
struct StorageBackup {
  std::vector<StorageEntry> entries;
  // I2P base64 texts of routers whose files an earlier backup or run may have left.
  std::vector<std::string> removed;
};

class Storage {
 public:
  virtual ~Storage() = default;
  // Each must return at once; the implementation does its writing elsewhere, in call order.
  virtual void save(std::vector<StorageEntry> entries) = 0;
  // The stored files of these routers go: the storage no longer holds them.
  virtual void forget(std::vector<std::string> router_ids) { (void)router_ids; }
  // The process is ending at once: writes not yet begun are dropped (one under way completes,
  // so no file is left half-written).
  virtual void abandon() {}
};

}  // namespace korvalen_core::profile
