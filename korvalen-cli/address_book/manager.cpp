/*
 * Connects the address book's file to the asynchronous runtime, both for lookups and for the
 * download task. File access and downloads started from coroutines are wrapped as jobs for the
 * blocking pool, and their results come back through a oneshot channel. The download task waits
 * for the proxy, loads the old names, then works through its sources in order. After each
 * successful download it merges the text and awaits the rewrite of the file before it goes on.
 * Handles and the task share just the path, so lookups see new names through the file itself.
 */
#include "korvalen-cli/address_book/manager.hpp"

#include <fstream>
#include <functional>
#include <sstream>

#include "korvalen-base/log/log.hpp"
#include "korvalen-cli/address_book/book_file.hpp"
#include "korvalen-cli/address_book/hosts.hpp"
#include "korvalen-cli/address_book/lookup.hpp"
#include "korvalen-cli/config/utf8.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"

namespace korvalen_cli::address_book {

namespace {

using korvalen_base::task::Async;
using Runtime = korvalen_runtime::runtime::AsyncRuntime;

constexpr const char* kTarget = "korvalen::address-book";

// Runs `job` on the runtime's pool for blocking work; nothing when the pool dropped it.
template <class T>
Async<std::optional<T>> blocking(std::function<T()> job) {
  // The job's closure holds the sender through a shared_ptr, so copies of the closure share one
  // channel end. A job destroyed without running takes the sender with it, and the receiver then
  // yields nothing.
  auto [tx, rx] = korvalen_base::task::oneshot<T>();
  auto sender = std::make_shared<korvalen_base::task::OneshotSender<T>>(std::move(tx));
  Runtime::spawn_blocking([sender, job = std::move(job)] { (void)sender->send(job()); });
  co_return co_await rx;
}

Async<std::optional<std::string>> lookup(std::shared_ptr<const std::string> path, std::string name) {
  // Named before the co_await: g++ 12 destroys temporaries of an awaited expression too early.
  std::function<std::optional<std::string>()> job = [path, name] { return lookup_in_file(*path, name); };
  auto found = co_await blocking<std::optional<std::string>>(std::move(job));
  // The outer optional is empty when the job was dropped, the inner one when the name was not
  // found; both become nothing for the caller.
  co_return found ? std::move(*found) : std::nullopt;
}

std::string read_existing(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  // A missing file leaves the stream without characters, so the result is an empty string and the
  // book starts with no names.
  text << in.rdbuf();
  return text.str();
}

std::string join(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", \"" : "\"") + list[i] + "\"";
  return out + "]";
}

}  // namespace

korvalen_base::task::BoxFuture<std::optional<std::string>> AddressBookHandle::resolve(std::string name) {
  // The coroutine gets its own reference to the path, so the future does not depend on this handle
  // staying alive.
  return lookup(path_, std::move(name));
}

// Reads the file on the calling thread, which blocks until the search is over.
std::optional<std::string> AddressBookHandle::resolve_base64(std::string_view host) {
  return lookup_in_file(*path_, host);
}

korvalen_base::result::Result<AddressBookManager, std::string> AddressBookManager::create(
    const std::filesystem::path& base, const config::AddressBookConfig& config) {
  auto path = (base / "addressbook" / "addresses").string();
  if (!config::is_valid_utf8(path)) return korvalen_base::result::err(std::string("base directory is not utf-8"));
  return AddressBookManager(config.default_url, config.subscriptions.value_or(std::vector<std::string>{}),
                            std::make_shared<const std::string>(std::move(path)));
}

// The coroutine uses the manager's members after it has been suspended, so the manager must
// outlive the task. Without a main URL the subscriptions are not fetched either.
Async<void> AddressBookManager::run(std::string http_host, std::uint16_t http_port,
                                    korvalen_base::task::OneshotReceiver<korvalen_base::task::Unit> ready,
                                    DownloadTiming timing) {
  if (!hosts_url_) {
    KLOG_DEBUG(kTarget, "address book download disabled");
    co_return;
  }
  // An empty result means that the sender went away without signalling.
  if (!(co_await ready)) {
    KLOG_ERROR(kTarget, "http proxy failed to start, cannot start address book",
               KV("error", std::string("channel closed")));
    co_return;
  }
  KLOG_INFO(kTarget, "create address book", KV("http_port", http_port), KV("http_host", http_host),
            KV("hosts_url", *hosts_url_), KV("subscriptions", join(subscriptions_)));
  // Anything but http would be fetched outside the proxy and reveal the user's address.
  std::vector<std::string> sources{*hosts_url_};
  // The order decides conflicts: the first source to deliver a name keeps it, and index 0 is the
  // main file.
  sources.insert(sources.end(), subscriptions_.begin(), subscriptions_.end());
  std::vector<bool> usable;
  for (const auto& url : sources) {
    usable.push_back(is_http_url(url));
    if (!usable.back()) KLOG_WARN(kTarget, "skipping address book url that is not http", KV("url", url));
  }

  auto path = path_;
  auto known = std::make_shared<KnownNames>();
  std::function<std::string()> read_job = [path] { return read_existing(*path); };
  auto existing = co_await blocking<std::string>(std::move(read_job));
  if (existing) known->load_existing(*existing);

  auto fetch = [&](const std::string& url) {
    // The job runs on another thread, so it captures copies of the URL and the proxy's address.
    std::function<std::optional<std::string>()> job = [url, http_host, http_port, limits = timing.limits] {
      return download_hosts(url, http_host, http_port, limits);
    };
    return blocking<std::optional<std::string>>(std::move(job));
  };
  // This coroutine reaches `known` and `path` through the lambda's captures, so the lambda must
  // stay alive until the awaited merge ends.
  auto merge = [&](const std::string& url, std::string text) -> Async<void> {
    KLOG_INFO(kTarget, "hosts.txt downloaded", KV("url", url));
    auto counts = known->merge(text);
    KLOG_DEBUG(kTarget, "merged hosts.txt", KV("url", url), KV("added", counts.added), KV("invalid", counts.invalid),
               KV("duplicates", counts.duplicates));
    // The text is rendered before the job starts, so the pool thread works on its own string and
    // does not touch `known`.
    std::function<int()> job = [path, rendered = known->render()] {
      write_address_book(*path, rendered);
      return 0;
    };
    co_await blocking<int>(std::move(job));
  };

  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (!usable[i]) continue;
    bool main_file = i == 0;
    // Later sources wait until the main file has arrived. A failing subscription is given up after
    // its attempts: five waits of 30 s by default, 150 s plus the time of the downloads.
    for (int attempt = 1; main_file || attempt <= timing.subscription_attempts; ++attempt) {
      auto download = fetch(sources[i]);
      auto text = co_await download;
      // An empty body is still a success: it adds nothing and ends the retries.
      if (text && *text) {
        auto merging = merge(sources[i], std::move(**text));
        co_await merging;
        break;
      }
      co_await Runtime::delay(timing.retry_delay);
    }
  }
}

}  // namespace korvalen_cli::address_book
