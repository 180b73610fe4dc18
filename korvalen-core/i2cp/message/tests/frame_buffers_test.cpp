#include "korvalen-core/i2cp/message/frame_buffers.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "korvalen-core/i2cp/message/builder.hpp"

namespace korvalen_core::i2cp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A frame built into a reused buffer is the same frame byte for byte as one built anew, whatever
// the buffer held before, and its storage is the one handed back.
TEST(FrameBufferPool, ReusedBufferBuildsTheSameFrame) {
  FrameBufferPool pool;
  const Bytes first_payload(1000, 0xee);
  const Bytes payload = {0x1f, 0x8b, 0x08, 0x00, 1, 2, 3};
  auto used = pool.take();
  EXPECT_EQ(used.capacity(), 0u);
  I2cpMessageBuilder::message_payload_into(used, 3, 9, first_payload);
  EXPECT_EQ(used, I2cpMessageBuilder::message_payload(3, 9, first_payload));
  const auto* storage = used.data();
  pool.give(std::move(used));
  EXPECT_EQ(pool.kept(), 1u);

  auto again = pool.take();
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(again.data(), storage);
  EXPECT_EQ(pool.reused(), 1u);
  I2cpMessageBuilder::message_payload_into(again, 0x0102, 0x0a0b0c0d, payload);
  const Bytes expected = {0, 0, 0, 17, 31, 0x01, 0x02, 0x0a, 0x0b, 0x0c, 0x0d, 0, 0, 0, 7,
                          0x1f, 0x8b, 0x08, 0x00, 1, 2, 3};
  EXPECT_EQ(again, expected);
  EXPECT_EQ(again, I2cpMessageBuilder::message_payload(0x0102, 0x0a0b0c0d, payload));
  EXPECT_EQ(again.data(), storage);
}

// The pool keeps at most kKept buffers and only rooms between the two bounds.
TEST(FrameBufferPool, KeepsABoundedNumberOfBoundedBuffers) {
  FrameBufferPool pool;
  for (const std::size_t room : {std::size_t{0}, FrameBufferPool::kMinKeptCapacity - 1,
                                 FrameBufferPool::kMaxKeptCapacity + 1, std::size_t{64 * 1024}}) {
    Bytes odd;
    odd.reserve(room);
    pool.give(std::move(odd));
    EXPECT_EQ(pool.kept(), 0u) << room;
  }
  for (std::size_t i = 0; i < 3 * FrameBufferPool::kKept; ++i) {
    Bytes frame(FrameBufferPool::kMinKeptCapacity, 0x5a);
    pool.give(std::move(frame));
  }
  EXPECT_EQ(pool.kept(), FrameBufferPool::kKept);
  for (std::size_t i = 0; i < FrameBufferPool::kKept; ++i) {
    const auto buffer = pool.take();
    EXPECT_TRUE(buffer.empty());
    EXPECT_GE(buffer.capacity(), FrameBufferPool::kMinKeptCapacity);
  }
  EXPECT_EQ(pool.take().capacity(), 0u);
  EXPECT_EQ(pool.reused(), FrameBufferPool::kKept);
}

}  // namespace
}  // namespace korvalen_core::i2cp
