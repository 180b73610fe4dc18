// Readers select while writers add routers, count, rebuild and trim: no reader ever meets a
// bucket member without its router info and profile, and nothing deadlocks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "korvalen-core/profile/limits.hpp"
#include "korvalen-core/profile/profile_tables.hpp"
#include "korvalen-core/profile/tests/router_infos.hpp"

namespace {

using namespace korvalen_core;
using namespace korvalen_core::profile;

TEST(ProfileTablesConcurrency, SelectionDuringAddsRebuildsAndTrims) {
  auto routers = profile::testing::make_routers(150, {.caps = "XR"});
  auto slow = profile::testing::make_routers(150, {.caps = "LR"});
  ProfileTables tables({}, {});
  const Time now{std::chrono::seconds(1'700'000'000)};
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> selections{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      // Each reader makes a bounded number of selections, so the writer always gets through
      // even where selections are slow (sanitizer builds).
      for (int made = 0; made < 300 && !stop.load(); ++made) {
        auto ids = tables.get_routers(Bucket::Any, [](const auto& id, const auto& info, const Profile& profile) {
          return info.identity.id() == id && profile.num_answers() < 1'000'000;
        });
        auto reader = tables.reader();
        for (const auto& id : ids) (void)reader.router(id);
        selections.fetch_add(1);
        // A short pause between selections, as tunnel pools make them: with back-to-back
        // readers the reader-preferring lock would starve the writer for the whole test.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }
  threads.emplace_back([&] {
    for (int round = 0; round < 5; ++round) {
      for (auto* group : {&routers, &slow}) {
        for (auto& r : *group) {
          tables.add_router(r.info);
          tables.tunnel_accepted(r.id(), now);
          tables.selected_for_tunnel(r.id(), now);
        }
      }
      tables.rebuild_buckets();
      // Far in the future: everything unprotected has expired.
      tables.expire_and_trim(now + std::chrono::hours(24 * 365));
    }
    stop.store(true);
  });
  for (auto& t : threads) t.join();
  EXPECT_GT(selections.load(), 0u);
  auto sizes = tables.sizes();
  EXPECT_LE(sizes.fast, kFastBucketLimit);
  EXPECT_LE(sizes.standard, kStandardBucketLimit);
}

}  // namespace
