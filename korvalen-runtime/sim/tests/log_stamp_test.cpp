// Lines logged by simulated hosts carry the virtual time and the host's name, so that the log
// of a run reads as the run itself; lines logged outside a running world keep the wall time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvalen-base/log/log.hpp"
#include "korvalen-base/log/subscriber.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"
#include "korvalen-base/task/async.hpp"

namespace {

using namespace std::chrono_literals;
using korvalen_base::net::IpAddr;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::Simulation;
using korvalen_base::task::Async;

std::vector<std::string> lines_of(int fd) {
  struct stat st {};
  fstat(fd, &st);
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  const ssize_t n = pread(fd, data.data(), data.size(), 0);
  data.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  std::vector<std::string> lines;
  std::istringstream in(data);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Async<void> log_after(korvalen_base::task::Duration wait, int n) {
  co_await SimRuntime::delay(wait);
  KLOG_INFO("korvalen::stamp-test", "host line", KV("n", n));
}

TEST(SimLogStamp, HostLinesCarryVirtualTimeAndHostName) {
  char path[] = "/tmp/korvalen-stamp-test-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  ASSERT_TRUE(korvalen_base::log::install_subscriber(korvalen_base::log::Filter(), {.colour = false, .fd = fd}));

  {
    Simulation sim(5);
    auto& a = sim.add_host(IpAddr::v4(10, 0, 0, 1));
    auto& b = sim.add_host(IpAddr::v4(10, 0, 0, 2));
    a.spawn(log_after(1500ms, 1));
    b.spawn(log_after(2h + 3min + 4s + 7ms, 2));
    sim.run_for(3h);
  }
  KLOG_INFO("korvalen::stamp-test", "outside line");

  const auto lines = lines_of(fd);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "00:00:01.500 10.0.0.1  INFO korvalen::stamp-test: host line n=1");
  EXPECT_EQ(lines[1], "02:03:04.007 10.0.0.2  INFO korvalen::stamp-test: host line n=2");
  // Wall-clock form: "HH:MM:SS.mmm  INFO ..." with no host.
  ASSERT_GE(lines[2].size(), 13u);
  EXPECT_EQ(lines[2].substr(12), "  INFO korvalen::stamp-test: outside line");
  close(fd);
}

}  // namespace
