#include "korvalen-core/transport/ssu2/session/packet_buffers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace korvalen_core::transport::ssu2 {
namespace {

// What a stage gives back is what it, or another stage, gets next: no new storage per datagram.
TEST(PacketBuffers, ReuseStorageWithinAStageAndThroughThePool) {
  PacketBufferCache receiver;
  auto first = receiver.next();
  first.assign(1400, 0x11);
  const auto* storage = first.data();
  receiver.recycle(std::move(first));
  auto again = receiver.next();
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(again.data(), storage);

  // Past a poll, the receiving stage keeps a few; the rest reach a stage that only builds.
  std::vector<PacketBuffer> used;
  for (int i = 0; i < 20; ++i) used.push_back(receiver.next());
  for (auto& buffer : used) {
    buffer.resize(1000);
    receiver.recycle(std::move(buffer));
  }
  receiver.recycle(std::move(again));
  receiver.flush();
  EXPECT_EQ(receiver.held(), PacketBufferCache::kKeptBetweenPolls);
  PacketBufferCache sender;
  EXPECT_GE(sender.next().capacity(), 1000u);
}

TEST(PacketBuffers, PoolKeepsABoundedNumberOfBoundedBuffers) {
  PacketBufferCache cache;
  // Too large to keep, or too small for the next datagram.
  for (const std::size_t room : {PacketBufferPool::kMaxKeptCapacity + 1, std::size_t{64}}) {
    PacketBuffer odd;
    odd.reserve(room);
    cache.recycle(std::move(odd));
    EXPECT_EQ(cache.held(), 0u) << room;
  }
  for (std::size_t i = 0; i < 3 * PacketBufferPool::kKept; ++i) {
    PacketBuffer buffer;
    buffer.reserve(PacketBufferPool::kMinKeptCapacity);
    cache.recycle(std::move(buffer));
  }
  cache.flush(0);
  EXPECT_LE(PacketBufferPool::shared().kept(), PacketBufferPool::kKept);
}

// One thread builds and hands buffers over, the other returns them, as a socket and a session
// on two worker threads do.
TEST(PacketBuffers, TwoThreadsPassBuffersBothWays) {
  constexpr int kRounds = 20'000;
  std::atomic<int> in_flight{0};
  std::thread returner([&] {
    PacketBufferCache cache;
    for (int i = 0; i < kRounds; ++i) {
      auto buffer = cache.next();
      buffer.assign(1200, static_cast<std::uint8_t>(i));
      cache.recycle(std::move(buffer));
      if (i % 16 == 0) cache.flush();
    }
    in_flight.fetch_add(1);
  });
  PacketBufferCache cache;
  for (int i = 0; i < kRounds; ++i) {
    auto buffer = cache.next();
    ASSERT_TRUE(buffer.empty());
    buffer.resize(100);
    cache.recycle(std::move(buffer));
    if (i % 7 == 0) cache.flush(0);
  }
  returner.join();
  EXPECT_EQ(in_flight.load(), 1);
  EXPECT_LE(PacketBufferPool::shared().kept(), PacketBufferPool::kKept);
}

}  // namespace
}  // namespace korvalen_core::transport::ssu2
