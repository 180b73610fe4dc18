#pragma once
// One hosts.txt download through the local HTTP proxy with libcurl, on the calling thread:
// http URLs only, always through the proxy (the proxy environment ignored), no redirects,
// "Connection: close", at most 32 MiB and 10 minutes. Failures are logged at DEBUG.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvalen_cli::address_book {

struct DownloadLimits {
  std::size_t max_bytes = 32u << 20;
  std::chrono::seconds max_time{600};
};

// Only these are downloaded; the rest would leave the proxy and reveal the user's address.
bool is_http_url(std::string_view url);

std::optional<std::string> download_hosts(const std::string& url, const std::string& proxy_host,
                                          std::uint16_t proxy_port, const DownloadLimits& limits = {});

}  // namespace korvalen_cli::address_book
