#pragma once
// The address book: `AddressBookHandle`, the router's resolver over the file
// `addressbook/addresses` (read afresh on every lookup, on the blocking pool), and
// `AddressBookManager`, whose download task fetches hosts.txt files through the local HTTP
// proxy once per start and rewrites the file whole (temporary file and rename) after every
// successful download, keeping the names the file had.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvalen-base/result/result.hpp"
#include "korvalen-base/task/async.hpp"
#include "korvalen-base/task/oneshot.hpp"
#include "korvalen-cli/address_book/download.hpp"
#include "korvalen-cli/config/records.hpp"
#include "korvalen-core/router/address_book.hpp"

namespace korvalen_cli::address_book {

class AddressBookHandle final : public korvalen_core::router::AddressBook {
 public:
  explicit AddressBookHandle(std::shared_ptr<const std::string> path) : path_(std::move(path)) {}

  korvalen_base::task::BoxFuture<std::optional<std::string>> resolve(std::string name) override;
  std::optional<std::string> resolve_base64(std::string_view host) override;

 private:
  std::shared_ptr<const std::string> path_;
};

struct DownloadTiming {
  std::chrono::milliseconds retry_delay{30'000};
  int subscription_attempts = 5;
  DownloadLimits limits;
};

class AddressBookManager {
 public:
  // Touches no file. Refused when the base directory's path is not UTF-8 text.
  static korvalen_base::result::Result<AddressBookManager, std::string> create(const std::filesystem::path& base,
                                                                              const config::AddressBookConfig& config);

  std::shared_ptr<AddressBookHandle> handle() const { return std::make_shared<AddressBookHandle>(path_); }
  const std::string& path() const { return *path_; }

  // The download task: waits for the proxy's ready signal, then the main file (retried without
  // end), then each subscription (a few attempts each), merging after every download.
  korvalen_base::task::Async<void> run(std::string http_host, std::uint16_t http_port,
                                       korvalen_base::task::OneshotReceiver<korvalen_base::task::Unit> ready,
                                       DownloadTiming timing = {});

 private:
  AddressBookManager(std::optional<std::string> hosts_url, std::vector<std::string> subscriptions,
                     std::shared_ptr<const std::string> path)
      : hosts_url_(std::move(hosts_url)), subscriptions_(std::move(subscriptions)), path_(std::move(path)) {}

  std::optional<std::string> hosts_url_;
  std::vector<std::string> subscriptions_;
  std::shared_ptr<const std::string> path_;
};

}  // namespace korvalen_cli::address_book
