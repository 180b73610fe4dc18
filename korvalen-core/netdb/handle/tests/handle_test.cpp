/*
 * Checks the command handle against a receiver held by the test itself, with no network-database
 * task running. The tests cover a full channel, a channel whose receiver is gone, and a reply
 * travelling back to the caller. The refusal tests run the same checks over a table of the
 * answering commands, while publication has its own test because it returns nothing.
 */
#include "korvalen-core/netdb/handle/handle.hpp"

#include <gtest/gtest.h>

#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::netdb {
namespace {

primitives::RouterId router(std::uint8_t byte) { return primitives::RouterId::from(std::vector<std::uint8_t>(32, byte)); }

// Every answering command, as a call that reports how it was refused (nullopt: queued).
using Call = std::function<std::optional<error::ChannelError>(const NetDbHandle&)>;

// Drops the reply receiver along with the result, so calls made through the table leave their
// commands queued with nobody waiting.
template <class T>
std::optional<error::ChannelError> refusal(const Result<Reply<T>, error::ChannelError>& result) {
  if (result.ok()) return std::nullopt;
  return result.error();
}

// A new answering command should get a row here to be covered by the Full and Closed checks.
std::vector<std::pair<const char*, Call>> answering_calls() {
  return {
      {"query_lease_set", [](const NetDbHandle& h) { return refusal(h.query_lease_set(std::vector<std::uint8_t>(32, 1))); }},
      {"query_router_info", [](const NetDbHandle& h) { return refusal(h.query_router_info(router(1))); }},
      {"get_closest_floodfills",
       [](const NetDbHandle& h) { return refusal(h.get_closest_floodfills(std::vector<std::uint8_t>(32, 1))); }},
      {"wait_until_ready", [](const NetDbHandle& h) { return refusal(h.wait_until_ready()); }},
  };
}

TEST(NetDbHandle, SixtyFifthCommandIsRefusedAsFull) {
  for (auto& [name, call] : answering_calls()) {
    SCOPED_TRACE(name);
    // Each command gets a fresh channel, since the previous round left its own full.
    auto [handle, rx] = NetDbHandle::channel();
    for (int i = 0; i < 64; ++i) ASSERT_EQ(call(handle), std::nullopt);
    EXPECT_EQ(call(handle), error::ChannelError::Full);
    // The refused command must not have taken a slot or pushed out a queued one.
    EXPECT_EQ(rx.len(), 64u);
  }
}

TEST(NetDbHandle, PublicationIntoFullChannelIsLoggedOnly) {
  // Capturing starts before the first publication so that the check for no early warning covers
  // all 64 accepted ones.
  korvalen_base::log::CaptureLogs logs;
  auto [handle, rx] = NetDbHandle::channel();
  for (int i = 0; i < 64; ++i) handle.publish_router_info(router(1), {1, 2, 3});
  EXPECT_FALSE(logs.contains("failed to send router info for publication to netdb"));
  handle.publish_router_info(router(1), {1, 2, 3});
  auto warning = logs.find("failed to send router info for publication to netdb");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->field("error"), "Full");
  EXPECT_EQ(rx.len(), 64u);
}

TEST(NetDbHandle, EndedTaskRefusesAsClosedAndCancelsRunningLookups) {
  auto [handle, rx] = NetDbHandle::channel();
  auto running = handle.query_router_info(router(2));
  ASSERT_TRUE(running.ok());
  {
    // Taking the command out moves its reply sender into this scope, as a task working on a lookup
    // would hold it.
    auto taken = rx.try_recv();
    ASSERT_TRUE(taken.ok());
    // Moving the receiver into a local destroys it at the closing brace, which closes the channel;
    // the taken command and its reply sender go in the same scope.
    auto receiver = std::move(rx);  // the task ends while holding the lookup
  }
  // The caller's reply ends without a value because its sender was destroyed unused.
  EXPECT_TRUE(running.value().is_terminated());
  for (auto& [name, call] : answering_calls()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(handle), error::ChannelError::Closed);
  }
}

TEST(NetDbHandle, RepliesReachTheCaller) {
  auto [handle, rx] = NetDbHandle::channel();
  auto reply = handle.query_router_info(router(3));
  ASSERT_TRUE(reply.ok());
  auto command = rx.try_recv();
  ASSERT_TRUE(command.ok());
  // std::get throws if the handle queued a different kind of command, which fails the test.
  auto& query = std::get<NetDbAction::QueryRouterInfo>(command.value().value);
  EXPECT_EQ(query.router_id, router(3));
  (void)query.tx.send(err(error::QueryError::ValueNotFound));
  auto answer = reply.value().try_recv();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error(), error::QueryError::ValueNotFound);
}

}  // namespace
}  // namespace korvalen_core::netdb
