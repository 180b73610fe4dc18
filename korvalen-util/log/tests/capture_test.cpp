/*
 * Checks that a capture sees trace events and events from other threads, and that nested captures
 * hand reception back to the outer one when the inner ends.
 */
#include "korvalen-util/log/capture.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "korvalen-util/log/log.hpp"

namespace {

using korvalen_util::log::CaptureLogs;
using korvalen_util::log::Level;

// Both tests log through this one call site, so its cached static Site must pick up level changes
// as captures come and go.
void log_trace(int value) { KLOG_TRACE("korvalen::netdb", "lookup", KV("value", value), KV("router_id", "AbCd")); }

TEST(CaptureLogs, RecordsEveryLevelWhileAliveOnly) {
  log_trace(0);  // resolved with no subscriber and no capture: off
  {
    CaptureLogs logs;
    log_trace(1);
    // Joining first puts this event in the list before the snapshot, fixing the order and count
    // checked below.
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
  EXPECT_EQ(korvalen_util::log::resolve_level("korvalen::netdb"), Level::Off);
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
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("value"), "2");
}

}  // namespace
