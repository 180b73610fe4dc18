#include <gtest/gtest.h>

#include "korvalen-core/sam/protocol/streaming/tests/manager_fixture.hpp"

namespace korvalen_core::sam::protocol::streaming::testing {
namespace {

TEST(StreamListener, Placeholder) { SUCCEED(); }

}  // namespace
}  // namespace korvalen_core::sam::protocol::streaming::testing
