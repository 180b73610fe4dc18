/*
 * Inflates one archive entry into memory, or returns nothing when it is to be skipped. Name and
 * type are checked first, then the data is read in chunks under two bounds: the entry's own size
 * and the total shared by the archive. Exceeding the first loses just this entry; exceeding the
 * second marks the archive, and unpack() then refuses it whole.
 */
#include <sys/stat.h>
#include <zip.h>

#include <memory>

#include "korvalen-base/log/log.hpp"
#include "korvalen-runtime/su3/entry_name.hpp"
#include "korvalen-runtime/su3/su3.hpp"

namespace korvalen_runtime::su3 {
namespace {

constexpr const char* kTarget = "korvalen::su3";

// Symbolic links, devices and the like carry their type in the Unix mode of the external
// attributes; entries without a Unix mode count as regular files.
bool has_non_file_mode(zip_t* zip, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(zip, index, 0, &opsys, &attributes) != 0) return false;
  if (opsys != ZIP_OPSYS_UNIX) return false;
  // The mode is in the upper 16 bits. A symbolic link with mode 0120777 gives 0120000 here, which
  // is neither zero nor S_IFREG.
  const auto type = (attributes >> 16) & S_IFMT;
  return type != 0 && type != S_IFREG;
}

}  // namespace

std::optional<ReseedEntry> Su3::read_zip_entry(ReseedArchive& archive, std::uint64_t index) {
  zip_t* zip = archive.handle();
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen_index(zip, index, 0), &zip_fclose);
  if (!file) return std::nullopt;

  const char* name = zip_get_name(zip, index, ZIP_FL_ENC_GUESS);
  if (name == nullptr) return std::nullopt;
  // The C string above stops at a NUL, so a stored "a\0b" would look like "a"; only the raw name
  // shows the difference.
  if (auto raw = archive.raw_name(index); raw && raw->find('\0') != std::string_view::npos) return std::nullopt;
  if (!is_safe_relative_path(name)) return std::nullopt;

  if (names_directory(name) || has_non_file_mode(zip, index)) {
    KLOG_WARN(kTarget, "non-file encountered in router info, ignoring");
    return std::nullopt;
  }

  const std::size_t cap = archive.limits().max_entry_size;
  zip_stat_t stat;
  zip_stat_init(&stat);
  // Saves inflating an entry that already declares too much. The loop below counts the real bytes,
  // whatever was declared.
  if (zip_stat_index(zip, index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) && stat.size > cap) {
    KLOG_DEBUG(kTarget, "skipping oversized reseed entry", KV("name", name), KV("size", stat.size));
    return std::nullopt;
  }

  ReseedEntry entry{name, {}};
  std::uint8_t chunk[16 * 1024];
  for (;;) {
    // Reading to the end makes the library check the entry's checksum.
    const zip_int64_t got = zip_fread(file.get(), chunk, sizeof chunk);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    const auto count = static_cast<std::size_t>(got);
    // The bytes held never exceed the cap, so this cannot wrap. At the default 128 KiB, eight full
    // chunks fit and one more byte drops the entry.
    if (count > cap - entry.bytes.size()) {
      KLOG_DEBUG(kTarget, "skipping oversized reseed entry", KV("name", entry.name));
      return std::nullopt;
    }
    // Charged before the bytes are stored; what was charged for an entry later dropped stays
    // charged.
    if (!archive.charge(count)) return std::nullopt;
    entry.bytes.insert(entry.bytes.end(), chunk, chunk + count);
  }
  return entry;
}

}  // namespace korvalen_runtime::su3
