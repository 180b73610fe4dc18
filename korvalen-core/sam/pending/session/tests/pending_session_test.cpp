#include <gtest/gtest.h>
TEST(PendingSession, Placeholder) {}
