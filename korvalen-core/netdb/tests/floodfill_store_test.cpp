// What a floodfill keeps for others, through the network database as peers fill it: each of its
// two stores holds at most 10,000 entries (one more new key makes room by dropping the oldest
// entry, so the newcomer is acknowledged, flooded and answered with, and the oldest is not), a
// replacement of a held key is always taken, and router infos leave the store once an hour has
// passed since their publication.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "korvalen-core/netdb/tests/netdb_messages.hpp"
#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::netdb::testing {
namespace {

using i2np::database::LookupType;
using i2np::database::ReplyType;
using korvalen_base::log::CaptureLogs;

constexpr std::uint32_t kNow = 1'700'000'600;

Bytes key_of(const TestRouter& router) {
  const auto hash = router.info.identity.hash();
  return Bytes(hash.begin(), hash.end());
}

// A floodfill that knows five floodfills and has a session to each.
struct Floodfill {
  std::vector<TestRouter> floodfills = [] {
    std::vector<TestRouter> out;
    for (std::uint64_t i = 1; i <= 5; ++i) out.push_back(stored_router(i, "Lf"));
    return out;
  }();
  NetDbSim net{floodfills, {.floodfill = true, .wall_clock_start = kTestStart}};
  std::map<RouterId, Session> sessions;

  Floodfill() {
    for (const auto& f : floodfills) sessions.emplace(f.id(), net.connect(f.id()));
  }
  // Every message the sessions received since the last call.
  std::vector<i2np::Message> received() {
    std::vector<i2np::Message> out;
    for (auto& [id, session] : sessions) {
      for (auto& m : drain(session)) out.push_back(std::move(m));
    }
    return out;
  }
  // What a lookup of `key` is answered with: a DatabaseStore when the floodfill holds the key,
  // else a DatabaseSearchReply.
  i2np::MessageType answer(std::span<const std::uint8_t> key, LookupType type) {
    const auto& asker = floodfills[4].id();
    (void)drain(sessions.at(asker));
    net.deliver(asker, {db_lookup(key, type, asker)});
    auto answers = drain(sessions.at(asker));
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? i2np::MessageType::Data : answers.front().message_type;
  }
};

// Fills one store to its cap, each entry from a sender of its own, then offers a new key and a
// replacement of a held one, both asking for an acknowledgement.
struct CapCase {
  const char* name;
  LookupType type;
  std::function<i2np::Message(std::uint64_t n)> filler;  // the n-th new key, asking for no reply
  std::function<std::pair<Bytes, i2np::Message>(const ReplyType&)> one_more;
  std::function<std::pair<Bytes, i2np::Message>(const ReplyType&)> replacement;  // of filler 1
};

TEST(FloodfillStores, EachStoreHoldsAtMost10000KeysAndANewcomerTakesTheOldestsPlace) {
  // Identities carry random padding: the router replaced later is made once.
  const auto first_router = published_router(10'000, "L", {kTestNowMs, 2});
  const std::vector<CapCase> cases = {
      {"router infos", LookupType::Router,
       [&](std::uint64_t n) {
         return router_store(n == 1 ? first_router : published_router(10'000 + n, "L", {kTestNowMs, 2}));
       },
       [](const ReplyType& reply) {
         const auto router = published_router(30'000, "L", {kTestNowMs, 2});
         return std::pair{key_of(router), router_store(router, reply)};
       },
       [&](const ReplyType& reply) {
         const auto router = republished(first_router, {kTestNowMs + 1000, 2}, "L");
         return std::pair{key_of(router), router_store(router, reply)};
       }},
      {"lease sets", LookupType::LeaseSet,
       [](std::uint64_t n) { return lease_set_store(make_lease_set(10'000 + n, kNow - 10, 600, {kNow + 900})); },
       [](const ReplyType& reply) {
         const auto lease_set = make_lease_set(30'000, kNow - 10, 600, {kNow + 900});
         return std::pair{Bytes(lease_set.key.begin(), lease_set.key.end()), lease_set_store(lease_set, reply)};
       },
       [](const ReplyType& reply) {
         const auto lease_set = make_lease_set(10'001, kNow, 600, {kNow + 900});
         return std::pair{Bytes(lease_set.key.begin(), lease_set.key.end()), lease_set_store(lease_set, reply)};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Floodfill f;
    Bytes oldest_key;
    for (std::uint64_t n = 0; n < kMaxStoredEntries; ++n) {
      auto store = c.filler(n);
      const auto key = std::span<const std::uint8_t>(store.payload).first(32);
      if (n == 0) oldest_key.assign(key.begin(), key.end());
      // Each from a sender of its own: for a router info the router itself.
      f.net.deliver(RouterId::from(key), {std::move(store)});
    }
    const auto& sender = f.floodfills[0].id();
    (void)f.received();
    auto count = [](const std::vector<i2np::Message>& messages, i2np::MessageType type) {
      return std::count_if(messages.begin(), messages.end(),
                           [&](const i2np::Message& m) { return m.message_type == type; });
    };

    auto [new_key, newcomer] = c.one_more(ReplyType{ReplyType::Router{41, sender}});
    f.net.deliver(sender, {std::move(newcomer)});
    const auto taken = f.received();
    EXPECT_EQ(count(taken, i2np::MessageType::DeliveryStatus), 1);  // acknowledged
    EXPECT_EQ(count(taken, i2np::MessageType::DatabaseStore), 3);   // and flooded
    EXPECT_EQ(f.answer(new_key, c.type), i2np::MessageType::DatabaseStore);
    // The cap holds: the oldest entry made room.
    EXPECT_EQ(f.answer(oldest_key, c.type), i2np::MessageType::DatabaseSearchReply);

    auto [replaced_key, replacement] = c.replacement(ReplyType{ReplyType::Router{42, sender}});
    f.net.deliver(sender, {std::move(replacement)});
    const auto after = f.received();
    EXPECT_EQ(count(after, i2np::MessageType::DeliveryStatus), 1);
    EXPECT_EQ(count(after, i2np::MessageType::DatabaseStore), 3);
    EXPECT_EQ(f.answer(replaced_key, c.type), i2np::MessageType::DatabaseStore);
  }
}

// A held router info is answered with until an hour after its publication; the next
// maintenance after that removes it.
TEST(FloodfillStores, RouterInfosArePrunedAnHourAfterTheirPublication) {
  CaptureLogs logs;
  Floodfill f;
  // Published 600 s before the clock started: it stays fresh for 3,000 s more.
  const auto older = published_router(50, "L", {kTestNowMs - 600'000, 2});
  const auto newer = published_router(51, "L", {kTestNowMs, 2});
  f.net.through_tunnels(router_store(older));
  f.net.through_tunnels(router_store(newer));
  const auto older_key = key_of(older);
  const auto newer_key = key_of(newer);
  f.net.sim().run_for(2990s);
  EXPECT_EQ(f.answer(older_key, LookupType::Router), i2np::MessageType::DatabaseStore);
  f.net.sim().run_for(45s);
  EXPECT_TRUE(logs.contains("pruned stale router infos"));
  EXPECT_EQ(f.answer(older_key, LookupType::Router), i2np::MessageType::DatabaseSearchReply);
  EXPECT_EQ(f.answer(newer_key, LookupType::Router), i2np::MessageType::DatabaseStore);
}

}  // namespace
}  // namespace korvalen_core::netdb::testing
