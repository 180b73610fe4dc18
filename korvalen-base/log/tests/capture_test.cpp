/*
 * Exercises scoped log capture. While a CaptureLogs is alive it turns call sites on, and the tests
 * log through the KLOG macros and then read the events back by index, field or message. Captures
 * nest: the innermost one receives the events, and its destruction hands them back to the one
 * outside, or to silence when there is none. An optional filter narrows what a capture records.
 */
#include "korvalen-base/log/capture.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "korvalen-base/log/log.hpp"
#include "korvalen-base/log/stamp.hpp"

namespace {

using korvalen_base::log::CaptureLogs;
using korvalen_base::log::Level;

// One call site shared by the tests, so its enabled state has to follow captures as they come and
// go.
void log_trace(int value) { KLOG_TRACE("korvalen::netdb", "lookup", KV("value", value), KV("router_id", "AbCd")); }

TEST(CaptureLogs, RecordsEveryLevelWhileAliveOnly) {
  log_trace(0);  // resolved with no subscriber and no capture: off
  {
    CaptureLogs logs;
    log_trace(1);
    // Joining before events() is read guarantees that this event is present and comes second.
    std::thread([] { KLOG_ERROR("korvalen::ntcp2", "from another thread"); }).join();
    const auto events = logs.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, Level::Trace);
    EXPECT_EQ(events[0].target, "korvalen::netdb");
    EXPECT_EQ(events[0].field("value"), "1");
    EXPECT_EQ(events[0].field("router_id"), "AbCd");
    EXPECT_EQ(events[0].field("missing"), std::nullopt);
    EXPECT_TRUE(logs.contains("from another thread"));
    EXPECT_EQ(logs.count("lookup"), 1u);
    logs.clear();
    EXPECT_TRUE(logs.events().empty());
  }
  EXPECT_EQ(korvalen_base::log::resolve_level("korvalen::netdb"), Level::Off);
}

TEST(CaptureLogs, InnermostCaptureReceivesEvents) {
  CaptureLogs outer;
  {
    CaptureLogs inner;
    log_trace(1);
    EXPECT_EQ(inner.count("lookup"), 1u);
  }
  log_trace(2);
  const auto events = outer.events();
  // Value 1 went to the inner capture alone, so value 2 is the first event here.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("value"), "2");
}

// A capture with a filter turns on only the levels the filter lets through, per target, and
// each event names the host the stamp source reports.
TEST(CaptureLogs, FilteredCaptureRecordsOnlyWhatItsFilterLetsThroughWithTheHost) {
  korvalen_base::log::Filter filter(Level::Warn);
  filter.add_directive("korvalen::destination", Level::Debug);
  static constexpr auto host_source = []() noexcept -> std::optional<korvalen_base::log::Stamp> {
    return korvalen_base::log::Stamp{std::chrono::nanoseconds(0), "23.11.1.1"};
  };
  {
    CaptureLogs logs(filter);
    log_trace(1);
    KLOG_DEBUG("korvalen::destination::routing-path", "kept debug");
    KLOG_TRACE("korvalen::destination", "dropped trace");
    KLOG_INFO("korvalen::tunnel", "dropped info");
    KLOG_WARN("korvalen::tunnel", "kept warn");
    // Set around a single event, so events[0] has an empty host and events[2] a filled one.
    korvalen_base::log::set_stamp_source(host_source);
    KLOG_DEBUG("korvalen::destination", "from a host");
    korvalen_base::log::set_stamp_source(nullptr);
    const auto events = logs.events();
    // Six lines were logged under the filter. Both traces and the tunnel info fall below their
    // target's level, which leaves three.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].message, "kept debug");
    EXPECT_EQ(events[0].host, "");
    EXPECT_EQ(events[1].message, "kept warn");
    EXPECT_EQ(events[2].message, "from a host");
    EXPECT_EQ(events[2].host, "23.11.1.1");
    {
      CaptureLogs everything;  // nested without a filter: every level again
      log_trace(2);
      EXPECT_EQ(everything.count("lookup"), 1u);
    }
    log_trace(3);
    // Values 1 and 3 were dropped by the filter and value 2 went to the nested capture.
    EXPECT_EQ(logs.count("lookup"), 0u);
  }
  EXPECT_EQ(korvalen_base::log::resolve_level("korvalen::destination"), Level::Off);
}

}  // namespace
