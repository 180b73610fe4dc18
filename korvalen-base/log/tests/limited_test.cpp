/*
 * Checks rate limiting of repeated log lines. A LimitScope makes a LineLimits and a current time
 * apply to the limited macros called beneath it on the same thread, so deep code needs no extra
 * parameter. The LineLimits outlives the scopes and keeps the state per text: when it last went
 * out and how many were held back since. Without a scope the macros log every line.
 */
#include "korvalen-base/log/limited.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvalen-base/log/capture.hpp"

namespace {

using korvalen_base::log::CaptureLogs;
using korvalen_base::log::LimitScope;
using korvalen_base::log::LineLimits;
using std::chrono::seconds;

// Stands in for a parser deep below the subsystem that owns the limits.
void parse_bad_input(int n) {
  KLOG_WARN_LIMITED("korvalen::i2np", "failed to decompress gzip", KV("n", n));
  KLOG_WARN_LIMITED("korvalen::i2np", "support for store kind not implemented");
}

TEST(LimitedLines, InsideAScopeEachTextGoesOutOncePerIntervalWithTheCountHeldBack) {
  CaptureLogs logs;
  LineLimits limits;
  for (int i = 0; i < 1000; ++i) {
    // Integer division gives i = 0 to 99 second 0 and i = 900 to 999 second 9, so the whole loop
    // falls within one interval of the first line.
    LimitScope scope(limits, seconds(i / 100));  // 100 lines a second for 10 s
    parse_bad_input(i);
  }
  {
    LimitScope scope(limits, seconds(10));
    parse_bad_input(1000);
  }
  const auto events = logs.events();
  // Two texts go out at second 0 and again at second 10.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].message, "failed to decompress gzip");
  EXPECT_EQ(events[0].field("n"), "0");
  EXPECT_EQ(events[0].field("suppressed"), "0");
  EXPECT_EQ(events[1].message, "support for store kind not implemented");
  EXPECT_EQ(events[1].field("suppressed"), "0");
  EXPECT_EQ(events[2].field("n"), "1000");
  // Calls 1 to 999 were held back, and the count is reported by the next line that gets out.
  EXPECT_EQ(events[2].field("suppressed"), "999");
  EXPECT_EQ(events[3].field("suppressed"), "999");
  EXPECT_EQ(limits.total_suppressed(), 2 * 999u);
}

TEST(LimitedLines, OutsideEveryScopeLinesGoOutPlainAndTheInnermostScopeHolds) {
  CaptureLogs logs;
  for (int i = 0; i < 3; ++i) parse_bad_input(i);
  EXPECT_EQ(logs.count("failed to decompress gzip"), 3u);
  // The suppressed field is added only under a scope, so its absence shows that no limit was
  // consulted.
  EXPECT_EQ(logs.find("failed to decompress gzip")->field("suppressed"), std::nullopt);
  logs.clear();

  LineLimits outer_limits;
  LineLimits inner_limits;
  LimitScope outer(outer_limits, seconds(0));
  parse_bad_input(0);
  {
    LimitScope inner(inner_limits, seconds(0));
    parse_bad_input(1);  // fresh limits: out again
    parse_bad_input(2);
  }
  parse_bad_input(3);
  // Ending the inner scope makes the enclosing one current again.
  EXPECT_EQ(LimitScope::current(), &outer);
  EXPECT_EQ(logs.count("failed to decompress gzip"), 2u);
  // One held-back call counts twice because it logs two texts: value 2 here, and value 3 in the
  // outer limits.
  EXPECT_EQ(inner_limits.total_suppressed(), 2u);
  EXPECT_EQ(outer_limits.total_suppressed(), 2u);
}

// Limits shared by tasks on several threads are read under the lock their scopes are given.
TEST(LimitedLines, SharedLimitsUnderALockHoldAcrossThreads) {
  CaptureLogs logs;
  LineLimits limits;
  std::mutex lock;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // Each iteration opens its own scope, and the pointer to the mutex is what lets four
        // threads use the same limits.
        LimitScope scope(limits, seconds(1), &lock);
        parse_bad_input(i);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(logs.count("failed to decompress gzip"), 1u);
  EXPECT_EQ(logs.count("support for store kind not implemented"), 1u);
  // Of 4 * 500 = 2000 calls at the same second, one line per text goes out and 1999 are held back.
  EXPECT_EQ(limits.total_suppressed(), 2 * (4 * 500 - 1u));
  EXPECT_EQ(LimitScope::current(), nullptr);
}

TEST(LimitedLines, TextsPastTheTableShareItsLastLimit) {
  LineLimits limits;
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < LineLimits::kMaxKinds + 10; ++i) texts.push_back("text " + std::to_string(i));
  std::size_t out = 0;
  for (const auto& text : texts) out += limits.admit(text, seconds(0)).has_value();
  // The first kMaxKinds texts each pass once. The ten after them share the last entry, already
  // used at second 0, so they are held back.
  EXPECT_EQ(out, LineLimits::kMaxKinds);
  EXPECT_EQ(limits.total_suppressed(), 10u);
}

}  // namespace
