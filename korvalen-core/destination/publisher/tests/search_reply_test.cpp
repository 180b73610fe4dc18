// Search replies during verification: which named routers become candidate floodfills, how many
// router-info lookups one reply may start and how many may run, and what each lookup's answer
// does.

#include <gtest/gtest.h>

#include "korvalen-core/destination/publisher/tests/publisher_fixture.hpp"
#include "korvalen-core/i2np/database/search_reply.hpp"
#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::destination::publisher::testing {
namespace {

// Keeps the order of the input and any duplicates, so a slice of the result matches the same slice
// of the routers.
std::vector<primitives::RouterId> ids_of(const std::vector<netdb::testing::TestRouter>& routers) {
  std::vector<primitives::RouterId> ids;
  for (const auto& r : routers) ids.push_back(r.id());
  return ids;
}

// Sends one full reply four times while the lookups are held open, then gives the 32 held lookups
// five kinds of answer and checks what each one leaves in the candidate set and the log.
TEST(LeaseSetSearchReply, AReplyNaming255RoutersAdmitsSixteenKnownFloodfillsOrLookupsAndAtMost32Run) {
  korvalen_base::log::CaptureLogs logs;
  PublisherFixture f;
  f.run_for(11s);
  ASSERT_EQ(f.state(), "PublishState::VerifyStorage");
  // The candidate set is not assumed to start empty, so later sizes are compared with this one.
  const auto before = f.manager().floodfills();

  // Known to the storage: 3 routers that are no floodfills, 2 floodfills. Unknown: 250, whose
  // lookups stay unanswered until released.
  std::vector<netdb::testing::TestRouter> known_plain, known_floodfills, unknown;
  // The number ranges of the three groups do not overlap (1000 to 1002, 2000 to 2001, 3000 to
  // 3249), as the distinct count and the map by id below need different routers.
  for (std::uint64_t i = 0; i < 3; ++i) known_plain.push_back(make_test_router(1000 + i, "L"));
  for (std::uint64_t i = 0; i < 2; ++i) known_floodfills.push_back(make_test_router(2000 + i, "Xf"));
  for (std::uint64_t i = 0; i < 250; ++i) unknown.push_back(make_test_router(3000 + i, i % 2 ? "L" : "Xf"));
  for (const auto& r : known_plain) ASSERT_TRUE(f.storage().add_router(r.info));
  for (const auto& r : known_floodfills) ASSERT_TRUE(f.storage().add_router(r.info));
  std::vector<primitives::RouterId> named;
  for (auto* group : {&known_plain, &known_floodfills, &unknown}) {
    for (const auto& id : ids_of(*group)) named.push_back(id);
  }
  // 3 + 2 + 250 = 255, so the reply is as long as the limit allows; the group sizes must follow if
  // that limit changes.
  ASSERT_EQ(named.size(), i2np::database::DatabaseSearchReply::kMaxRouters);
  for (const auto& r : unknown) f.script->silent.insert(r.id());

  // Running for 0ns lets the started lookups reach the script without using up verification time.
  auto reply = [&] {
    f.call([&] { f.manager().on_database_search_reply(f.key(), named); });
    f.run_for(0ns);
  };
  reply();
  EXPECT_EQ(f.manager().floodfills().size(), before.size() + 2);
  for (const auto& r : known_floodfills) EXPECT_TRUE(f.manager().floodfills().contains(r.id()));
  for (const auto& r : known_plain) EXPECT_FALSE(f.manager().floodfills().contains(r.id()));
  // The two known floodfills take 2 of the 16 places, which leaves 14 for lookups; the three known
  // plain routers take none.
  EXPECT_EQ(f.script->router_queries.size(), 14u) << "16 new per reply, two of them known";
  EXPECT_EQ(f.manager().pending_lookups().size(), 14u);
  // 3 plain routers plus the 236 unknown ones beyond the limit make 239 ignored.
  EXPECT_EQ(f.manager().num_ignored_routers(), 3u + 250 - 14);
  EXPECT_TRUE(logs.contains("received DSRM for lease set storage verification"));

  // The same reply again: running lookups are not repeated, 16 more start, then the cap of 32.
  reply();
  // The known floodfills are candidates by now and use no place, so all 16 go to lookups: 14 + 16
  // = 30.
  EXPECT_EQ(f.script->router_queries.size(), 30u);
  reply();
  // Only two slots are left below the cap of 32, so this reply starts two lookups instead of 16.
  EXPECT_EQ(f.script->router_queries.size(), 32u);
  reply();
  EXPECT_EQ(f.script->router_queries.size(), 32u);
  EXPECT_EQ(f.manager().pending_lookups().size(), 32u);
  std::set<primitives::RouterId> distinct(f.script->router_queries.begin(), f.script->router_queries.end());
  EXPECT_EQ(distinct.size(), 32u);
  EXPECT_EQ(f.state(), "PublishState::VerifyStorage") << "a reply does not change the state";

  // The answers: found floodfill, found but no floodfill, found yet missing from the storage,
  // channel closed, not found.
  std::map<primitives::RouterId, const netdb::testing::TestRouter*> by_id;
  // The map points into `unknown`, which must not be resized while the map is in use.
  for (const auto& r : unknown) by_id[r.id()] = &r;
  std::set<primitives::RouterId> expected_admitted;
  std::size_t expected_missing = 0, expected_closed = 0, expected_not_found = 0, expected_plain = 0;
  // Sender i must belong to query i, since the loop below uses one index for both; that holds
  // because every queried router was silent.
  auto held = std::move(f.script->held);
  ASSERT_EQ(held.size(), 32u);
  f.call([&] {
    for (std::size_t i = 0; i < held.size(); ++i) {
      const auto& router = *by_id.at(f.script->router_queries[i]);
      // Of the 32 answers, 14 fall to the first two cases and 6 to each of the other three.
      switch (i % 5) {
        case 0:
        case 1:
          // The router is stored before its answer is sent, because a successful answer alone
          // counts as missing, as case 2 shows.
          f.storage().add_router(router.info);
          if (router.info.capabilities.is_floodfill()) {
            expected_admitted.insert(router.id());
          } else {
            ++expected_plain;
          }
          (void)held[i].send(netdb::RouterInfoResult());
          break;
        case 2:
          ++expected_missing;
          (void)held[i].send(netdb::RouterInfoResult());
          break;
        case 3: {
          ++expected_closed;
          // Leaving the scope destroys the sender without an answer, which the receiver sees as a
          // closed channel.
          auto dropped = std::move(held[i]);
          break;
        }
        default:
          ++expected_not_found;
          (void)held[i].send(err(error::QueryError::ValueNotFound));
      }
    }
    held.clear();
  });
  f.run_for(0ns);
  EXPECT_TRUE(f.manager().pending_lookups().empty());
  EXPECT_FALSE(f.ended);
  for (const auto& id : expected_admitted) EXPECT_TRUE(f.manager().floodfills().contains(id));
  // The exact size also proves that no plain, missing or failed router was let in.
  EXPECT_EQ(f.manager().floodfills().size(), before.size() + 2 + expected_admitted.size());
  EXPECT_EQ(logs.count("router info lookup succeeded for requested floodfill"), expected_admitted.size());
  EXPECT_EQ(logs.count("requested router is not a floodfill"), expected_plain);
  EXPECT_EQ(logs.count("router info lookup succeeded but router if not found in storage"), expected_missing);
  EXPECT_EQ(logs.count("failed to find router info for requested floodfill"), expected_closed + expected_not_found);
  // Closed and not-found lookups log the same message, so the error field is needed to tell them
  // apart: 6 of the 12 must carry RetryFailure.
  std::size_t retry_failures = 0;
  for (const auto& event : logs.events()) {
    if (event.message == "failed to find router info for requested floodfill" &&
        event.field("error") == std::optional<std::string>("RetryFailure")) {
      ++retry_failures;
    }
  }
  EXPECT_EQ(retry_failures, expected_closed);

  // A later reply naming a failed router looks it up again.
  const auto queries = f.script->router_queries.size();
  f.script->silent.clear();
  reply();
  EXPECT_GT(f.script->router_queries.size(), queries);
}

// Every router named here is a floodfill already in the storage, so the growth comes from direct
// admission alone.
TEST(LeaseSetSearchReply, CandidatesFromRepliesStayBounded) {
  PublisherFixture f;
  f.run_for(11s);
  std::vector<netdb::testing::TestRouter> floodfills;
  for (std::uint64_t i = 0; i < 100; ++i) floodfills.push_back(make_test_router(5000 + i, "Xf"));
  for (const auto& r : floodfills) ASSERT_TRUE(f.storage().add_router(r.info));
  const auto ids = ids_of(floodfills);
  // The number of ids must stay a multiple of 20, or the last slice would run past the end.
  for (std::size_t start = 0; start < ids.size(); start += 20) {
    std::vector<primitives::RouterId> named(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                            ids.begin() + static_cast<std::ptrdiff_t>(start + 20));
    const auto size = f.manager().floodfills().size();
    f.call([&] { f.manager().on_database_search_reply(f.key(), named); });
    EXPECT_LE(f.manager().floodfills().size(), size + kMaxNewFloodfillsPerReply);
  }
  // Five replies must be enough to reach the cap; if it is raised beyond what they can add, this
  // loop needs more routers.
  EXPECT_EQ(f.manager().floodfills().size(), kMaxFloodfills);
  EXPECT_TRUE(f.script->router_queries.empty());
}

TEST(LeaseSetSearchReply, RepliesForAnotherKeyAreRefused) {
  korvalen_base::log::CaptureLogs logs;
  PublisherFixture f;
  f.run_for(11s);
  // A stored floodfill would be admitted under the right key, so the key is the only reason left
  // for refusing it.
  const auto known = make_test_router(77, "Xf");
  ASSERT_TRUE(f.storage().add_router(known.info));
  std::array<std::uint8_t, 32> other_key;
  // The filled key has to differ from `f.key()`, otherwise the reply would belong to the running
  // verification.
  other_key.fill(0x17);
  const std::vector<primitives::RouterId> named = {known.id()};
  f.call([&] { f.manager().on_database_search_reply(other_key, named); });
  EXPECT_TRUE(logs.contains("received DSRM for an unknown key"));
  EXPECT_FALSE(f.manager().floodfills().contains(known.id()));
}

}  // namespace
}  // namespace korvalen_core::destination::publisher::testing
