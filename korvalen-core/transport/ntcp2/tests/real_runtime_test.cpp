// Two NTCP2 endpoints on the production runtime, over real loopback sockets.

#include <gtest/gtest.h>

#include <set>

#include "korvalen-core/transport/message_buffers.hpp"
#include "korvalen-core/transport/ntcp2/tests/exchange.hpp"
#include "korvalen-core/transport/testing/async_ntcp2.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"
#include "korvalen-runtime/runtime/executor.hpp"

namespace korvalen_core::transport::ntcp2::testing {
namespace {

using R = korvalen_runtime::runtime::AsyncRuntime;

// The coroutine hands its failure text back as a string, empty on success, because the gtest
// ASSERT macros use a plain return, which a coroutine may not contain. The checks therefore run
// after block_on, on the test's own thread.
TEST(Ntcp2RealRuntimeTest, ThousandMessagesEachWayInOrder) {
  korvalen_runtime::runtime::Executor executor(2);
  auto outcome = executor.block_on([]() -> Async<std::string> {
    auto a = co_await start_endpoint<R>({});
    auto b = co_await start_endpoint<R>({});
    auto result = co_await exchange<R>(a, b, 1000);
    // Both sides announced one established connection, each in its own direction.
    auto a_est = a.events_of<TransportEvent::ConnectionEstablished>();
    auto b_est = b.events_of<TransportEvent::ConnectionEstablished>();
    // The size checks come first so that short-circuiting keeps the [0] reads off empty vectors. A
    // failure already reported by exchange is kept, since it says more than the event check would.
    if (result.failure.empty() && (a_est.size() != 1 || b_est.size() != 1 ||
                                   a_est[0].direction != Direction::Outbound ||
                                   b_est[0].direction != Direction::Inbound ||
                                   !(a_est[0].router_id == b.router.info.identity.id()))) {
      result.failure = "unexpected connection events";
    }
    (void)a.stop.send(Unit{});
    (void)b.stop.send(Unit{});
    co_return result.failure;
  }());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, "");
  executor.shutdown();
}

// The storage of the messages one session sealed carries the payloads the other session hands
// to its subsystems: received payloads come from recycled buffers, not new allocations. The
// received batches are all kept, so no storage is freed and handed out again by the heap.
TEST(Ntcp2RealRuntimeTest, ReceivedPayloadsLiveInSealedMessagesStorage) {
  // Holds the buffers that earlier work in this process left in the shared pool. Without this,
  // payloads could land in storage this test did not record, and the count at the end would come
  // out too low.
  std::vector<MessageBuffer> left_over;
  MessageBufferPool::shared().take(left_over, MessageBufferPool::kKept);
  // Being constexpr, both constants can be read inside the captureless lambda below.
  constexpr std::uint32_t kCount = 400;
  constexpr std::size_t kPayloadLen = 1024;
  korvalen_runtime::runtime::Executor executor(2);
  auto outcome = executor.block_on([]() -> Async<std::string> {
    auto a = co_await start_endpoint<R>({});
    auto b = co_await start_endpoint<R>({});
    (void)a.dial.try_send(b.router.info);
    auto ab = co_await wait_established(a.tunnel_rx);
    if (!ab || !co_await wait_established(b.tunnel_rx)) co_return "not established";
    // Holds addresses only, for comparison; they are not dereferenced once the messages have been
    // moved away.
    std::set<const std::uint8_t*> sealed;
    for (std::uint32_t id = 0; id < kCount; ++id) {
      auto message = test_message<R>(id, kPayloadLen);
      // The address has to be recorded before the move on the next line, which gives the message
      // up to the session.
      sealed.insert(message.data());
      // A truthy result from send means the message was not taken.
      if (co_await ab->send(std::move(message))) co_return "a->b closed";
    }
    std::vector<subsystem::InnerSubsystemEvent> kept;
    std::uint32_t received = 0;
    std::uint32_t in_sealed_storage = 0;
    std::string failure;
    // Counts messages, not events, because one batch can carry several. A mismatch ends the loop
    // once its batch has been walked.
    while (received < kCount && failure.empty()) {
      auto event = co_await b.tunnel_rx.recv();
      if (!event) co_return "channel closed";
      if (auto* batch = std::get_if<subsystem::InnerSubsystemEvent::I2np>(&event->value)) {
        for (const auto& [from, message] : batch->messages) {
          // Ids were given out from 0 in send order, so received is also the next id expected: a
          // lost, repeated or reordered message fails here.
          if (message.message_id != received || !payload_matches(message, kPayloadLen)) failure = "payload differs";
          in_sealed_storage += sealed.count(message.payload.data()) > 0 ? 1 : 0;
          ++received;
        }
      }
      // batch points into event, so the move has to wait until the loop over its messages is done.
      kept.push_back(std::move(*event));
    }
    (void)a.stop.send(Unit{});
    (void)b.stop.send(Unit{});
    // Half is enough, as some payloads may live in other storage: with 400 messages, 200 hits pass
    // and 199 fail.
    if (failure.empty() && in_sealed_storage < kCount / 2) {
      failure = std::to_string(in_sealed_storage) + " of " + std::to_string(kCount) + " payloads in sealed storage";
    }
    co_return failure;
  }());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, "");
  executor.shutdown();
}

}  // namespace
}  // namespace korvalen_core::transport::ntcp2::testing
