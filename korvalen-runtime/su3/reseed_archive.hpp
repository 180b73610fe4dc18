#pragma once
// The zip archive of one reseed bundle, opened from its temporary file, with the inflate budget
// shared by its entries.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvalen-runtime/su3/limits.hpp"

typedef struct zip zip_t;

namespace korvalen_runtime::su3 {

class ReseedArchive {
 public:
  // Opens the archive file at `path`; `content` is the same archive in memory, read for its raw
  // entry names.
  static std::optional<ReseedArchive> open(const char* path, std::span<const std::uint8_t> content,
                                           const Su3Limits& limits);

  ReseedArchive(ReseedArchive&& other) noexcept;
  ReseedArchive& operator=(ReseedArchive&&) = delete;
  ~ReseedArchive();

  zip_t* handle() noexcept { return zip_; }
  std::uint64_t num_entries() const noexcept;
  const Su3Limits& limits() const noexcept { return limits_; }

  // The entry name exactly as stored, when the central directory could be read independently.
  std::optional<std::string_view> raw_name(std::uint64_t index) const noexcept;

  // Counts `bytes` against the archive's total; false (and over_budget() from then on) when the
  // total would exceed it.
  bool charge(std::size_t bytes) noexcept;
  bool over_budget() const noexcept { return over_budget_; }

 private:
  ReseedArchive(zip_t* zip, std::optional<std::vector<std::string>> raw_names, const Su3Limits& limits)
      : zip_(zip), raw_names_(std::move(raw_names)), limits_(limits) {}

  zip_t* zip_;
  std::optional<std::vector<std::string>> raw_names_;
  Su3Limits limits_;
  std::size_t inflated_ = 0;
  bool over_budget_ = false;
};

}  // namespace korvalen_runtime::su3
