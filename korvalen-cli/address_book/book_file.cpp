/*
 * Creates the directory meant to hold the address book when it is missing, then hands the text to
 * an atomic file write. A failure in either step is logged and ends the call, and the caller gets
 * no result to check.
 */
#include "korvalen-cli/address_book/book_file.hpp"

#include <filesystem>
#include <span>

#include "korvalen-base/log/log.hpp"
#include "korvalen-cli/storage/atomic_file.hpp"

namespace korvalen_cli::address_book {

namespace {
constexpr const char* kTarget = "korvalen::address-book";
}  // namespace

void write_address_book(const std::string& path, const std::string& text) {
  std::error_code ec;
  auto file = std::filesystem::path(path);
  // A directory that already exists is no error here.
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) {
    KLOG_ERROR(kTarget, "failed to open address book", KV("error", ec.message()));
    return;
  }
  auto written = storage::write_file_atomically(
      file, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!written.ok()) KLOG_ERROR(kTarget, "failed to write to address book", KV("error", written.error().debug_text()));
}

}  // namespace korvalen_cli::address_book
