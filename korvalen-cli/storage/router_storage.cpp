#include "korvalen-cli/storage/router_storage.hpp"

#include <optional>

#include "korvalen-cli/storage/router_files.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-runtime/runtime/gzip.hpp"

namespace korvalen_cli::storage {
namespace {

constexpr std::string_view kTarget = "korvalen::router-storage";
// A router info is a few kilobytes; anything inflating beyond this is not one.
constexpr std::size_t kMaxRouterInfoSize = 64 * 1024;

}  // namespace

RouterStorage::RouterStorage(std::filesystem::path base_path, BlockingSpawner spawn_blocking)
    : base_path_(std::move(base_path)), spawn_blocking_(std::move(spawn_blocking)), queue_(std::make_shared<Queue>()) {}

void RouterStorage::save(std::vector<StorageEntry> entries) {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->batches.push_back(std::move(entries));
    if (queue_->writing) return;  // the running job picks it up
    queue_->writing = true;
  }
  spawn_blocking_([queue = queue_, base = base_path_] { drain(queue, base); });
}

void RouterStorage::drain(const std::shared_ptr<Queue>& queue, const std::filesystem::path& base) {
  while (true) {
    std::vector<StorageEntry> batch;
    {
      std::lock_guard lock(queue->mutex);
      if (queue->batches.empty()) {
        queue->writing = false;
        return;
      }
      batch = std::move(queue->batches.front());
      queue->batches.pop_front();
    }
    write_entries(std::move(batch), base);
  }
}

void RouterStorage::write_entries(std::vector<StorageEntry> entries, const std::filesystem::path& base) {
  // Every file is synced before it takes its name; each directory once, when the batch is done.
  DirectorySyncs directories;
  for (auto& entry : entries) {
    if (entry.router_info) {
      auto inflated = korvalen_runtime::runtime::gzip_decompress(*entry.router_info, kMaxRouterInfoSize);
      if (!inflated) {
        KLOG_WARN(kTarget, "failed to decompress router info", KV("router_id", entry.router_id));
      } else if (auto written = write_router_info(base, entry.router_id, *inflated, &directories); !written) {
        KLOG_WARN(kTarget, "failed to store router info to disk", KV("router_id", entry.router_id),
                  KV("error", written.error().debug_text()));
      }
    }
    if (auto written = write_profile(base, entry.router_id, entry.profile, &directories); !written) {
      KLOG_WARN(kTarget, "failed to store router profile to disk", KV("router_id", entry.router_id),
                KV("error", written.error().debug_text()));
    }
  }
}

}  // namespace korvalen_cli::storage
