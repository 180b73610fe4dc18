// The subscriber is process-wide and installed once, so every test here shares one installation
// writing to a temporary file, and reads back what each step appended.
#include "korvalen-base/log/subscriber.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvalen-base/log/log.hpp"

namespace {

using korvalen_base::log::Filter;
using korvalen_base::log::Level;

// A temporary file read back incrementally: the subscriber appends through fd(), and each
// take_lines() returns what arrived since the last call.
class LogFile {
 public:
  LogFile() {
    char path[] = "/tmp/korvalen-log-test-XXXXXX";
    fd_ = mkstemp(path);
    // Removing the name at once leaves the file reachable through the descriptor alone, so nothing
    // stays in /tmp after the process ends.
    unlink(path);
  }
  int fd() const { return fd_; }
  // The lines written since the previous call.
  std::vector<std::string> take_lines() {
    std::vector<std::string> lines;
    struct stat st {};
    fstat(fd_, &st);
    // Only the unread tail is fetched. With offset_ at 120 and a size of 200, that is 80 bytes.
    std::string data(static_cast<std::size_t>(st.st_size) - offset_, '\0');
    // pread leaves the file position alone. The subscriber writes through the same descriptor, so
    // a read that moved the position would disturb where its next line lands.
    const ssize_t n = pread(fd_, data.data(), data.size(), static_cast<off_t>(offset_));
    offset_ += static_cast<std::size_t>(n);
    std::istringstream in(data);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  int fd_ = -1;
  std::size_t offset_ = 0;
};

// The static initializer runs once, on the first call, and installs the subscriber with the
// starting filter. The object is never deleted, because the subscriber keeps using its descriptor
// until the process ends.
LogFile& log_file() {
  static LogFile* file = [] {
    auto* f = new LogFile;
    Filter filter;
    filter.add_directive("korvalen::tunnel", Level::Debug);
    EXPECT_TRUE(korvalen_base::log::install_subscriber(filter, {.colour = false, .fd = f->fd()}));
    return f;
  }();
  return *file;
}

// One fixed set of call sites, reused across filter changes.
void log_everything(int round) {
  KLOG_DEBUG("korvalen::tunnel::pool", "pool debug", KV("round", round));
  KLOG_INFO("korvalen::tunnel::pool", "pool info", KV("round", round));
  KLOG_DEBUG("korvalen::ntcp2", "ntcp2 debug", KV("round", round));
  KLOG_INFO("korvalen::ntcp2", "ntcp2 info", KV("round", round));
  KLOG_WARN("korvalen::ntcp2", "ntcp2 warn", KV("round", round));
}

// The messages of lines written by log_everything().
std::vector<std::string> messages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    // The first colon followed by a space ends the target; those in the time and in "::" are
    // followed by other characters. For "korvalen::ntcp2: ntcp2 info round=1" the result is "ntcp2
    // info".
    const auto start = line.find(": ") + 2;
    out.push_back(line.substr(start, line.find(" round=") - start));
  }
  return out;
}

TEST(Subscriber, FirstFilterAndReloadApplyToExistingCallSites) {
  auto& file = log_file();
  // Discards whatever earlier tests wrote.
  file.take_lines();

  log_everything(1);
  // Expects the starting filter from log_file(), so no other test may have reloaded it before this
  // point. Debug passes for the tunnel target only.
  EXPECT_EQ(messages(file.take_lines()),
            (std::vector<std::string>{"pool debug", "pool info", "ntcp2 info", "ntcp2 warn"}));

  Filter quiet;
  quiet.add_directive("korvalen::tunnel::pool", Level::Off);
  quiet.add_directive("korvalen::ntcp2", Level::Warn);
  ASSERT_TRUE(korvalen_base::log::reload_filter(quiet));
  log_everything(2);
  EXPECT_EQ(messages(file.take_lines()), (std::vector<std::string>{"ntcp2 warn"}));

  // A reload replaces the whole filter: the earlier directives are gone, the default is back.
  ASSERT_TRUE(korvalen_base::log::reload_filter(Filter{}));
  log_everything(3);
  EXPECT_EQ(messages(file.take_lines()), (std::vector<std::string>{"pool info", "ntcp2 info", "ntcp2 warn"}));
}

TEST(Subscriber, SecondInstallIsRefusedAndChangesNothing) {
  auto& file = log_file();
  // Puts the default filter back, whatever the previous test left active.
  ASSERT_TRUE(korvalen_base::log::reload_filter(Filter{}));
  file.take_lines();
  // Each argument differs visibly from the active setup: had any been applied, the next line would
  // be missing, coloured or sent to standard error.
  EXPECT_FALSE(korvalen_base::log::install_subscriber(Filter(Level::Off), {.colour = true, .fd = 2}));
  KLOG_INFO("korvalen", "still here", KV("answer", 42));
  const auto lines = file.take_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The level and target must be adjacent, which colour escapes between them would prevent.
  EXPECT_NE(lines[0].find(" INFO korvalen: still here answer=42"), std::string::npos) << lines[0];
}

TEST(Subscriber, LinesFromManyThreadsNeverInterleave) {
  auto& file = log_file();
  ASSERT_TRUE(korvalen_base::log::reload_filter(Filter{}));
  file.take_lines();
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  // A long payload makes a line written in pieces likely to be caught.
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while threads run. The payload can be shared by
    // reference, since the threads are joined before it goes away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) KLOG_INFO("korvalen::stress", "line", KV("thread", t), KV("payload", payload));
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = file.take_lines();
  // 8 threads with 200 lines each must give exactly 1600 lines. The start and end of each are then
  // checked, so a line broken by another fails.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& line : lines) {
    ASSERT_NE(line.find("korvalen::stress: line thread="), std::string::npos) << line;
    ASSERT_TRUE(line.ends_with(" payload=" + payload)) << line;
  }
}

}  // namespace
