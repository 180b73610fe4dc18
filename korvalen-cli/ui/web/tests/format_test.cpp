// The status texts, each from its values and the time elapsed.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "korvalen-cli/ui/web/format.hpp"

namespace {

using namespace korvalen_cli::ui::web;
using namespace std::chrono_literals;

// The unit is chosen before rounding, so 999999 bytes stay in KB and print as 1000.00 KB. TB is
// the last unit, so 3e15 prints as 3000.00 TB.
TEST(WebConsoleFormat, BytesScaleByDecimalUnits) {
  struct Case {
    double bytes;
    const char* text;
  };
  for (const Case& c : {Case{0, "0.00 B"}, Case{999, "999.00 B"}, Case{1000, "1.00 KB"}, Case{999999, "1000.00 KB"},
                        Case{1.5e6, "1.50 MB"}, Case{2.5e9, "2.50 GB"}, Case{1e12, "1.00 TB"}, Case{3e15, "3000.00 TB"}}) {
    const auto [amount, unit] = format_bytes(c.bytes);
    EXPECT_EQ(fmt::format("{:.2f} {}", amount, unit), c.text) << c.bytes;
  }
  // The rate divides by the uptime, which is never below one second.
  EXPECT_EQ(bandwidth_text("Total bandwidth", 1'500'000, 1), "Total bandwidth: 1.50 MB (1.50 MB/s)");
  // Total and rate pick their units separately: 1500000 / 1000 s is 1500 B/s, shown as 1.50 KB/s.
  EXPECT_EQ(bandwidth_text("Transit bandwidth", 1'500'000, 1000), "Transit bandwidth: 1.50 MB (1.50 KB/s)");
  EXPECT_EQ(bandwidth_text("Total bandwidth", 999, 0), "Total bandwidth: 999.00 B (999.00 B/s)");
}

// 2 of 3 is 66.67 percent and gives 66. With no builds at all the answer is 0, not a division by
// zero.
TEST(WebConsoleFormat, BuildRatioIsCutToAWholePercentage) {
  struct Case {
    std::uint64_t succeeded, failed, percent;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{3, 1, 75}, Case{2, 1, 66}, Case{0, 5, 0}, Case{7, 0, 100}, Case{1, 2, 33}}) {
    EXPECT_EQ(build_success_percent(c.succeeded, c.failed), c.percent) << c.succeeded << "/" << c.failed;
  }
}

TEST(WebConsoleFormat, UptimeIsAtLeastOneSecond) {
  EXPECT_EQ(uptime_text(3725), "Uptime: 1 h 2 min 5 s");
  EXPECT_EQ(uptime_text(uptime_seconds(3725s + 999ms)), "Uptime: 1 h 2 min 5 s");
  EXPECT_EQ(uptime_seconds(0ms), 1u);
  EXPECT_EQ(uptime_seconds(400ms), 1u);
  EXPECT_EQ(uptime_text(uptime_seconds(400ms)), "Uptime: 0 h 0 min 1 s");
  // Hours do not roll over into days: 90061 = 25 * 3600 + 60 + 1.
  EXPECT_EQ(uptime_text(90061), "Uptime: 25 h 1 min 1 s");
}

// The time left is cut to whole seconds: after 400 ms, 599.6 s gives 9 m 59 s. Minutes appear only
// above 60 seconds left, so 60.8 s reads "60 s". Less than one second left, or a time past the
// 600, reads "now".
TEST(WebConsoleFormat, ShutdownCountdownOverSixHundredSeconds) {
  struct Case {
    std::optional<Elapsed> since;
    const char* text;
  };
  for (const Case& c : {Case{std::nullopt, "Active"}, Case{0ms, "Shutting down (10 m 0 s)"},
                        Case{400ms, "Shutting down (9 m 59 s)"}, Case{538'900ms, "Shutting down (1 m 1 s)"},
                        Case{539'200ms, "Shutting down (60 s)"}, Case{599'000ms, "Shutting down (1 s)"},
                        Case{599'500ms, "Shutting down now"}, Case{600s, "Shutting down now"},
                        Case{600'001ms, "Shutting down now"}, Case{3600s, "Shutting down now"}}) {
    // On a failure, -1 stands for the case without a shutdown time.
    EXPECT_EQ(router_status(c.since), c.text)
        << (c.since ? std::chrono::duration_cast<std::chrono::milliseconds>(*c.since).count() : -1);
  }
}

}  // namespace
