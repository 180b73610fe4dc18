/*
 * Writes each downloaded router info to disk under a checked name and appends its bytes to the
 * caller's list. A bad name or failed write is logged and costs only the disk copy.
 */
#include "korvalen-cli/startup/store_router_infos.hpp"

#include <string_view>

#include "korvalen-cli/storage/router_files.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_cli::startup {
namespace {

constexpr std::string_view kTarget = "korvalen";
constexpr std::string_view kPrefix = "routerInfo-";

}  // namespace

void store_router_infos(std::vector<korvalen_runtime::su3::ReseedEntry> entries, const std::filesystem::path& base,
                        std::vector<std::vector<std::uint8_t>>& routers) {
  routers.reserve(routers.size() + entries.size());
  storage::DirectorySyncs directories;
  for (auto& entry : entries) {
    // For example, "routerInfo-abc.dat" is passed on as "abc.dat", while "routerInfo-a/b" is
    // refused for its slash.
    const std::string_view name = entry.name;
    // The rest of the name becomes one file-name component, so it may not climb or descend.
    if (name.size() < kPrefix.size() || !name.starts_with(kPrefix) ||
        name.find('/', kPrefix.size()) != std::string_view::npos) {
      KLOG_WARN(kTarget, "malformed router info name, cannot store on disk", KV("name", name));
    } else if (auto written = storage::write_router_info(base, name.substr(kPrefix.size()), entry.bytes, &directories);
               !written) {
      KLOG_WARN(kTarget, "failed to store router info to disk", KV("error", written.error().debug_text()));
    }
    // Moved only after the write, which still reads these bytes; no check is made for a router
    // already in the list.
    routers.push_back(std::move(entry.bytes));
  }
}

}  // namespace korvalen_cli::startup
