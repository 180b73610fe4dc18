/*
 * Tests that batches of messages are split between two event channels, that batch lists draw their
 * storage from a pool and give it back, and that connection reports wait for channel room.
 * registered() builds a handle and keeps both receiving ends, so a test sends through the handle
 * and reads with try_recv what reached each side. The pool tests follow a block from dispatch into
 * a queued event and back once that event is destroyed. Only the report test needs the simulated
 * runtime, because dispatching completes within the call.
 */
#include "korvalen-core/subsystem/subsystem_handle.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "korvalen-base/log/capture.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace korvalen_core::subsystem {
namespace {

using i2np::MessageType;
using korvalen_base::task::channel;
using namespace std::chrono_literals;

// Fills all 32 bytes with one value, so ids made from different bytes compare unequal.
primitives::RouterId router(std::uint8_t byte) { return primitives::RouterId::from(std::vector<std::uint8_t>(32, byte)); }

i2np::Message message(MessageType type, std::uint32_t id) { return i2np::Message{type, id, {}, {}}; }

// The receivers must stay alive with the handle: they are how a test sees what was queued, and
// closing one is how it plays a subsystem that has gone.
struct Registered {
  SubsystemHandle handle;
  EventReceiver tunnel;
  EventReceiver netdb;
};

// The tunnel sender has to be added first, since the handle finds subsystems by registration
// position; swapping the two calls would send each part of a batch to the other receiver. Pass a
// capacity of 1 to fill a channel with a single event.
Registered registered(std::size_t capacity = kSubsystemChannelCapacity) {
  auto [tunnel_tx, tunnel_rx] = channel<InnerSubsystemEvent>(capacity);
  auto [netdb_tx, netdb_rx] = channel<InnerSubsystemEvent>(capacity);
  Registered r{SubsystemHandle(), std::move(tunnel_rx), std::move(netdb_rx)};
  r.handle.add_subsystem(std::move(tunnel_tx));
  r.handle.add_subsystem(std::move(netdb_tx));
  return r;
}

// (sender, message id) of every message in the one I2np event queued on `rx`; empty when none.
std::vector<std::pair<primitives::RouterId, std::uint32_t>> batch(EventReceiver& rx) {
  // Reading takes the event off the channel, so a second call on the same receiver sees only what
  // was sent later. An event of another kind makes std::get throw, which fails the test.
  std::vector<std::pair<primitives::RouterId, std::uint32_t>> out;
  auto next = rx.try_recv();
  if (!next.ok()) return out;
  auto& event = std::get<InnerSubsystemEvent::I2np>(next.value().value);
  for (auto& [id, m] : event.messages) out.emplace_back(id, m.message_id);
  EXPECT_FALSE(rx.try_recv().ok()) << "one event per batch";
  return out;
}

TEST(DispatchMessages, SplitsByTypeKeepingOrder) {
  struct Case {
    const char* name;
    std::vector<i2np::Message> messages;
    std::vector<std::uint32_t> tunnel;
    std::vector<std::uint32_t> netdb;
  };
  // In the mixed case ids 1 and 3 go to the tunnel side and 2 and 4 to the database side, each
  // pair in its original order. The other two cases leave one or both channels without an event,
  // which batch() reports as an empty list.
  std::vector<Case> cases = {
      {"mixed",
       {message(MessageType::Garlic, 1), message(MessageType::DatabaseStore, 2), message(MessageType::TunnelData, 3),
        message(MessageType::DatabaseLookup, 4)},
       {1, 3},
       {2, 4}},
      {"only search replies", {message(MessageType::DatabaseSearchReply, 5)}, {}, {5}},
      {"empty", {}, {}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = registered();
    const auto from = router(9);
    // The case's messages are moved out here, which is why the loop takes each case by non-const
    // reference; the expected ids stay intact.
    EXPECT_TRUE(r.handle.dispatch_messages(from, std::move(c.messages)).ok());
    auto tunnel = batch(r.tunnel);
    auto netdb = batch(r.netdb);
    // The sizes are asserted before the loops below index the expected lists by position.
    ASSERT_EQ(tunnel.size(), c.tunnel.size());
    ASSERT_EQ(netdb.size(), c.netdb.size());
    for (std::size_t i = 0; i < tunnel.size(); ++i) {
      EXPECT_EQ(tunnel[i].first, from);
      EXPECT_EQ(tunnel[i].second, c.tunnel[i]);
    }
    for (std::size_t i = 0; i < netdb.size(); ++i) {
      EXPECT_EQ(netdb[i].first, from);
      EXPECT_EQ(netdb[i].second, c.netdb[i]);
    }
  }
}

// With room for one event, message 1 fills the tunnel channel. The second dispatch then loses
// message 2, while message 3 still arrives because the database channel is empty.
TEST(DispatchMessages, FullTunnelChannelDropsOnlyTheTunnelPart) {
  korvalen_base::log::CaptureLogs logs;
  auto r = registered(1);
  EXPECT_TRUE(r.handle.dispatch_messages(router(1), {message(MessageType::Garlic, 1)}).ok());
  EXPECT_TRUE(r.handle
                  .dispatch_messages(router(1), {message(MessageType::Garlic, 2), message(MessageType::DatabaseStore, 3)})
                  .ok());
  EXPECT_EQ(logs.count("failed to dispatch mesage to `TunnelManager`"), 1u);
  EXPECT_EQ(logs.find("failed to dispatch mesage to `TunnelManager`")->field("error"), "Full");
  // batch() also checks that nothing follows message 1, so this proves message 2 was dropped and
  // not merely delayed.
  EXPECT_EQ(batch(r.tunnel).front().second, 1u);
  EXPECT_EQ(batch(r.netdb).front().second, 3u);
}

TEST(DispatchMessages, ClosedNetDbChannelIsLoggedAndSucceeds) {
  korvalen_base::log::CaptureLogs logs;
  auto r = registered();
  // Closing the receiver makes the send fail with "Closed" instead of "Full"; the dispatch still
  // returns success.
  r.netdb.close();
  EXPECT_TRUE(r.handle.dispatch_messages(router(1), {message(MessageType::DatabaseStore, 1)}).ok());
  EXPECT_EQ(logs.find("failed to dispatch mesage to `NetDb`")->field("error"), "Closed");
}

// Each round sends round % 3 + 2 Garlic messages and one DatabaseStore, so the tunnel lists hold
// 2, 3, 4, 2 and 3 entries. In round 4 the ids are 40, 41 and 42, and the last equals 4 * 10 + 4 %
// 3 + 1.
TEST(BatchPool, ListsGiveTheirStorageBackForTheNextBatch) {
  auto r = registered();
  auto pool = std::make_shared<BatchPool>();
  std::vector<i2np::Message> messages;
  for (std::uint32_t round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Varying sizes, none above the first blocks: the kept blocks serve them all, so none is
    // left in the pool while both lists are out.
    for (std::uint32_t i = 0; i <= round % 3 + 1; ++i) messages.push_back(message(MessageType::Garlic, round * 10 + i));
    messages.push_back(message(MessageType::DatabaseStore, round));
    ASSERT_TRUE(r.handle.dispatch_batch(router(4), messages, pool).ok());
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(pool->kept_blocks(), 0u);
    {
      // Both events live only in this inner scope. Its end destroys their lists, and that hands
      // the two blocks back before the count below.
      auto tunnel = r.tunnel.try_recv();
      auto netdb = r.netdb.try_recv();
      ASSERT_TRUE(tunnel.ok() && netdb.ok());
      const auto& tunnel_list = std::get<InnerSubsystemEvent::I2np>(tunnel.value().value).messages;
      ASSERT_EQ(tunnel_list.size(), round % 3 + 2);
      EXPECT_EQ(tunnel_list.front().first, router(4));
      EXPECT_EQ(tunnel_list.back().second.message_id, round * 10 + round % 3 + 1);
      EXPECT_EQ(std::get<InnerSubsystemEvent::I2np>(netdb.value().value).messages.at(0).second.message_id, round);
    }
    EXPECT_EQ(pool->kept_blocks(), 2u);
  }
}

TEST(BatchPool, KeepsAtMostItsBoundAndPrefersLargerBlocks) {
  struct Case {
    const char* name;
    std::vector<std::size_t> given;  // block sizes handed back, in order
    std::size_t kept_blocks;
    std::size_t kept_bytes;
  };
  const std::size_t cap = BatchPool::kMaxKeptBytes;
  // When the pool is full, a larger block pushes out a smaller one: 16384 displaces 1024 and
  // leaves 30720 bytes. For the byte bound, half, a quarter and half of the cap would exceed it,
  // so the quarter goes and exactly the cap remains.
  const std::vector<Case> cases = {
      {"fewer than the bound", {1024, 2048}, 2, 3072},
      {"one block too many", {1024, 1024, 1024, 1024, 1024}, BatchPool::kMaxKeptBlocks, 4096},
      {"a larger block replaces the smallest", {1024, 2048, 4096, 8192, 16384}, 4, 2048 + 4096 + 8192 + 16384},
      {"the byte bound holds", {cap / 2, cap / 2, cap / 2}, 2, cap},
      {"a larger block within the byte bound replaces a smaller one", {cap / 2, cap / 4, cap / 2}, 2, cap},
      {"a block above the bound is never kept", {cap + 1024}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatchPool pool;
    // Ownership passes to the pool with the block, kept or not; the test never frees what it gave.
    for (const std::size_t size : c.given) pool.give(::operator new(size), size);
    EXPECT_EQ(pool.kept_blocks(), c.kept_blocks);
    EXPECT_EQ(pool.kept_bytes(), c.kept_bytes);
  }

  // Best fit: the smallest kept block that is large enough, else a new one of a power of two.
  BatchPool pool;
  for (const std::size_t size : {4096, 1024, 2048}) pool.give(::operator new(size), size);
  std::size_t size = 0;
  // Of the three kept blocks 1024 is too small and 4096 is larger than needed, so 2048 is chosen.
  // The out parameter reports the block's real size, which must accompany it when it is given
  // back.
  void* block = pool.take(1500, size);
  EXPECT_EQ(size, 2048u);
  pool.give(block, size);
  // No kept block holds 5000 bytes, so a new one is made, rounded up to 8192. The three kept
  // blocks stay put, and the test has to free this one itself.
  block = pool.take(5000, size);
  EXPECT_EQ(size, 8192u);
  EXPECT_EQ(pool.kept_blocks(), 3u);
  ::operator delete(block, size);
}

TEST(BatchPool, ListsOutliveThePoolOwnerAndMayDieOnAnyThread) {
  auto r = registered();
  auto pool = std::make_shared<BatchPool>();
  std::vector<i2np::Message> messages;
  for (std::uint32_t i = 0; i < 300; ++i) messages.push_back(message(MessageType::TunnelData, i));
  ASSERT_TRUE(r.handle.dispatch_batch(router(5), messages, pool).ok());
  std::weak_ptr<BatchPool> weak = pool;
  pool.reset();  // the session ends while its batch is still queued
  std::optional<std::thread> consumer;
  {
    auto event = r.tunnel.try_recv();
    ASSERT_TRUE(event.ok());
    // Moving the event into the closure makes the consumer thread the last owner of the list, so
    // its storage is released there, after the test has dropped its own pool pointer.
    consumer.emplace([event = std::move(event.value())]() mutable {
      const auto& list = std::get<InnerSubsystemEvent::I2np>(event.value).messages;
      EXPECT_EQ(list.size(), 300u);
      EXPECT_EQ(list[299].second.message_id, 299u);
      const ReceivedMessages copy = list;  // a copy owes nothing to the pool
      EXPECT_EQ(copy.get_allocator().pool(), nullptr);
      EXPECT_NE(list.get_allocator().pool(), nullptr);
    });
  }
  // Joining first matters: the pool can only be gone once the thread has destroyed the event,
  // whose list's allocator still refers to it.
  consumer->join();
  EXPECT_TRUE(weak.expired());
}

TEST(Reports, WaitForRoomInOrderAndSkipClosedChannels) {
  korvalen_runtime::sim::Simulation sim(1);
  auto r = registered(1);
  // The tunnel manager's channel is full: nothing reaches the network database until it drains.
  EXPECT_TRUE(r.handle.dispatch_messages(router(7), {message(MessageType::Garlic, 1)}).ok());
  auto [session_tx, session_rx] = channel<std::vector<std::uint8_t>>(kNtcp2SessionChannelCapacity);
  bool done = false;
  // The lambda captures nothing and takes its arguments as parameters, which the coroutine frame
  // keeps. Captures would live in the temporary closure, which is gone before the task finishes.
  sim.spawn([](SubsystemHandle handle, MessageSender tx, bool* done) -> korvalen_base::task::Async<void> {
    co_await handle.report_connection_established(router(2), tx);
    *done = true;
  }(r.handle, session_tx, &done));
  sim.run_for(1s);
  EXPECT_FALSE(done);
  EXPECT_TRUE(r.netdb.is_empty());

  ASSERT_TRUE(r.tunnel.try_recv().ok());  // room at last
  sim.run_for(1s);
  EXPECT_TRUE(done);
  auto tunnel_event = r.tunnel.try_recv();
  ASSERT_TRUE(tunnel_event.ok());
  auto& established = std::get<InnerSubsystemEvent::ConnectionEstablished>(tunnel_event.value().value);
  EXPECT_EQ(established.router_id, router(2));
  // The event must carry a sender for the session's own channel, since that is how a subsystem
  // reaches the session.
  EXPECT_TRUE(established.tx.same_channel(session_tx));
  EXPECT_TRUE(r.netdb.try_recv().ok());

  // A closed channel is skipped; the other subsystem still hears of the failure.
  r.tunnel.close();
  sim.spawn(r.handle.report_connection_failure(router(3)));
  sim.run_for(1s);
  auto failure = r.netdb.try_recv();
  ASSERT_TRUE(failure.ok());
  EXPECT_EQ(std::get<InnerSubsystemEvent::ConnectionFailure>(failure.value().value).router_id, router(3));
}

}  // namespace
}  // namespace korvalen_core::subsystem
