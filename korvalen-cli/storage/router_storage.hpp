#pragma once
// RouterStorage: the router's Storage, writing each backup batch under the base directory on a
// thread that may block. Batches are written one after another, never concurrently: a batch
// handed over while another is being written waits its turn. Removals are batches of their own,
// in the same queue.

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvalen-core/profile/storage.hpp"

namespace korvalen_cli::storage {

using korvalen_core::profile::StorageEntry;

// Runs a job on a thread for blocking work and returns at once.
using BlockingSpawner = std::function<void(std::function<void()>)>;

class RouterStorage final : public korvalen_core::profile::Storage {
 public:
  RouterStorage(std::filesystem::path base_path, BlockingSpawner spawn_blocking);

  // Each queues its batch and returns at once; nobody learns how the writes went except the log.
  void save(std::vector<StorageEntry> entries) override;
  void forget(std::vector<std::string> router_ids) override;
  // Every file operation not yet begun is dropped, now and later; one line says how many.
  void abandon() override;

  // For each entry: the decompressed router info (when present), then the profile. No failure
  // stops the batch; each kind of failure is logged once for the batch. Stops before the next
  // file once `abandoned` is set, and returns how many entries were left unwritten.
  static std::size_t write_entries(std::vector<StorageEntry> entries, const std::filesystem::path& base,
                                   const std::atomic<bool>* abandoned = nullptr);
  // Removes the router-info and profile files of each router; files already gone are no failure.
  static std::size_t remove_files(const std::vector<std::string>& router_ids, const std::filesystem::path& base,
                                  const std::atomic<bool>* abandoned = nullptr);

  const std::filesystem::path& base_path() const noexcept { return base_path_; }

 private:
  struct Batch {
    std::vector<std::string> removed;
    std::vector<StorageEntry> entries;
  };
  struct Queue {
    std::mutex mutex;
    std::deque<Batch> batches;
    bool writing = false;
    std::atomic<bool> abandoned{false};
  };
  void enqueue(Batch batch);
  static void drain(const std::shared_ptr<Queue>& queue, const std::filesystem::path& base);

  std::filesystem::path base_path_;
  BlockingSpawner spawn_blocking_;
  std::shared_ptr<Queue> queue_;
};

}  // namespace korvalen_cli::storage
