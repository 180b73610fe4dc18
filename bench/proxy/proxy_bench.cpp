/*
 * Times request parsing, address book work and the byte relay of the HTTP proxy against baselines
 * run in the same process. Except for the relay, a benchmark builds its input once, hands an
 * `ours` and a `baseline` closure to `in_turns`, and publishes the quotient of the two results as
 * "ratio" beside a "goal_max" ceiling. The relay times whole transfers by wall clock and turns the
 * quotient round, so its "ratio" is a share of the plain copy's speed and its goal is a floor. It
 * runs on an executor, with plain threads playing the site and the browser over loopback sockets.
 */
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "bench/crypto/against_raw.hpp"
#include "korvalen-cli/address_book/hosts.hpp"
#include "korvalen-cli/proxy/http/proxy.hpp"
#include "korvalen-runtime/runtime/executor.hpp"
#include "korvalen-cli/address_book/lookup.hpp"
#include "korvalen-cli/proxy/http/head_parser.hpp"
#include "korvalen-cli/proxy/http/request.hpp"
#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/primitives/destination.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Alternating batches of 16 calls unless a benchmark says otherwise.
template <class Ours, class Baseline>
std::pair<double, double> in_turns(benchmark::State& state, Ours&& ours, Baseline&& baseline, int batch = 16) {
  return korvalen_bench::in_turns(state, std::forward<Ours>(ours), std::forward<Baseline>(baseline), batch);
}

// A full pad line adds 49 bytes: 7 for the name, 40 of filling, 2 for the line end. The last one
// shrinks its filling to what is missing from 690 but still adds its 9 other bytes, so the loop
// ends between 690 and 699 bytes and the blank line makes that 692 to 701.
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
    // Constructed inside the closure, so each baseline call fills a fresh head and pays for
    // building it.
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

// All 50,000 lines carry the same destination and differ only in the name, so one key is enough.
// The name looked up is on the last line, which makes a scan from the front pass every other line
// first. The process id in the path keeps two simultaneous runs from writing the same file.
void BM_ResolveLastLine(benchmark::State& state) {
  auto path = std::filesystem::temp_directory_path() / ("proxy-bench-" + std::to_string(::getpid()));
  auto destination = new_destination();
  {
    // The inner scope closes the stream, which flushes it; without that the lookups could miss the
    // last lines, the very ones they need.
    std::ofstream out(path);
    for (int i = 0; i < 50000; ++i) out << "host" << i << ".i2p=" << destination << "\n";
  }
  const std::string name = "host49999.i2p";
  auto ours = [&] { benchmark::DoNotOptimize(korvalen_cli::address_book::lookup_in_file(path.string(), name)); };
  auto baseline = [&] {
    // The file is opened and read again on each call, so the baseline carries the cost of the disk
    // cache and the buffer too.
    FILE* f = std::fopen(path.c_str(), "rb");
    std::vector<char> data(std::filesystem::file_size(path));
    auto n = std::fread(data.data(), 1, data.size(), f);
    std::fclose(f);
    const char* p = data.data();
    const char* end = p + n;
    std::string_view found;
    while (p < end) {
      auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      // A last line without a newline ends where the data ends.
      if (nl == nullptr) nl = end;
      std::string_view line(p, static_cast<std::size_t>(nl - p));
      // The length test must come before the index. For "host49999.i2p", 13 characters long, the
      // '=' has to stand at index 13 and the value starts at 14; a longer name that merely begins
      // the same way is passed over.
      if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == '=') {
        found = line.substr(name.size() + 1);
        break;
      }
      p = nl + 1;
    }
    // `found` points into `data`, which dies with the call, so the result is copied out as an
    // owned string.
    benchmark::DoNotOptimize(std::string(found));
  };
  auto [o, b] = in_turns(state, ours, baseline, 1);
  std::filesystem::remove(path);
  state.counters["ratio"] = o / b;
  state.counters["goal_max"] = 2.0;
  state.SetLabel("resolve of the last of 50,000 lines vs reading the file and memchr");
}
BENCHMARK(BM_ResolveLastLine);

// The 5,000 names are distinct but share 64 destinations in rotation, so each destination occurs
// 78 or 79 times. The baseline decodes and parses by the same rotation, repeats included, so both
// sides handle the same 5,000 values.
void BM_Merge(benchmark::State& state) {
  std::vector<std::string> destinations;
  for (int i = 0; i < 64; ++i) destinations.push_back(new_destination());
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "host" + std::to_string(i) + ".i2p=" + destinations[i % 64] + "\n";
  auto ours = [&] {
    // A new, empty set of names per call; a reused one would already hold every name from the
    // second call on. Rendering is part of the measured side only.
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


// 64 MiB from a site socket to a browser socket: through HttpProxy::connect (its relay, with an
// already opened stream) against a plain copy task with the same 8,192-byte buffer.
using korvalen_cli::proxy::http::Runtime;
using korvalen_base::task::Async;
using korvalen_base::task::Context;
using korvalen_base::task::poll_fn;

constexpr std::size_t kRelayBytes = 64u << 20;

// Returns a blocking socket that the caller must close. The kernel completes the connection from
// the listener's backlog, so the call can return before the other side has accepted.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  return fd;
}

// Gives `HttpProxy::connect` the awaitable it expects for a stream being opened, but finishes at
// once with a socket that is already connected. The stream is taken by value so that it lives in
// the coroutine frame until then.
Async<korvalen_cli::sam_client::SamResult<korvalen_cli::sam_client::SamStream<Runtime>>> opened(Runtime::TcpStream s) {
  co_return korvalen_cli::sam_client::SamStream<Runtime>(std::move(s), {});
}

// Ends at end of input or at the first error on either side. Both streams are parameters, so they
// belong to the coroutine frame and go away with it, which the threads in `relay_once` wait for.
Async<void> plain_copy(Runtime::TcpStream from, Runtime::TcpStream to) {
  std::vector<std::uint8_t> buffer(8192);
  while (true) {
    auto n = co_await poll_fn([&](Context& cx) { return from.poll_read(cx, std::span<std::uint8_t>(buffer)); });
    if (!n.ok() || *n == 0) co_return;
    std::span<const std::uint8_t> rest(buffer.data(), *n);
    while (!rest.empty()) {
      auto w = co_await poll_fn([&](Context& cx) { return to.poll_write(cx, rest); });
      if (!w.ok() || *w == 0) co_return;
      // A write may take only part of the data: 5,000 of 8,192 bytes leaves 3,192 for the next
      // turn.
      rest = rest.subspan(*w);
    }
  }
}

// Port 0 lets the system pick free ports, which are read back before the threads start. The time
// covers connecting, the transfer and both joins; -1 reports a transfer that came up short.
Async<double> relay_once(bool ours) {
  const korvalen_base::net::SocketAddr any(korvalen_base::net::IpAddr::loopback_v4(), 0);
  auto site_listener = Runtime::TcpListener::try_bind(any);
  auto browser_listener = Runtime::TcpListener::try_bind(any);
  auto site_port = site_listener->local_address()->port();
  auto browser_port = browser_listener->local_address()->port();
  auto t0 = Clock::now();
  std::thread writer([site_port] {
    int fd = connect_to(site_port);
    std::vector<char> block(1 << 16, 'x');
    for (std::size_t sent = 0; sent < kRelayBytes;) {
      auto n = ::send(fd, block.data(), std::min(block.size(), kRelayBytes - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    // After closing its sending half, the writer drops whatever the relay sends towards the site
    // and holds the socket open until the other side closes.
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    ::close(fd);
  });
  std::size_t received = 0;
  std::thread reader([browser_port, &received] {
    int fd = connect_to(browser_port);
    std::vector<char> block(1 << 16);
    ssize_t n;
    while ((n = ::recv(fd, block.data(), block.size(), 0)) > 0) received += static_cast<std::size_t>(n);
    ::close(fd);
  });
  auto site = co_await poll_fn([&](Context& cx) { return site_listener->poll_accept(cx); });
  auto browser = co_await poll_fn([&](Context& cx) { return browser_listener->poll_accept(cx); });
  if (ours) {
    korvalen_cli::proxy::http::ProxyRequest request;
    std::string head = "GET / HTTP/1.1\r\nHost: x.i2p\r\n\r\n";
    request.bytes.assign(head.begin(), head.end());
    request.host = "x.i2p";
    auto open = opened(std::move(site->first));
    co_await korvalen_cli::proxy::http::HttpProxy::connect(std::move(open), std::move(browser->first), "x.i2p",
                                                           std::move(request));
  } else {
    co_await plain_copy(std::move(site->first), std::move(browser->first));
  }
  // The joins also order the reader's last write to `received` before the check below, so a plain
  // integer is enough.
  writer.join();
  reader.join();
  if (received != kRelayBytes) co_return -1.0;
  co_return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_Relay(benchmark::State& state) {
  korvalen_runtime::runtime::Executor executor(2);
  double ours = 0, plain = 0;
  bool failed = false;
  for (auto _ : state) {
    auto a = executor.block_on(relay_once(true));
    auto b = executor.block_on(relay_once(false));
    if (!a || !b || *a < 0 || *b < 0) failed = true;
    ours += a.value_or(0);
    plain += b.value_or(0);
  }
  // Throughput through the proxy as a share of the plain copy's.
  state.counters["ratio"] = failed ? 0.0 : plain / ours;
  state.counters["goal_min"] = 0.5;
  state.SetLabel("64 MiB through HttpProxy::connect vs a plain two-socket copy");
}
BENCHMARK(BM_Relay)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
