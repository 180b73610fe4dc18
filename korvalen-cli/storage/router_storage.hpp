#pragma once
// RouterStorage: the router's Storage, writing each backup batch under the base directory on a
// thread that may block. Batches are written one after another, never concurrently: a batch
// handed over while another is being written waits its turn.

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "korvalen-core/profile/storage.hpp"

namespace korvalen_cli::storage {

using korvalen_core::profile::StorageEntry;

// Runs a job on a thread for blocking work and returns at once.
using BlockingSpawner = std::function<void(std::function<void()>)>;

class RouterStorage final : public korvalen_core::profile::Storage {
 public:
  RouterStorage(std::filesystem::path base_path, BlockingSpawner spawn_blocking);

  // Queues the batch and returns at once; nobody learns how the writes went except the log.
  void save(std::vector<StorageEntry> entries) override;

  // For each entry: the decompressed router info (when present), then the profile. No failure
  // stops the batch.
  static void write_entries(std::vector<StorageEntry> entries, const std::filesystem::path& base);

  const std::filesystem::path& base_path() const noexcept { return base_path_; }

 private:
  struct Queue {
    std::mutex mutex;
    std::deque<std::vector<StorageEntry>> batches;
    bool writing = false;
  };
  static void drain(const std::shared_ptr<Queue>& queue, const std::filesystem::path& base);

  std::filesystem::path base_path_;
  BlockingSpawner spawn_blocking_;
  std::shared_ptr<Queue> queue_;
};

}  // namespace korvalen_cli::storage
