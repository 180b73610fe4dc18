// Metrics registration and the exporter, fetched over HTTP like a Prometheus server would.
// The process-wide recorder can be installed once, so the whole life cycle is one test.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "korvalen-base/log/capture.hpp"
#include "korvalen-base/metrics/metrics_handle.hpp"
#include "korvalen-runtime/runtime/executor.hpp"
#include "korvalen-runtime/runtime/tests/support.hpp"

using namespace runtime_test;
using korvalen_base::log::CaptureLogs;
using korvalen_base::log::Level;
using korvalen_base::metrics::MetricType;
using korvalen_base::net::SocketAddr;
using korvalen_runtime::runtime::Executor;

namespace {

// A blocking HTTP exchange from a thread outside the executor.
std::string http_exchange(const SocketAddr& address, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(address.port());
  // The connection goes to loopback whatever IP the given address holds; just its port is used.
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    ::close(fd);
    // This marker shares the return value with real responses. port_accepts compares against the
    // exact text, so the two must change together.
    return "connect failed";
  }
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string response;
  char buffer[4096];
  // The response counts as finished when the other side closes, not when Content-Length is
  // reached. No receive timeout is set, so an exporter that kept the connection open would hang
  // the test here.
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // An orderly close and a receive error both end the loop, and whatever came before is
    // returned. A connection dropped without an answer thus gives an empty string, which the
    // oversized request below expects.
    if (n <= 0) break;
    response.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return response;
}

// Tells whether a TCP connection is accepted, by connecting and sending nothing. When something
// does listen, the answer comes back after that side has closed the connection.
bool port_accepts(std::uint16_t port) {
  return http_exchange(SocketAddr(korvalen_base::net::IpAddr::loopback_v4(), port), "") != "connect failed";
}

// One metric of each type, shared by the failed and the successful registration. The bucket bounds
// leave room for one value between two bounds and one above the last.
std::vector<MetricType> router_metrics() {
  return {MetricType::Counter{"dials_total", "number of dials"}, MetricType::Gauge{"sessions", "open sessions"},
          MetricType::Histogram{"build_ms", "tunnel build time", {1, 3, 5}}};
}

}  // namespace

// The order of the three cases matters: the checks that no recorder is installed can hold only
// before the last registration succeeds.
TEST(MetricsExporter, DisabledBusyPortThenServedOverHttp) {
  Executor executor(2);
  CaptureLogs logs;

  // An empty list: nothing installed, nothing listening, updates discarded.
  executor.block_on([]() -> Async<void> {
    auto handle = AsyncRuntime::register_metrics({}, std::nullopt);
    handle.counter("dials_total").increment(1);
    co_return;
  }());
  ASSERT_TRUE(logs.contains("disabling metrics server"));
  EXPECT_EQ(logs.find("disabling metrics server")->level, Level::Info);
  EXPECT_FALSE(logs.contains("starting prometheus server"));
  EXPECT_EQ(korvalen_base::metrics::installed_recorder(), nullptr);
  // The call above named no port, so the default is the one to probe. The check assumes that no
  // other process on the machine listens there.
  EXPECT_FALSE(port_accepts(AsyncRuntime::kDefaultMetricsPort));

  // A port in use: a warning, no exporter, and registration can still happen later.
  auto busy = *executor.block_on([]() -> Async<std::optional<AsyncRuntime::TcpListener>> {
    co_return co_await AsyncRuntime::TcpListener::bind(SocketAddr(korvalen_base::net::IpAddr::loopback_v4(), 0));
  }());
  const std::uint16_t busy_port = busy->local_address()->port();
  executor.block_on([](std::uint16_t port) -> Async<void> {
    AsyncRuntime::register_metrics(router_metrics(), port);
    co_return;
  }(busy_port));
  auto warning = logs.find("failed to start prometheus server, metrics disabled");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->level, Level::Warn);
  EXPECT_EQ(korvalen_base::metrics::installed_recorder(), nullptr);

  // Port 0: the system picks one; the log line names the address actually bound, on loopback.
  executor.block_on([]() -> Async<void> {
    auto handle = AsyncRuntime::register_metrics(router_metrics(), std::uint16_t{0});
    handle.counter("dials_total").increment(1);
    handle.counter("dials_total").increment(1);
    handle.gauge("sessions").increment(5);
    handle.gauge("sessions").decrement(2);
    // Bucket counts are cumulative. The 2 is above bound 1 and within 3, so le="1" stays 0 while
    // le="3" and le="5" read 1. The 9 is above every finite bound and adds just to +Inf, which
    // reaches 2. The sum is 2 + 9 = 11.
    handle.histogram("build_ms").record(2);
    handle.histogram("build_ms").record(9);
    co_return;
  }());
  auto started = logs.find("starting prometheus server");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->target, "korvalen::runtime");
  // With port 0 the test can't know the port beforehand, so it takes the address from the log line
  // and uses it for all requests below.
  auto address = SocketAddr::parse(*started->field("address"));
  ASSERT_TRUE(address);
  EXPECT_EQ(address->ip(), korvalen_base::net::IpAddr::loopback_v4());
  EXPECT_NE(address->port(), 0);

  const std::string response = http_exchange(*address, "GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
  const std::string body = response.substr(response.find("\r\n\r\n") + 4);
  EXPECT_NE(response.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  // Comparing the whole page also pins its order: build_ms, dials_total, sessions, sorted by name,
  // although they were registered as dials_total, sessions, build_ms.
  EXPECT_EQ(body,
            "# HELP build_ms tunnel build time\n"
            "# TYPE build_ms histogram\n"
            "build_ms_bucket{le=\"1\"} 0\n"
            "build_ms_bucket{le=\"3\"} 1\n"
            "build_ms_bucket{le=\"5\"} 1\n"
            "build_ms_bucket{le=\"+Inf\"} 2\n"
            "build_ms_sum 11\n"
            "build_ms_count 2\n"
            "# HELP dials_total number of dials\n"
            "# TYPE dials_total counter\n"
            "dials_total 2\n"
            "# HELP sessions open sessions\n"
            "# TYPE sessions gauge\n"
            "sessions 3\n");

  // The method is what gets refused here, not the path: a GET for the same "/" is answered with
  // 200 further down.
  EXPECT_EQ(http_exchange(*address, "POST / HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 405", 0), 0u);
  // A request head that never ends is cut off at its size limit rather than buffered.
  EXPECT_EQ(http_exchange(*address, std::string(20000, 'a')), "");
  // Still serving afterwards.
  EXPECT_EQ(http_exchange(*address, "GET / HTTP/1.0\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
}
