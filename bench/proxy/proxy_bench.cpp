#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "korvalen-cli/address_book/hosts.hpp"
#include "korvalen-cli/address_book/lookup.hpp"
#include "korvalen-cli/proxy/http/head_parser.hpp"
#include "korvalen-cli/proxy/http/request.hpp"
#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/primitives/destination.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <class Ours, class Baseline>
std::pair<double, double> in_turns(benchmark::State& state, Ours&& ours, Baseline&& baseline, int batch = 16) {
  double ours_ns = 0, baseline_ns = 0;
  bool ours_first = true;
  const auto time = [&](auto& f, double& total) {
    const auto t0 = Clock::now();
    for (int i = 0; i < batch; ++i) f();
    total += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  };
  for (auto _ : state) {
    if (ours_first) {
      time(ours, ours_ns);
      time(baseline, baseline_ns);
    } else {
      time(baseline, baseline_ns);
      time(ours, ours_ns);
    }
    ours_first = !ours_first;
  }
  return {ours_ns, baseline_ns};
}

std::string head_of_700_bytes() {
  std::string head =
      "GET http://site.i2p/some/path/index.html?query=1 HTTP/1.1\r\nHost: site.i2p\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
      "Accept-Language: en-US,en;q=0.5\r\nAccept-Encoding: gzip, deflate\r\nConnection: keep-alive\r\n"
      "Referer: http://site.i2p/previous/page.html\r\nUpgrade-Insecure-Requests: 1\r\nDNT: 1\r\n"
      "Cookie: session=0123456789abcdef0123456789abcdef\r\n";
  while (head.size() < 690) head += "X-Pad: " + std::string(std::min<std::size_t>(40, 690 - head.size()), 'p') + "\r\n";
  return head + "\r\n";
}

void BM_ParseRequest(benchmark::State& state) {
  auto head = head_of_700_bytes();
  std::vector<std::uint8_t> bytes(head.begin(), head.end());
  auto ours = [&] { benchmark::DoNotOptimize(korvalen_cli::proxy::http::parse_request(bytes)); };
  auto baseline = [&] {
    korvalen_cli::proxy::http::RequestHead parsed;
    benchmark::DoNotOptimize(korvalen_cli::proxy::http::parse_head(bytes, parsed));
  };
  auto [o, b] = in_turns(state, ours, baseline);
  state.counters["ratio"] = o / b;
  state.counters["goal_max"] = 3.0;
  state.SetLabel("parse_request of a 700-byte head vs the head parser alone");
}
BENCHMARK(BM_ParseRequest);

std::string new_destination() {
  auto key = korvalen_core::crypto::SigningPrivateKey::random();
  return korvalen_core::crypto::base64_encode(
      korvalen_core::primitives::Destination::from_verifying_key(key.public_key()).serialized_bytes());
}

void BM_ResolveLastLine(benchmark::State& state) {
  auto path = std::filesystem::temp_directory_path() / ("proxy-bench-" + std::to_string(::getpid()));
  auto destination = new_destination();
  {
    std::ofstream out(path);
    for (int i = 0; i < 50000; ++i) out << "host" << i << ".i2p=" << destination << "\n";
  }
  const std::string name = "host49999.i2p";
  auto ours = [&] { benchmark::DoNotOptimize(korvalen_cli::address_book::lookup_in_file(path.string(), name)); };
  auto baseline = [&] {
    FILE* f = std::fopen(path.c_str(), "rb");
    std::vector<char> data(std::filesystem::file_size(path));
    auto n = std::fread(data.data(), 1, data.size(), f);
    std::fclose(f);
    const char* p = data.data();
    const char* end = p + n;
    std::string_view found;
    while (p < end) {
      auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (nl == nullptr) nl = end;
      std::string_view line(p, static_cast<std::size_t>(nl - p));
      if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == '=') {
        found = line.substr(name.size() + 1);
        break;
      }
      p = nl + 1;
    }
    benchmark::DoNotOptimize(std::string(found));
  };
  auto [o, b] = in_turns(state, ours, baseline, 1);
  std::filesystem::remove(path);
  state.counters["ratio"] = o / b;
  state.counters["goal_max"] = 2.0;
  state.SetLabel("resolve of the last of 50,000 lines vs reading the file and memchr");
}
BENCHMARK(BM_ResolveLastLine);

void BM_Merge(benchmark::State& state) {
  std::vector<std::string> destinations;
  for (int i = 0; i < 64; ++i) destinations.push_back(new_destination());
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "host" + std::to_string(i) + ".i2p=" + destinations[i % 64] + "\n";
  auto ours = [&] {
    korvalen_cli::address_book::KnownNames names;
    benchmark::DoNotOptimize(names.merge(text));
    benchmark::DoNotOptimize(names.render());
  };
  auto baseline = [&] {
    for (int i = 0; i < 5000; ++i) {
      auto bytes = korvalen_core::crypto::base64_decode(destinations[i % 64]);
      benchmark::DoNotOptimize(korvalen_core::primitives::Destination::parse(*bytes));
    }
  };
  auto [o, b] = in_turns(state, ours, baseline, 1);
  state.counters["ratio"] = o / b;
  state.counters["goal_max"] = 1.5;
  state.SetLabel("merge of 5,000 lines vs base64_decode and Destination::parse of their destinations");
}
BENCHMARK(BM_Merge);

}  // namespace

BENCHMARK_MAIN();
