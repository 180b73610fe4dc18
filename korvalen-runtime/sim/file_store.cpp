/*
 * Stores file contents in a sorted map and feeds it through buffered writers. A writer notes its
 * host's incarnation when made, gathers bytes in memory, and compares incarnations at each flush
 * before touching the store. The destructor goes through the same flush, so a writer dropped after
 * a crash discards its bytes. The host must outlive its writers, which hold a plain pointer to it.
 */
#include "korvalen-runtime/sim/file_store.hpp"

#include <utility>

#include "korvalen-runtime/sim/host.hpp"
#include "korvalen-runtime/sim/world.hpp"

namespace korvalen_runtime::sim {

void FileStore::write(const std::string& path, std::span<const std::uint8_t> bytes) {
  files_[path].assign(bytes.begin(), bytes.end());
}

void FileStore::append(const std::string& path, std::span<const std::uint8_t> bytes) {
  auto& file = files_[path];
  file.insert(file.end(), bytes.begin(), bytes.end());
}

std::optional<std::vector<std::uint8_t>> FileStore::read(const std::string& path) const {
  auto found = files_.find(path);
  if (found == files_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> FileStore::list(std::string_view prefix) const {
  std::vector<std::string> out;
  // Names sharing a prefix are adjacent in the map, so the scan can stop at the first mismatch.
  for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix); ++it) {
    out.push_back(it->first);
  }
  return out;
}

FileStore* FileStore::current() noexcept {
  World* world = World::current();
  Host* host = world != nullptr ? world->current_host() : nullptr;
  return host != nullptr ? &host->files() : nullptr;
}

namespace {
Host* current_host() noexcept {
  World* world = World::current();
  return world != nullptr ? world->current_host() : nullptr;
}
}  // namespace

FileWriter::FileWriter(Host& host, std::string path, Mode mode)
    : host_(&host), incarnation_(host.incarnation()), path_(std::move(path)), mode_(mode) {}

FileWriter::FileWriter(std::string path, Mode mode)
    : host_(current_host()),
      incarnation_(host_ != nullptr ? host_->incarnation() : 0),
      path_(std::move(path)),
      mode_(mode) {}

// Nulling the source's host makes its destructor skip the flush. Carrying opened_ over keeps the
// new writer from truncating what was already flushed.
FileWriter::FileWriter(FileWriter&& other) noexcept
    : host_(std::exchange(other.host_, nullptr)),
      incarnation_(other.incarnation_),
      path_(std::move(other.path_)),
      mode_(other.mode_),
      opened_(other.opened_),
      buffer_(std::move(other.buffer_)) {}

FileWriter::~FileWriter() {
  if (host_ != nullptr) flush();
}

void FileWriter::write(std::span<const std::uint8_t> bytes) { buffer_.insert(buffer_.end(), bytes.begin(), bytes.end()); }

bool FileWriter::flush() {
  if (host_ == nullptr || host_->incarnation() != incarnation_) {
    buffer_.clear();
    return false;
  }
  // Flushing "ab" and then "cd" in Replace mode leaves "abcd". An empty first flush still creates
  // or empties the file.
  if (mode_ == Mode::Replace && !opened_) {
    host_->files().write(path_, buffer_);
  } else {
    host_->files().append(path_, buffer_);
  }
  opened_ = true;
  buffer_.clear();
  return true;
}

}  // namespace korvalen_runtime::sim
