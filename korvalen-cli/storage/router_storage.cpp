#include "korvalen-cli/storage/router_storage.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "korvalen-cli/config/cli_error.hpp"
#include "korvalen-cli/storage/failure_tally.hpp"
#include "korvalen-cli/storage/router_files.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-runtime/runtime/gzip.hpp"

namespace korvalen_cli::storage {
namespace {

constexpr std::string_view kTarget = "korvalen::router-storage";
// A router info is a few kilobytes; anything inflating beyond this is not one.
constexpr std::size_t kMaxRouterInfoSize = 64 * 1024;

bool is_abandoned(const std::atomic<bool>* abandoned) {
  return abandoned != nullptr && abandoned->load(std::memory_order_relaxed);
}

// Removes one file; a file that is not there is no failure.
bool remove_file(const std::filesystem::path& path, FailureTally& failures, std::string_view id) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  failures.add(id, config::CliError::io_from_errno(errno).debug_text());
  return false;
}

}  // namespace

RouterStorage::RouterStorage(std::filesystem::path base_path, BlockingSpawner spawn_blocking)
    : base_path_(std::move(base_path)), spawn_blocking_(std::move(spawn_blocking)), queue_(std::make_shared<Queue>()) {}

void RouterStorage::save(std::vector<StorageEntry> entries) { enqueue(Batch{{}, std::move(entries)}); }

void RouterStorage::forget(std::vector<std::string> router_ids) { enqueue(Batch{std::move(router_ids), {}}); }

void RouterStorage::abandon() {
  std::size_t dropped = 0;
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->abandoned.exchange(true)) return;
    for (const auto& batch : queue_->batches) dropped += batch.entries.size() + batch.removed.size();
    queue_->batches.clear();
  }
  // The batch being written, if any, counts what it leaves when it stops.
  if (dropped > 0) KLOG_INFO(kTarget, "writes of the backup abandoned", KV("num_routers", dropped));
}

void RouterStorage::enqueue(Batch batch) {
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->abandoned.load(std::memory_order_relaxed)) return;
    queue_->batches.push_back(std::move(batch));
    if (queue_->writing) return;  // the running job picks it up
    queue_->writing = true;
  }
  spawn_blocking_([queue = queue_, base = base_path_] { drain(queue, base); });
}

void RouterStorage::drain(const std::shared_ptr<Queue>& queue, const std::filesystem::path& base) {
  while (true) {
    Batch batch;
    {
      std::lock_guard lock(queue->mutex);
      if (queue->batches.empty()) {
        queue->writing = false;
        return;
      }
      batch = std::move(queue->batches.front());
      queue->batches.pop_front();
    }
    std::size_t left = remove_files(batch.removed, base, &queue->abandoned);
    left += write_entries(std::move(batch.entries), base, &queue->abandoned);
    if (left > 0) KLOG_INFO(kTarget, "writes of the backup abandoned", KV("num_routers", left));
  }
}

std::size_t RouterStorage::write_entries(std::vector<StorageEntry> entries, const std::filesystem::path& base,
                                         const std::atomic<bool>* abandoned) {
  // Every file is synced before it takes its name; each directory once, when the batch is done.
  DirectorySyncs directories;
  FailureTally inflating("failed to decompress router info");
  FailureTally router_infos("failed to store router info to disk");
  FailureTally profiles("failed to store router profile to disk");
  std::size_t done = 0;
  for (auto& entry : entries) {
    // Between files only, so the file under way is always completed.
    if (is_abandoned(abandoned)) break;
    ++done;
    if (entry.router_info) {
      auto inflated = korvalen_runtime::runtime::gzip_decompress(*entry.router_info, kMaxRouterInfoSize);
      if (!inflated) {
        inflating.add(entry.router_id, "");
      } else if (auto written = write_router_info(base, entry.router_id, *inflated, &directories); !written) {
        router_infos.add(entry.router_id, written.error().debug_text());
      }
    }
    if (auto written = write_profile(base, entry.router_id, entry.profile, &directories); !written) {
      profiles.add(entry.router_id, written.error().debug_text());
    }
  }
  inflating.log();
  router_infos.log();
  profiles.log();
  return entries.size() - done;
}

std::size_t RouterStorage::remove_files(const std::vector<std::string>& router_ids, const std::filesystem::path& base,
                                        const std::atomic<bool>* abandoned) {
  FailureTally failures("failed to remove router files from disk");
  std::size_t done = 0;
  for (const auto& id : router_ids) {
    if (is_abandoned(abandoned)) break;
    ++done;
    // Ids are the storage's own base64 texts; an unusable one names no file of ours.
    if (id.empty() || id.find('/') != std::string::npos || id == "." || id == "..") continue;
    if (remove_file(profile_path(base, id), failures, id)) remove_file(router_info_path(base, id), failures, id);
  }
  failures.log();
  return router_ids.size() - done;
}

}  // namespace korvalen_cli::storage
