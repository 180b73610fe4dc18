/*
 * Owns the open zip handle and keeps the raw names and inflate budget beside it. Entries are
 * addressed by the same index in the library and in the raw name list.
 */
#include "korvalen-runtime/su3/reseed_archive.hpp"

#include <zip.h>

#include "korvalen-runtime/su3/central_directory.hpp"

namespace korvalen_runtime::su3 {

std::optional<ReseedArchive> ReseedArchive::open(const char* path, std::span<const std::uint8_t> content,
                                                 const Su3Limits& limits) {
  int error = 0;
  zip_t* zip = zip_open(path, ZIP_RDONLY, &error);
  if (zip == nullptr) return std::nullopt;
  auto raw_names = central_directory_names(content);
  // If the counts differ, an index might pair an entry with another's name, so the raw names are
  // given up and raw_name() returns nothing.
  if (raw_names && raw_names->size() != static_cast<std::size_t>(zip_get_num_entries(zip, 0))) raw_names.reset();
  return ReseedArchive(zip, std::move(raw_names), limits);
}

ReseedArchive::ReseedArchive(ReseedArchive&& other) noexcept
    : zip_(other.zip_),
      raw_names_(std::move(other.raw_names_)),
      limits_(other.limits_),
      inflated_(other.inflated_),
      over_budget_(other.over_budget_) {
  // Leaves the handle with one owner, so that it is discarded once.
  other.zip_ = nullptr;
}

ReseedArchive::~ReseedArchive() {
  if (zip_ != nullptr) zip_discard(zip_);
}

std::uint64_t ReseedArchive::num_entries() const noexcept {
  const zip_int64_t count = zip_get_num_entries(zip_, 0);
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

std::optional<std::string_view> ReseedArchive::raw_name(std::uint64_t index) const noexcept {
  if (!raw_names_ || index >= raw_names_->size()) return std::nullopt;
  return std::string_view((*raw_names_)[static_cast<std::size_t>(index)]);
}

bool ReseedArchive::charge(std::size_t bytes) noexcept {
  // The inflated total never exceeds the maximum, so the subtraction cannot wrap. With a maximum
  // of 100 and 90 used, charging 20 fails, and so does charging 5 afterwards.
  if (over_budget_ || bytes > limits_.max_total_size - inflated_) {
    over_budget_ = true;
    return false;
  }
  inflated_ += bytes;
  return true;
}

}  // namespace korvalen_runtime::su3
