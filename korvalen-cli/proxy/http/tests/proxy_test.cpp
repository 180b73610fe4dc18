// The proxy between curl (the real client) and a local site, through the fake SAM bridge, all
// on loopback.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "korvalen-base/log/capture.hpp"
#include "korvalen-cli/proxy/http/proxy.hpp"
#include "korvalen-cli/proxy/http/response.hpp"
#include "korvalen-cli/sam_client/testing/fake_bridge.hpp"
#include "korvalen-runtime/runtime/executor.hpp"

using namespace korvalen_cli::proxy::http;
using korvalen_cli::sam_client::testing::FakeSamBridge;
using korvalen_runtime::runtime::Executor;

namespace {

int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  ::listen(fd, 64);
  socklen_t length = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &length);
  port = ntohs(sin.sin_port);
  return fd;
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    auto n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

std::string read_all(int fd) {
  std::string out;
  char buffer[65536];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// A site on a loopback port: reads the request head and its Content-Length body, records
// them, answers with `page` (or, for a POST, the body it received) and closes.
class Site {
 public:
  explicit Site(std::string page) : page_(std::move(page)) {
    fd_ = listen_loopback(port_);
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        serve(c);
        ::close(c);
      }
    });
  }
  ~Site() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve(int c) {
    std::string in;
    char buffer[65536];
    std::size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      auto n = ::recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      in.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    auto at = in.find("Content-Length: ");
    if (at != std::string::npos && at < head_end) length = std::stoul(in.substr(at + 16));
    bool chunked = in.find("Transfer-Encoding: chunked") < head_end;
    while (chunked ? in.find("0\r\n\r\n", head_end) == std::string::npos : in.size() < head_end + 4 + length) {
      auto n = ::recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      in.append(buffer, static_cast<std::size_t>(n));
    }
    std::string body = in.substr(head_end + 4);
    bool post = in.rfind("POST", 0) == 0;
    std::string answer = post ? body : page_;
    std::size_t index;
    {
      std::lock_guard lock(mutex_);
      index = requests_.size();
      requests_.push_back(in);
    }
    // Whatever else arrives before the proxy ends the stream is recorded too.
    ssize_t n;
    while ((n = ::recv(c, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
      std::lock_guard lock(mutex_);
      requests_[index].append(buffer, static_cast<std::size_t>(n));
    }
    send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n" + answer);
  }

  std::string page_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

class Proxy : public ::testing::Test {
 protected:
  // Starts the proxy on a free loopback port at the given bridge.
  bool start(std::uint16_t sam_port) {
    auto [tx, rx] = korvalen_base::task::oneshot<korvalen_base::task::Unit>();
    auto created = executor_.block_on(HttpProxy::create({0, "127.0.0.1"}, sam_port, std::move(tx)));
    if (!created || !created->ok()) return false;
    ready_ = rx.try_recv().has_value();
    port_ = (*created)->local_address()->port();
    korvalen_runtime::runtime::AsyncRuntime::spawn(
        [](HttpProxy p) -> korvalen_base::task::Async<void> { co_await p.run(); }(std::move(**created)));
    return true;
  }
  std::string curl(const std::string& arguments) {
    return run_command("curl -s -i --noproxy '' --max-time 30 -x http://127.0.0.1:" + std::to_string(port_) + " " + arguments);
  }

  Executor executor_{2};
  std::uint16_t port_ = 0;
  bool ready_ = false;
};

std::string body_of(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

// curl through the proxy and the bridge to the site: the page byte for byte, the request
// rewritten, and large pages and POST bodies intact.
TEST_F(Proxy, CurlReachesTheSiteWithARewrittenRequest) {
  const std::string page = random_bytes(5 << 20, 1);
  Site site(page);
  FakeSamBridge bridge({"--route", "site.i2p=" + std::to_string(site.port())});
  ASSERT_TRUE(bridge.started());
  ASSERT_TRUE(start(bridge.port()));
  EXPECT_TRUE(ready_);

  auto response = curl("-H 'Connection: keep-alive' -H 'Accept: text/html' -H 'Referer: http://other.i2p/' "
                       "'http://site.i2p/p?x=1'");
  EXPECT_EQ(body_of(response) == page, true) << response.substr(0, 200);
  ASSERT_EQ(site.requests().size(), 1u);
  EXPECT_EQ(site.requests()[0],
            "GET /p?x=1 HTTP/1.1\r\nHost: site.i2p\r\nUser-Agent: MYOB/6.66 (AN/ON)\r\nConnection: close\r\n\r\n");

  // A 1 MiB POST body, sent by curl after its head, arrives whole.
  auto dir = std::filesystem::temp_directory_path() / ("proxy-post-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string post = random_bytes(1 << 20, 2);
  std::ofstream(dir / "body", std::ios::binary) << post;
  auto echoed = curl("--data-binary @" + (dir / "body").string() + " http://site.i2p/upload");
  std::filesystem::remove_all(dir);
  EXPECT_EQ(body_of(echoed).size(), post.size());
  EXPECT_TRUE(body_of(echoed) == post);
  EXPECT_TRUE(bridge.violations().empty());
}

// A body that comes after the head in later writes is forwarded to its end and no further: a
// second request behind it on the same connection never reaches the site.
TEST_F(Proxy, ForwardsTheBodyToItsEndAndNothingAfter) {
  Site site("unused");
  FakeSamBridge bridge({"--route", "site.i2p=" + std::to_string(site.port())});
  ASSERT_TRUE(start(bridge.port()));
  struct Case {
    std::string head;
    std::vector<std::string> later;  // sent 100 ms apart after the head
    std::string body;                // what the site must see after the head
  };
  const std::vector<Case> cases{
      {"POST /a HTTP/1.1\r\nHost: site.i2p\r\nContent-Length: 10\r\n\r\n01",
       {"2345", "6789GET /smuggled HTTP/1.1\r\nHost: site.i2p\r\n\r\n"},
       "0123456789"},
      {"POST /a HTTP/1.1\r\nHost: site.i2p\r\nTransfer-Encoding: chunked\r\n\r\n",
       {"5\r\nhel", "lo\r\n0\r\n", "\r\nGET /smuggled HTTP/1.1\r\n\r\n"},
       "5\r\nhello\r\n0\r\n\r\n"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    int fd = connect_loopback(port_);
    send_all(fd, c.head);
    for (const auto& piece : c.later) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      send_all(fd, piece);
    }
    auto answer = read_all(fd);
    ::close(fd);
    ASSERT_EQ(site.requests().size(), i + 1);
    const auto seen = site.requests()[i];
    EXPECT_EQ(seen.substr(seen.find("\r\n\r\n") + 4), c.body) << i;
    EXPECT_EQ(seen.find("smuggled"), std::string::npos);
  }
}

// Refusals: the pages and their sizes, and what gets no page at all.
TEST_F(Proxy, RefusesWithExactPages) {
  FakeSamBridge bridge;
  ASSERT_TRUE(start(bridge.port()));
  struct Case {
    std::string arguments;
    std::string status_line;
    std::size_t length;
  };
  const std::vector<Case> cases{
      {"http://example.com/", "HTTP/1.1 400 Bad Request", 308},
      {"-X PUT http://site.i2p/", "HTTP/1.1 400 Bad Request", 283},
      {"-I http://site.i2p/", "HTTP/1.1 400 Bad Request", 283},
      {"-H 'Host: site.I2P' http://site.i2p/", "HTTP/1.1 400 Bad Request", 308},
      {"-H 'Host: site.i2p:80' http://site.i2p/", "HTTP/1.1 400 Bad Request", 308},
      {"http://www.nowhere.i2p/", "HTTP/1.1 500 Internal Server Error", 320 + std::string("nowhere.i2p").size()},
  };
  for (const auto& c : cases) {
    auto response = curl(c.arguments);
    EXPECT_EQ(response.substr(0, response.find("\r\n")), c.status_line) << c.arguments;
    EXPECT_NE(response.find("Content-Length: " + std::to_string(c.length) + "\r\n"), std::string::npos) << c.arguments;
  }
  auto unreachable = curl("http://www.nowhere.i2p/");
  EXPECT_NE(unreachable.find("<p>Failed to establish connection to nowhere.i2p</p>"), std::string::npos);

  // A lowercase method and CONNECT, raw.
  for (std::string head : {"get / HTTP/1.1\r\nHost: a.i2p\r\n\r\n", "CONNECT a.i2p:443 HTTP/1.1\r\nHost: a.i2p\r\n\r\n"}) {
    int fd = connect_loopback(port_);
    send_all(fd, head);
    auto answer = read_all(fd);
    ::close(fd);
    EXPECT_EQ(answer, response::error_response("Malformed request", response::kBadRequest));
  }

  // 8,193 bytes without the end of a head: closed without a byte.
  int fd = connect_loopback(port_);
  send_all(fd, "GET / HTTP/1.1\r\nX: " + std::string(8193 - 19, 'a'));
  EXPECT_EQ(read_all(fd), "");
  ::close(fd);
}

// Silence: after 10 s the connection is closed without a byte.
TEST_F(Proxy, ClosesASilentConnectionAfterTenSeconds) {
  FakeSamBridge bridge;
  ASSERT_TRUE(start(bridge.port()));
  int fd = connect_loopback(port_);
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(read_all(fd), "");
  auto waited = std::chrono::steady_clock::now() - began;
  ::close(fd);
  EXPECT_GE(waited, std::chrono::milliseconds(9500));
  EXPECT_LE(waited, std::chrono::seconds(15));
}

// Reads a whole answer and compares its body with `page` as it arrives, holding little.
bool answer_carries(int fd, const std::string& page) {
  std::string head;
  char buffer[16384];
  std::size_t matched = 0;
  bool in_body = false, same = true;
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    if (!in_body) {
      head.append(chunk);
      auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      in_body = true;
      chunk = std::string_view(head).substr(end + 4);
    }
    if (matched + chunk.size() > page.size() || page.compare(matched, chunk.size(), chunk) != 0) same = false;
    matched += chunk.size();
    if (!head.empty() && in_body) head.clear();
  }
  return same && matched == page.size();
}

std::size_t rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// 1,000 idle browsers are all closed at 10 s without a byte while 200 requests for a 1 MiB page
// run at once and arrive intact; the proxy's memory stays bounded meanwhile.
TEST_F(Proxy, ManyConnectionsAtOnce) {
  const std::string page = random_bytes(1 << 20, 3);
  Site site(page);
  FakeSamBridge bridge({"--route", "site.i2p=" + std::to_string(site.port())});
  ASSERT_TRUE(start(bridge.port()));
  auto rss_before = rss_kib();
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) idle.push_back(connect_loopback(port_));
  auto began = std::chrono::steady_clock::now();
  std::atomic<int> intact{0};
  std::vector<std::thread> browsers;
  for (int i = 0; i < 200; ++i) {
    browsers.emplace_back([&] {
      int fd = connect_loopback(port_);
      send_all(fd, "GET / HTTP/1.1\r\nHost: site.i2p\r\n\r\n");
      if (answer_carries(fd, page)) ++intact;
      ::close(fd);
    });
  }
  for (auto& b : browsers) b.join();
  EXPECT_EQ(intact.load(), 200);
  std::size_t closed_silently = 0;
  for (int fd : idle) {
    if (read_all(fd).empty()) ++closed_silently;
    ::close(fd);
  }
  EXPECT_EQ(closed_silently, 1000u);
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(9500));
  auto rss_after = rss_kib();
#if !defined(KORVALEN_INSTRUMENTED)
  // An instrumented build holds freed memory back in its quarantine; only a plain one measures.
  EXPECT_LT(rss_after > rss_before ? rss_after - rss_before : 0, 64u * 1024);
#else
  (void)rss_after;
  (void)rss_before;
#endif
}

// A taken port or a bridge that refuses the session: the start fails, the WARN names it, and
// the ready channel closes unsent.
TEST_F(Proxy, FailedStartDropsTheReadySignal) {
  korvalen_base::log::CaptureLogs logs;
  FakeSamBridge bridge;
  FakeSamBridge refusing({"--session-result", "I2P_ERROR"});
  std::uint16_t taken;
  int holder = listen_loopback(taken);
  struct Case {
    std::uint16_t sam_port;
    std::uint16_t proxy_port;
  };
  for (auto c : {Case{bridge.port(), taken}, Case{refusing.port(), 0}}) {
    auto [tx, rx] = korvalen_base::task::oneshot<korvalen_base::task::Unit>();
    executor_.block_on(start_http_proxy({c.proxy_port, "127.0.0.1"}, c.sam_port, std::move(tx)));
    EXPECT_TRUE(rx.is_terminated());
    EXPECT_FALSE(rx.try_recv());
  }
  ::close(holder);
  EXPECT_EQ(logs.count("failed to start http proxy"), 2u);
  EXPECT_EQ(logs.find("failed to start http proxy")->target, "korvalen");
  EXPECT_EQ(logs.count("starting http proxy"), 2u);
}

}  // namespace
