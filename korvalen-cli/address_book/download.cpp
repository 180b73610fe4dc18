/*
 * Fetches one hosts.txt over plain HTTP and returns its text, or nothing on failure. After the URL
 * check, libcurl is initialised once per process and a new handle is bound to the given proxy.
 * While the transfer blocks the calling thread, a write callback gathers the body in a
 * size-limited sink on the stack. The body is handed over once the transfer result, the status and
 * the UTF-8 check have passed.
 */
#include "korvalen-cli/address_book/download.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "korvalen-base/log/log.hpp"
#include "korvalen-cli/config/utf8.hpp"

namespace korvalen_cli::address_book {

namespace {

constexpr const char* kTarget = "korvalen::address-book";

// Shared by one transfer and its write callback; `too_large` lets the log name the size limit
// instead of libcurl's general write error.
struct Sink {
  std::string body;
  std::size_t limit;
  bool too_large = false;
};

// A return value other than n makes libcurl fail the transfer. A body of exactly `limit` bytes
// still passes.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  if (sink->body.size() + n > sink->limit) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, n);
  return n;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

bool is_http_url(std::string_view url) {
  if (url.size() < 7) return false;
  std::string scheme;
  for (char c : url.substr(0, 7)) scheme.push_back(static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c));
  return scheme == "http://";
}

std::optional<std::string> download_hosts(const std::string& url, const std::string& proxy_host,
                                          std::uint16_t proxy_port, const DownloadLimits& limits) {
  if (!is_http_url(url)) return std::nullopt;
  global_init();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::nullopt;
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(curl_slist_append(nullptr, "Connection: close"),
                                                             &curl_slist_free_all);
  auto proxy = "http://" + proxy_host + ":" + std::to_string(proxy_port);
  Sink sink{{}, limits.max_bytes};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Always this proxy, whatever http_proxy or no_proxy say: an empty exception list.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  // Without a tunnel the proxy receives the whole URL in a plain request, so the target's host
  // name is not looked up locally.
  curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(limits.max_time.count()));
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  auto code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    std::string error = sink.too_large ? "body over " + std::to_string(limits.max_bytes) + " bytes" : curl_easy_strerror(code);
    KLOG_DEBUG(kTarget, "failed to fetch hosts.txt", KV("url", url), KV("error", error));
    return std::nullopt;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // An HTTP error still leaves `code` at CURLE_OK, so the status needs its own check; a redirect,
  // which is not followed, also ends here.
  if (status < 200 || status > 299) {
    KLOG_DEBUG(kTarget, "request to address book server failed", KV("url", url), KV("status", status));
    return std::nullopt;
  }
  if (!config::is_valid_utf8(sink.body)) {
    KLOG_DEBUG(kTarget, "failed to convert `hosts.txt` to utf-8", KV("url", url), KV("error", std::string("invalid utf-8")));
    return std::nullopt;
  }
  return std::move(sink.body);
}

}  // namespace korvalen_cli::address_book
