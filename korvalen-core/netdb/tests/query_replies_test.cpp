// What a router takes from the answers to its own lookups, on the simulated runtime with the test
// playing the floodfills: an answer must be as acceptable as an unsolicited store would be. An
// expired or far-future lease set answers no lease-set query; a router info of another network
// or from the far future answers no router-info query, and is not learned from the lookups a
// search reply leads to.

#include <gtest/gtest.h>

#include <algorithm>

#include "korvalen-core/netdb/tests/netdb_messages.hpp"
#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::netdb::testing {
namespace {

using korvalen_base::log::CaptureLogs;
using tunnel::pool::TunnelPoolMessage;

constexpr std::uint32_t kNow = 1'700'000'600;

std::vector<TestRouter> floodfills_at(std::uint64_t first, std::size_t count) {
  std::vector<TestRouter> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(stored_router(first + i, "Lf"));
  return out;
}

// A router that has exploratory tunnels and knows four floodfills.
struct Asker {
  std::vector<TestRouter> floodfills = floodfills_at(1, 4);
  NetDbSim net{floodfills, {.wall_clock_start = kTestStart}};

  Asker() {
    net.outbound_built(11);
    net.inbound_built(12, floodfills[0].id());
  }
  // The floodfill each lookup handed to the pool went to.
  std::vector<RouterId> asked() {
    std::vector<RouterId> out;
    for (auto& message : net.pool_messages()) {
      auto* delivery = std::get_if<TunnelPoolMessage::RouterDelivery>(&message.value);
      EXPECT_NE(delivery, nullptr);
      if (delivery) out.push_back(delivery->router_id);
    }
    return out;
  }
};

TEST(QueryReplies, AnExpiredOrFarFutureLeaseSetDoesNotAnswerTheQuery) {
  CaptureLogs logs;
  struct Case {
    const char* name;
    std::uint64_t seed;
    TestLeaseSet refused;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"header expired", 20, make_lease_set(20, kNow - 700, 600, {kNow + 100}), "received an expired lease set, ignoring"},
      {"every lease ended", 21, make_lease_set(21, kNow - 10, 600, {kNow - 5}), "received an expired lease set, ignoring"},
      {"published far ahead", 22, make_lease_set(22, kNow + 700, 600, {kNow + 800}), "lease set ahead of our clock, ignoring"},
      {"lease far ahead", 23, make_lease_set(23, kNow - 10, 600, {kNow + 1300}), "lease set ahead of our clock, ignoring"},
  };
  korvalen_base::task::Context cx(korvalen_base::task::Waker::noop());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    // A database of its own for each case: a refusal's line is rate-limited per database.
    Asker a;
    auto reply = a.net.handle().query_lease_set(Bytes(c.refused.key.begin(), c.refused.key.end()));
    ASSERT_TRUE(reply.ok());
    a.net.settle();
    ASSERT_EQ(a.asked().size(), 1u);
    a.net.through_tunnels(lease_set_store(c.refused));
    EXPECT_TRUE(logs.contains(c.log));
    EXPECT_TRUE(reply.value().poll(cx).is_pending());
    // Still running: the next floodfill is asked, and a current lease set of the same
    // destination is the answer.
    a.net.sim().run_for(kQueryStep);
    EXPECT_EQ(a.asked().size(), 1u);
    const auto current = make_lease_set(c.seed, kNow, 600, {kNow + 300});
    ASSERT_EQ(current.key, c.refused.key);
    a.net.through_tunnels(lease_set_store(current));
    auto outcome = await_reply(a.net.sim(), reply.value(), 1s);
    ASSERT_TRUE(outcome && *outcome);
    ASSERT_TRUE((*outcome)->ok());
    EXPECT_EQ((*outcome)->value().header.published, kNow);
  }
}

TEST(QueryReplies, AForeignOrFarFutureRouterInfoAnswersNoLookupAndIsNotLearned) {
  CaptureLogs logs;
  struct Case {
    const char* name;
    TestRouter router;
    const char* log;
  };
  const std::vector<Case> refused = {
      {"other network", published_router(30, "Lf", {kTestNowMs, 3}), "invalid network id, ignoring router info query reply"},
      {"far future", published_router(31, "Lf", {kTestNowMs + 700'000, 2}), "router info published in the future, ignoring"},
  };

  // The store answering our router-info query.
  {
    Asker a;
    for (const auto& c : refused) {
      SCOPED_TRACE(c.name);
      auto reply = a.net.handle().query_router_info(c.router.id());
      ASSERT_TRUE(reply.ok());
      a.net.settle();
      ASSERT_EQ(a.asked().size(), 1u);
      a.net.through_tunnels(router_store(c.router));
      EXPECT_TRUE(logs.contains(c.log));
      auto outcome = await_reply(a.net.sim(), reply.value(), 1s);
      ASSERT_TRUE(outcome && *outcome);
      ASSERT_FALSE((*outcome)->ok());
      EXPECT_EQ((*outcome)->error(), error::QueryError::Malformed);
      EXPECT_FALSE(a.net.storage().contains_router(c.router.id()));
    }
    const auto sound = published_router(32, "Lf", {kTestNowMs, 2});
    auto reply = a.net.handle().query_router_info(sound.id());
    ASSERT_TRUE(reply.ok());
    a.net.settle();
    a.net.through_tunnels(router_store(sound));
    auto outcome = await_reply(a.net.sim(), reply.value(), 1s);
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_TRUE((*outcome)->ok());
    EXPECT_TRUE(a.net.storage().contains_router(sound.id()));
  }

  // The stores answering the lookups of the routers a search reply named.
  {
    logs.clear();
    Asker a;
    const Bytes key(32, 0x44);
    auto running = a.net.handle().query_lease_set(key);
    ASSERT_TRUE(running.ok());
    a.net.settle();
    const auto asked = a.asked();
    ASSERT_EQ(asked.size(), 1u);
    const auto sound = published_router(33, "Lf", {kTestNowMs, 2});
    std::vector<RouterId> named = {sound.id()};
    for (const auto& c : refused) named.push_back(c.router.id());
    a.net.deliver(asked.front(), {search_reply(key, named, asked.front())});
    const auto looked_up = a.asked();
    EXPECT_EQ(looked_up, std::vector<RouterId>(named.size(), asked.front()));

    a.net.through_tunnels(router_store(sound));
    for (const auto& c : refused) a.net.through_tunnels(router_store(c.router));
    EXPECT_TRUE(a.net.storage().contains_router(sound.id()));
    for (const auto& c : refused) {
      SCOPED_TRACE(c.name);
      EXPECT_TRUE(logs.contains(c.log));
      EXPECT_FALSE(a.net.storage().contains_router(c.router.id()));
    }
  }
}

}  // namespace
}  // namespace korvalen_core::netdb::testing
