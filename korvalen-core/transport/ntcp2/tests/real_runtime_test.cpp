// Two NTCP2 endpoints on the production runtime, over real loopback sockets.

#include <gtest/gtest.h>

#include "korvalen-core/transport/ntcp2/tests/exchange.hpp"
#include "korvalen-core/transport/testing/async_ntcp2.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"
#include "korvalen-runtime/runtime/executor.hpp"

namespace korvalen_core::transport::ntcp2::testing {
namespace {

using R = korvalen_runtime::runtime::AsyncRuntime;

TEST(Ntcp2RealRuntimeTest, ThousandMessagesEachWayInOrder) {
  korvalen_runtime::runtime::Executor executor(2);
  auto outcome = executor.block_on([]() -> Async<std::string> {
    auto a = co_await start_endpoint<R>({});
    auto b = co_await start_endpoint<R>({});
    auto result = co_await exchange<R>(a, b, 1000);
    // Both sides announced one established connection, each in its own direction.
    auto a_est = a.events_of<TransportEvent::ConnectionEstablished>();
    auto b_est = b.events_of<TransportEvent::ConnectionEstablished>();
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

}  // namespace
}  // namespace korvalen_core::transport::ntcp2::testing
