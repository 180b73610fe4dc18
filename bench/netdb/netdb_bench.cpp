// Network-database costs measured against a baseline in the same run:
//   - RoutingTable::closest on a table filled from 5,000 routers, against one routing-key
//     SHA-256 (speed_vs_raw = hash time / closest time; at least 0.33 means at most 3 hashes);
//   - building a sealed lease-set lookup, against its two X25519 operations alone (speed_vs_raw
//     at least 0.70);
//   - a floodfill storing an unsolicited router info (parse, inflate, verify, store, acknowledge,
//     flood to three floodfills), against verifying the router info's Ed25519 signature alone
//     (ratio = our rate / verification rate, at least 0.60);
//   - a floodfill answering a lookup for a stored router info into the asker's session, against
//     sending the same answer bytes into a channel (ratio = our time / send time, at most 20);
//   - the floodfill's store path with its admission (each entry charged to its sender, a sender
//     at its share giving up its oldest entry), against the same path with the admission the
//     stores had before shares, one capped map insert (ratio = that path's rate / ours, at
//     least 0.9). Both admissions are timed on their own beside our path in the same run; the
//     earlier path is ours with our admission's time taken out and the old one's put in.

#include <map>
#include <random>

#include "bench/crypto/against_raw.hpp"
#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/netdb/lookup.hpp"
#include "korvalen-core/netdb/routing_table.hpp"
#include "bench/netdb/floodfill_bench.hpp"
#include "korvalen-core/i2np/database/store.hpp"

namespace {

using namespace korvalen_core;
using namespace korvalen_core::netdb;

KeyBytes draw(std::mt19937_64& rng) {
  KeyBytes key;
  for (auto& b : key) b = static_cast<std::uint8_t>(rng());
  return key;
}

void BM_RoutingTableClosest(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::mt19937_64 rng(5);
  RoutingTable table(primitives::RouterId::from(draw(rng)));
  for (int i = 0; i < 5000; ++i) table.add_router(primitives::RouterId::from(draw(rng)));
  std::vector<DhtKey> targets;
  for (int i = 0; i < 256; ++i) targets.push_back(DhtKey{draw(rng)});
  const auto key = draw(rng);
  std::size_t next = 0, produced = 0;
  korvalen_bench::run_against_raw(
      state,
      [&] {
        auto closest = table.closest(targets[next++ % targets.size()], n);
        produced += closest.size();
        benchmark::DoNotOptimize(closest);
      },
      [&] {
        auto routing = routing_key_at(key, 1700000000);
        benchmark::DoNotOptimize(routing);
      });
  state.counters["routers_in_table"] = static_cast<double>(table.num_routers());
  state.counters["ratio"] = state.counters["speed_vs_raw"];
  state.counters["goal_min"] = 0.33;
  state.SetLabel("closest vs routing-key hash");
  if (produced == 0) state.SkipWithError("no routers produced");
}

void BM_LeaseSetLookupBuild(benchmark::State& state) {
  std::mt19937_64 rng(9);
  const crypto::StaticPrivateKey own(draw(rng));
  const tunnel::NoiseContext noise(own, draw(rng));
  const crypto::StaticPrivateKey floodfill_secret(draw(rng));
  const auto floodfill = floodfill_secret.public_key();
  const primitives::Lease lease{primitives::RouterId::from(draw(rng)), primitives::TunnelId(7),
                                std::chrono::seconds(1700000600)};
  const auto key = draw(rng);
  const auto now = std::chrono::seconds(1700000000);
  LookupRandomness randomness{1, 2, draw(rng)};
  bool ok = true;
  korvalen_bench::run_against_raw(
      state,
      [&] {
        randomness.ephemeral[0]++;
        auto message = seal_lease_set_lookup(noise, key, lease, floodfill, now, randomness);
        ok &= message.ok();
        benchmark::DoNotOptimize(message);
      },
      [&] {
        randomness.ephemeral[0]++;
        const crypto::EphemeralPrivateKey ephemeral(randomness.ephemeral);
        auto ephemeral_public = ephemeral.public_key();
        auto shared = ephemeral.diffie_hellman(floodfill);
        ok &= shared.ok();
        benchmark::DoNotOptimize(ephemeral_public);
        benchmark::DoNotOptimize(shared);
      },
      8);
  if (!ok) state.SkipWithError("build failed");
  state.counters["ratio"] = state.counters["speed_vs_raw"];
  state.counters["goal_min"] = 0.70;
  state.SetLabel("sealed lookup vs two X25519");
}

std::vector<netdb::testing::TestRouter> bench_floodfills() {
  std::vector<netdb::testing::TestRouter> out;
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    out.push_back(netdb::testing::make_router(
        seed, "Lf", korvalen_base::net::SocketAddr(korvalen_base::net::IpAddr::v4(10, 9, 0, static_cast<std::uint8_t>(seed)), 12000)));
  }
  return out;
}

i2np::Message as_message(i2np::MessageType type, std::vector<std::uint8_t> payload) {
  return i2np::Message{type, 1, std::chrono::seconds(1'700'000'660), std::move(payload)};
}

// Distinct stores, each newer than the one before for its router, so none is a repeat.
constexpr std::size_t kStoreRouters = 256;
constexpr std::size_t kStoreVersions = 8;

void BM_FloodfillStoreRouterInfo(benchmark::State& state) {
  korvalen_bench::FloodfillBench bench(bench_floodfills());
  const auto asker = bench.floodfills[0].id();
  std::vector<netdb::testing::TestRouter> versions;
  std::vector<i2np::Message> stores;
  for (std::size_t v = 0; v < kStoreVersions; ++v) {
    for (std::size_t r = 0; r < kStoreRouters; ++r) {
      const auto address = korvalen_base::net::SocketAddr(
          korvalen_base::net::IpAddr::v4(10, 7, static_cast<std::uint8_t>(r >> 8), static_cast<std::uint8_t>(r)), 12000);
      auto router = v == 0 ? netdb::testing::make_router(100 + r, "L", address)
                           : netdb::testing::republished(versions[r], {netdb::testing::kDefaultPublishedMs + v * 1000, 2}, "L");
      if (v == 0) versions.push_back(router);
      auto compressed = *korvalen_bench::R::gzip_compress(router.bytes);
      stores.push_back(as_message(
          i2np::MessageType::DatabaseStore,
          *i2np::database::DatabaseStoreBuilder(router.info.identity.hash(),
                                                i2np::database::DatabaseStoreKind{
                                                    i2np::database::DatabaseStoreKind::RouterInfo{std::move(compressed)}})
               .with_reply_type(i2np::database::ReplyType{i2np::database::ReplyType::Router{7, asker}})
               .build()));
    }
  }
  const auto& sample = versions[0];
  const auto signed_len = sample.bytes.size() - 64;
  const std::span<const std::uint8_t> message(sample.bytes.data(), signed_len);
  const std::span<const std::uint8_t> signature(sample.bytes.data() + signed_len, 64);
  std::size_t next = 0, sent = 0;
  bool ok = true;
  bench.run([&] {
    korvalen_bench::run_against_raw_prepared(
        state, [&] { sent += bench.drain(); },
        [&] {
          ok &= bench.netdb->on_message(stores[next++ % stores.size()], asker).ok();
        },
        [] {},
        [&] { ok &= sample.info.identity.signing_key().verify(message, signature).ok(); });
  });
  sent += bench.drain();
  if (!ok) state.SkipWithError("store or verification failed");
  if (next > stores.size()) state.SkipWithError("stores repeated");
  // Each store: one acknowledgement and three floods.
  state.counters["sent_per_store"] = static_cast<double>(sent) / static_cast<double>(next);
  state.counters["ratio"] = state.counters["speed_vs_raw"];
  state.counters["goal_min"] = 0.60;
  state.SetLabel("floodfill store vs Ed25519 verify");
}

void BM_FloodfillAnswerFoundRouterInfo(benchmark::State& state) {
  korvalen_bench::FloodfillBench bench(bench_floodfills());
  const auto asker = bench.floodfills[0].id();
  const auto stored = netdb::testing::make_router(
      77, "L", korvalen_base::net::SocketAddr(korvalen_base::net::IpAddr::v4(10, 6, 0, 1), 12000));
  auto compressed = *korvalen_bench::R::gzip_compress(stored.bytes);
  auto store = as_message(
      i2np::MessageType::DatabaseStore,
      *i2np::database::DatabaseStoreBuilder(stored.info.identity.hash(),
                                            i2np::database::DatabaseStoreKind{
                                                i2np::database::DatabaseStoreKind::RouterInfo{compressed}})
           .build());
  std::vector<std::uint8_t> lookup_payload = netdb::direct_router_info_lookup_payload(stored.info.identity.hash(), asker);
  const auto lookup = as_message(i2np::MessageType::DatabaseLookup, lookup_payload);
  std::vector<std::uint8_t> answer;
  auto [tx, rx] = korvalen_base::task::channel<std::vector<std::uint8_t>>(512);
  auto& session = bench.sessions.at(asker);
  bool ok = true;
  bench.run([&] {
    ok &= bench.netdb->on_message(store, std::nullopt).ok();
    bench.drain();
    ok &= bench.netdb->on_message(lookup, asker).ok();
    auto first = session.try_recv();
    ok &= first.ok();
    if (first.ok()) answer = std::move(first).value();
    korvalen_bench::run_against_raw(
        state,
        [&] {
          ok &= bench.netdb->on_message(lookup, asker).ok();
          ok &= session.try_recv().ok();
        },
        [&] {
          ok &= !tx.try_send(std::vector<std::uint8_t>(answer));
          ok &= rx.try_recv().ok();
        });
  });
  if (!ok || answer.size() < compressed.size()) state.SkipWithError("no answer");
  state.counters["answer_bytes"] = static_cast<double>(answer.size());
  state.counters["ratio"] = 1.0 / state.counters["speed_vs_raw"];
  state.counters["goal_max"] = 20.0;
  state.SetLabel("found answer vs channel send");
}

// The admission the floodfill stores had before shares: a new key goes in while there is room.
class CappedMap {
 public:
  bool put(const KeyBytes& key, StoredRouterInfo entry) {
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      it->second = std::move(entry);
      return true;
    }
    if (entries_.size() >= kMaxStoredEntries) return false;
    entries_.emplace(key, std::move(entry));
    return true;
  }

 private:
  std::map<KeyBytes, StoredRouterInfo> entries_;
};

constexpr std::size_t kAdmissionRuns = 1500;

void BM_FloodfillStoreAdmission(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  korvalen_bench::FloodfillBench bench(bench_floodfills());
  const auto sender = bench.floodfills[0].id();
  const auto share = kMaxStoredEntries / kRouterShareDivisor;
  std::vector<i2np::Message> stores;
  std::vector<std::pair<KeyBytes, std::vector<std::uint8_t>>> entries;
  for (std::size_t r = 0; r < share + kAdmissionRuns; ++r) {
    const auto address = korvalen_base::net::SocketAddr(
        korvalen_base::net::IpAddr::v4(10, 5, static_cast<std::uint8_t>(r >> 8), static_cast<std::uint8_t>(r)), 12000);
    const auto router = netdb::testing::make_router(5000 + r, "L", address);
    auto compressed = *korvalen_bench::R::gzip_compress(router.bytes);
    entries.emplace_back(router.id().to_bytes(), compressed);
    stores.push_back(as_message(
        i2np::MessageType::DatabaseStore,
        *i2np::database::DatabaseStoreBuilder(router.info.identity.hash(),
                                              i2np::database::DatabaseStoreKind{
                                                  i2np::database::DatabaseStoreKind::RouterInfo{std::move(compressed)}})
             .with_reply_type(i2np::database::ReplyType{i2np::database::ReplyType::Router{7, sender}})
             .build()));
  }
  // The sender holds its share before the timing starts: every timed store makes room.
  BoundedStore<StoredRouterInfo> ours;
  CappedMap before;
  const auto charged = sender.to_bytes();
  bool ok = true;
  std::size_t next = 0;
  double path_ns = 0, ours_ns = 0, before_ns = 0;
  bench.run([&] {
    for (; next < share; ++next) {
      ok &= bench.netdb->on_message(stores[next], sender).ok();
      (void)ours.put(entries[next].first, StoredRouterInfo{entries[next].second, 1}, charged);
      ok &= before.put(entries[next].first, StoredRouterInfo{entries[next].second, 1});
      bench.drain();
    }
    for (auto _ : state) {
      const auto t0 = Clock::now();
      ok &= bench.netdb->on_message(stores[next], sender).ok();
      const auto t1 = Clock::now();
      const bool evicted = ours.put(entries[next].first, StoredRouterInfo{entries[next].second, 1}, charged);
      const auto t2 = Clock::now();
      ok &= before.put(entries[next].first, StoredRouterInfo{entries[next].second, 1});
      const auto t3 = Clock::now();
      ok &= evicted;
      path_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
      ours_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
      before_ns += std::chrono::duration<double, std::nano>(t3 - t2).count();
      ++next;
      bench.drain();
    }
  });
  if (!ok) state.SkipWithError("store failed or made no room");
  const auto runs = static_cast<double>(state.iterations());
  const double earlier_path_ns = path_ns - ours_ns + before_ns;
  state.counters["path_ns"] = path_ns / runs;
  state.counters["admission_ns"] = ours_ns / runs;
  state.counters["capped_map_ns"] = before_ns / runs;
  state.counters["ratio"] = earlier_path_ns / path_ns;
  state.counters["goal_min"] = 0.9;
  state.SetLabel("store with shares vs store into a capped map");
}

BENCHMARK(BM_RoutingTableClosest)->Arg(3)->Arg(10);
BENCHMARK(BM_LeaseSetLookupBuild);
BENCHMARK(BM_FloodfillStoreRouterInfo)->Iterations(kStoreRouters * kStoreVersions / 2);
BENCHMARK(BM_FloodfillAnswerFoundRouterInfo);
BENCHMARK(BM_FloodfillStoreAdmission)->Iterations(kAdmissionRuns);

}  // namespace

BENCHMARK_MAIN();
