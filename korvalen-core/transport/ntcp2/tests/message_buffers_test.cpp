#include "korvalen-core/transport/message_buffers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "korvalen-core/transport/ntcp2/message_block.hpp"

namespace korvalen_core::transport::ntcp2 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Empties the shared pool, so that a test sees only the buffers it gives itself.
void drain_pool() {
  std::vector<MessageBuffer> taken;
  MessageBufferPool::shared().take(taken, MessageBufferPool::kKept);
}

// One I2NP block of `payload_len` bytes of `fill`, with message id `id`.
Bytes i2np_block(std::size_t payload_len, std::uint8_t fill, std::uint8_t id) {
  const std::size_t size = payload_len + 9;
  Bytes block = {block_type::kI2np, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size),
                 20,                0, 0, 0, id, 0x65, 0x53, 0xf1, 0x00};
  block.resize(block.size() + payload_len, fill);
  return block;
}

// A sealed message's buffer becomes the storage of a payload parsed later, on this session or,
// through the pool, on another; the payload is the one on the wire, not what the buffer held.
TEST(MessageBuffers, SealedMessagesBecomeReceivedPayloads) {
  drain_pool();
  MessageBufferCache sender;
  MessageBufferCache receiver;
  Bytes sealed(1024, 0xee);
  const auto* storage = sealed.data();
  sender.recycle(std::move(sealed));
  EXPECT_EQ(sender.held(), 1u);
  sender.flush();
  EXPECT_EQ(sender.held(), 0u);
  EXPECT_EQ(MessageBufferPool::shared().kept(), 1u);

  Bytes frame = i2np_block(1013, 0x42, 1);
  const Bytes second = i2np_block(3, 0x07, 2);
  frame.insert(frame.end(), second.begin(), second.end());
  std::vector<MessageBlock> blocks;
  ASSERT_TRUE(MessageBlock::parse_multiple_into(frame, blocks, &receiver));
  ASSERT_EQ(blocks.size(), 2u);
  const auto& first = blocks[0].get<MessageBlock::I2np>()->message;
  EXPECT_EQ(first.payload.data(), storage);
  EXPECT_EQ(first.payload, Bytes(1013, 0x42));
  EXPECT_EQ(first.message_id, 1u);
  // Three bytes are not worth a kept buffer.
  EXPECT_EQ(blocks[1].get<MessageBlock::I2np>()->message.payload, Bytes(3, 0x07));
  EXPECT_EQ(receiver.reused(), 1u);
  EXPECT_EQ(receiver.fresh(), 1u);

  // The same frame parsed without buffers gives the same blocks.
  auto plain = MessageBlock::parse_multiple(frame);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)[0].get<MessageBlock::I2np>()->message, first);

  // A buffer kept by the receiving session itself serves its own next payload first.
  Bytes own(1100, 0x01);
  const auto* own_storage = own.data();
  receiver.recycle(std::move(own));
  auto next = receiver.next(1000);
  EXPECT_TRUE(next.empty());
  EXPECT_EQ(next.data(), own_storage);
}

// Buffers too small or too large are freed at once; a small payload does not take a large
// buffer; the pool keeps at most kKept buffers and a cache gives back all it holds.
TEST(MessageBuffers, PoolKeepsABoundedNumberOfBuffersOfBoundedSizes) {
  drain_pool();
  MessageBufferCache cache;
  for (const std::size_t room : {std::size_t{0}, MessageBufferPool::kMinKeptCapacity - 1,
                                 MessageBufferPool::kMaxKeptCapacity + 1, std::size_t{60 * 1024}}) {
    MessageBuffer odd;
    odd.reserve(room);
    cache.recycle(std::move(odd));
    EXPECT_EQ(cache.held(), 0u) << room;
  }
  MessageBuffer large;
  large.reserve(MessageBufferPool::kMaxKeptCapacity);
  cache.recycle(std::move(large));
  EXPECT_EQ(cache.held(), 1u);
  EXPECT_EQ(cache.next(600).capacity(), 0u);
  EXPECT_EQ(cache.next(MessageBufferPool::kMaxKeptCapacity + 1).capacity(), 0u);
  EXPECT_EQ(cache.next(2000).capacity(), MessageBufferPool::kMaxKeptCapacity);
  EXPECT_EQ(cache.held(), 0u);

  // Past two batches a cache returns one batch to the pool on its own; the pool stops at kKept.
  for (std::size_t i = 0; i < 3 * MessageBufferPool::kKept; ++i) {
    cache.recycle(MessageBuffer(MessageBufferPool::kMinKeptCapacity));
    EXPECT_LT(cache.held(), 2 * MessageBufferCache::kBatch);
  }
  cache.flush();
  EXPECT_EQ(cache.held(), 0u);
  EXPECT_EQ(MessageBufferPool::shared().kept(), MessageBufferPool::kKept);
  drain_pool();
}

// One thread recycles sealed buffers, the other parses payloads into them, as a sending and a
// receiving session on two worker threads do.
TEST(MessageBuffers, TwoThreadsPassBuffersThroughThePool) {
  drain_pool();
  constexpr int kRounds = 20'000;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    MessageBufferCache cache;
    for (int i = 0; i < kRounds; ++i) {
      cache.recycle(MessageBuffer(1024, static_cast<std::uint8_t>(i)));
      if (i % 16 == 0) cache.flush();
    }
    done.store(true);
  });
  MessageBufferCache receiver;
  const Bytes frame = i2np_block(1013, 0x42, 9);
  std::vector<MessageBlock> blocks;
  const auto parse_one = [&] {
    ASSERT_TRUE(MessageBlock::parse_multiple_into(frame, blocks, &receiver));
    ASSERT_EQ(blocks[0].get<MessageBlock::I2np>()->message.payload, Bytes(1013, 0x42));
  };
  // The receiver goes on while the sender runs, however the two threads are scheduled.
  for (int i = 0; i < kRounds || !done.load(); ++i) {
    parse_one();
    if (i % 7 == 0) receiver.flush();
  }
  sender.join();
  // What the sender gave the pool is there for the receiver's next payload.
  receiver.flush();
  parse_one();
  EXPECT_GT(receiver.reused(), 0u);
  EXPECT_LE(MessageBufferPool::shared().kept(), MessageBufferPool::kKept);
}

}  // namespace
}  // namespace korvalen_core::transport::ntcp2
