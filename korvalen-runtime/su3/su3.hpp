#pragma once
// Reading SU3 reseed bundles: header, signature check against the reseed signers, and the
// router-info files of the zip archive inside.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvalen-runtime/certificates/signer_table.hpp"
#include "korvalen-runtime/su3/limits.hpp"
#include "korvalen-runtime/su3/reseed_archive.hpp"

namespace korvalen_runtime::su3 {

// One regular file of the bundle's archive: its relative path as stored and its whole content
// (one serialized router info, not parsed here).
struct ReseedEntry {
  std::string name;
  std::vector<std::uint8_t> bytes;

  bool operator==(const ReseedEntry&) const = default;
};

class Su3 {
 public:
  // The entries of an accepted bundle, in archive order (possibly none), or nothing when the
  // bundle is refused. With `verify`, the signature must check out against the built-in signer
  // certificates before anything of the content is looked at.
  static std::optional<std::vector<ReseedEntry>> parse_reseed(std::span<const std::uint8_t> bundle, bool verify);

  // The same against a given signer table and limits.
  static std::optional<std::vector<ReseedEntry>> parse_reseed(std::span<const std::uint8_t> bundle, bool verify,
                                                              const certificates::SignerTable& signers,
                                                              const Su3Limits& limits = {});

  // One entry of the archive, or nothing when it is skipped: unreadable, unsafe name, not a
  // regular file, larger than the entry limit, or beyond the archive's total budget (which then
  // refuses the whole bundle; see ReseedArchive::over_budget).
  static std::optional<ReseedEntry> read_zip_entry(ReseedArchive& archive, std::uint64_t index);
};

}  // namespace korvalen_runtime::su3
