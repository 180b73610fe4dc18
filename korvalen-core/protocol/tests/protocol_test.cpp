/*
 * Checks that the three protocol numbers convert both ways, and that other numbers give nothing
 * and a warning, whose rate depends on the LimitScope active around the call.
 */
#include <gtest/gtest.h>

#include "korvalen-core/protocol/protocol.hpp"
#include "korvalen-base/log/capture.hpp"
#include "korvalen-base/log/limited.hpp"

#include <chrono>

namespace {

using korvalen_core::protocol::from_u8;
using korvalen_core::protocol::Protocol;
using korvalen_core::protocol::to_u8;

TEST(Protocol, WireNumbers) {
  for (const auto& [number, protocol] : {std::pair{6, Protocol::Streaming}, std::pair{17, Protocol::Datagram},
                                        std::pair{18, Protocol::Anonymous}}) {
    EXPECT_EQ(from_u8(static_cast<std::uint8_t>(number)), protocol);
    EXPECT_EQ(to_u8(protocol), number);
  }
}

TEST(Protocol, UnknownNumbersWarn) {
  // 7 and 19 lie right after valid numbers, 0 and 255 at the ends of the range.
  for (const std::uint8_t number : {0, 7, 19, 255}) {
    // Fresh for each number, so find() cannot return the line of an earlier one.
    korvalen_base::log::CaptureLogs logs;
    EXPECT_EQ(from_u8(number), std::nullopt);
    const auto event = logs.find("unknown i2cp protocol");
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->target, "korvalen_core::protocol");
    EXPECT_EQ(event->field("protocol"), std::to_string(number));
  }
}

}  // namespace

namespace {

// A remote chooses the number: under the scope of whoever hands its payload over, one line per
// interval, the next carrying what was held back.
TEST(Protocol, UnknownNumbersAreLimitedByTheCallersScope) {
  korvalen_base::log::CaptureLogs logs;
  korvalen_base::log::LineLimits limits;
  for (int i = 0; i < 100; ++i) {
    // Integer division puts calls 0 to 49 at second 0 and 50 to 99 at second 1, both within one
    // interval.
    korvalen_base::log::LimitScope scope(limits, std::chrono::seconds(i / 50));
    EXPECT_EQ(from_u8(99), std::nullopt);
  }
  EXPECT_EQ(logs.count("unknown i2cp protocol"), 1u);
  korvalen_base::log::LimitScope later(limits, std::chrono::seconds(20));
  EXPECT_EQ(from_u8(99), std::nullopt);
  ASSERT_EQ(logs.count("unknown i2cp protocol"), 2u);
  // Of the first 100 calls one was logged, which leaves 99.
  EXPECT_EQ(logs.events().back().field("suppressed"), "99");
}

}  // namespace
