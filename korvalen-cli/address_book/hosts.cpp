/*
 * Checks hosts.txt entries and combines them with the names an address book file already had.
 * Existing and downloaded names stay in two separate maps, so merging can tell a repeat within
 * this run from a name that was merely in the old file. The old file's text is loaded without
 * validation, while downloaded entries must pass the name and destination checks. Rendering lays
 * the downloaded map over the existing one.
 */
#include "korvalen-cli/address_book/hosts.hpp"

#include "korvalen-base/log/log.hpp"
#include "korvalen-cli/address_book/text.hpp"
#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/primitives/destination.hpp"

namespace korvalen_cli::address_book {

bool valid_name(std::string_view name) {
  if (name.size() > kMaxNameLength || !name.ends_with(".i2p") || name.ends_with(".b32.i2p")) return false;
  // The bare suffix ".i2p" has four characters and no host in front of it.
  if (name.size() == 4) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool valid_destination(std::string_view base64) {
  auto bytes = korvalen_core::crypto::base64_decode(base64);
  if (!bytes) return false;
  auto parsed = korvalen_core::primitives::Destination::parse(*bytes);
  // Bytes left over after the parsed destination make the entry invalid.
  return parsed && parsed->rest.empty();
}

void KnownNames::load_existing(std::string_view file_text) {
  for_each_line(file_text, [this](std::string_view line) {
    auto eq = line.find('=');
    if (eq != std::string_view::npos) {
      existing_.try_emplace(std::string(trim(line.substr(0, eq))), std::string(trim(line.substr(eq + 1))));
    }
    return true;
  });
}

MergeCounts KnownNames::merge(std::string_view hosts_text) {
  MergeCounts counts;
  for_each_line(hosts_text, [&](std::string_view line) {
    if (trim(line).starts_with("#!")) return true;  // a command line of the subscription format
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return true;
    auto name = trim(line.substr(0, eq));
    auto destination = line.substr(eq + 1);
    if (auto mark = destination.find("#!"); mark != std::string_view::npos) destination = destination.substr(0, mark);
    destination = trim(destination);
    // Tested before validity, so a repeated name counts as a duplicate even when its destination
    // is bad. An invalid entry is not stored, so a later valid line for that name can still be
    // added.
    if (downloaded_.contains(name)) {
      KLOG_TRACE("korvalen::address-book", "skipping already-existing address", KV("key", std::string(name)));
      ++counts.duplicates;
      return true;
    }
    if (!valid_name(name) || !valid_destination(destination)) {
      ++counts.invalid;
      return true;
    }
    downloaded_.emplace(std::string(name), std::string(destination));
    ++counts.added;
    return true;
  });
  return counts;
}

std::string KnownNames::render() const {
  std::map<std::string_view, std::string_view> all;
  // emplace leaves a present key alone, so the downloaded names must go in first to win. The views
  // point into the two member maps, which do not change during the call.
  for (const auto& [name, destination] : downloaded_) all.emplace(name, destination);
  for (const auto& [name, destination] : existing_) all.emplace(name, destination);  // kept where not downloaded
  std::string out;
  for (const auto& [name, destination] : all) {
    out.append(name);
    out.push_back('=');
    out.append(destination);
    out.push_back('\n');
  }
  return out;
}

// Counts a name held by both maps once: two downloaded and three existing names with one in common
// give 4.
std::size_t KnownNames::size() const {
  std::size_t n = downloaded_.size();
  for (const auto& [name, destination] : existing_) {
    if (!downloaded_.contains(name)) ++n;
  }
  return n;
}

}  // namespace korvalen_cli::address_book
