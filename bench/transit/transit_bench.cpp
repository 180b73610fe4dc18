/*
 * Measures the transit side of tunnels in two ways: speed against raw OpenSSL or X25519 work, and
 * heap held per tunnel. The three speed benchmarks build one role or manager by hand inside a
 * simulated task and time it in turns with a baseline through a shared loop that reports their
 * speed ratio. The two heap benchmarks drive a whole harness instead: they route sealed build
 * requests, let simulated time pass, answer the delivery feedback so that tunnels open, and only
 * then compare heap readings. Inputs are prepared before the timed loop, so sealing and
 * serializing them stay out of the speed figures.
 */
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "korvalen-core/tunnel/transit/testing/transit_harness.hpp"

namespace {

using namespace korvalen_core;
using namespace korvalen_core::tunnel;
using namespace korvalen_core::tunnel::transit;
using namespace korvalen_core::tunnel::transit::testing;
using Clock = std::chrono::steady_clock;

// One tunnel layer over 1,008 bytes with OpenSSL, keyed once as a hop keeps its keys.
struct RawLayer {
  EVP_CIPHER_CTX* iv = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* layer = EVP_CIPHER_CTX_new();
  explicit RawLayer(const TunnelKeys& keys) {
    // Only the keys are set here. The CBC context gets its IV anew for each message in apply, so
    // one key schedule serves the whole run.
    EVP_EncryptInit_ex(iv, EVP_aes_256_ecb(), nullptr, keys.iv_key.data(), nullptr);
    EVP_EncryptInit_ex(layer, EVP_aes_256_cbc(), nullptr, keys.layer_key.data(), nullptr);
    // Both inputs are whole AES blocks (16 bytes, and 1,008 = 63 x 16), so no padding is needed.
    EVP_CIPHER_CTX_set_padding(iv, 0);
    EVP_CIPHER_CTX_set_padding(layer, 0);
  }
  ~RawLayer() {
    EVP_CIPHER_CTX_free(iv);
    EVP_CIPHER_CTX_free(layer);
  }
  // Works in place: the 16 bytes at block_iv and the 1,008 bytes at data are overwritten with
  // their encrypted form. The caller must provide both ranges in full.
  void apply(std::uint8_t* block_iv, std::uint8_t* data) {
    int n = 0;
    std::uint8_t iv1[16];
    EVP_EncryptUpdate(iv, iv1, &n, block_iv, 16);
    // Null cipher and key keep the key schedule and replace only the IV. Without this call CBC
    // would chain on from the last block of the previous message.
    EVP_EncryptInit_ex(layer, nullptr, nullptr, nullptr, iv1);
    EVP_EncryptUpdate(layer, data, &n, data, 1008);
    // The IV sent onward is encrypted twice: iv1, already the first encryption and the CBC IV
    // above, goes through ECB once more.
    EVP_EncryptUpdate(iv, block_iv, &n, iv1, 16);
  }
};

// The same byte gives the same keys, which lets a benchmark hand identical keys to the role under
// test and to RawLayer.
TunnelKeys keys_of(std::uint8_t b) {
  crypto::SecretBytes<32> ck(filled(b));
  return noise::derive_short_record_keys(ck, i2np::HopRole::Participant);
}

// Runs `body` inside a task of a simulated host, so that runtime calls have their context.
template <class Body>
void in_task(Body&& body) {
  korvalen_runtime::sim::Simulation sim{3};
  auto& host = sim.add_host(korvalen_base::net::IpAddr::v4(10, 0, 0, 1));
  // Messages here take their expiration from kWallStart, so the simulated wall clock has to start
  // at that same moment.
  sim.set_wall_clock_start(TransitHarness::kWallStart);
  (void)host.block_on(korvalen_base::task::poll_fn([&](korvalen_base::task::Context&) {
                        // The whole body runs within a single poll, which then reports ready, so
                        // it is not entered a second time and the simulation does not advance
                        // between timed batches.
                        body();
                        return korvalen_base::task::Poll<korvalen_base::task::Unit>(korvalen_base::task::Unit{});
                      }),
                      std::chrono::seconds(1));
}

// Alternating batches of ours (handling `units` items) and as many baseline operations;
// ratio = our speed relative to the baseline's.
template <class Ours, class Base>
void against(benchmark::State& state, std::size_t units, Ours&& ours, Base&& base, double goal) {
  // Both sums grow across all iterations and are divided once at the end, so the ratio compares
  // total times rather than averaging ratios of single, noisy batches.
  double ours_ns = 0, base_ns = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    ours();
    ours_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    t0 = Clock::now();
    // If one call of ours yields 11 items, the baseline runs 11 times, which keeps the two sums
    // comparable.
    for (std::size_t i = 0; i < units; ++i) base();
    base_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  }
  // Higher is better: 200 ns for ours against 100 ns for the baseline gives 0.5, so a goal of 0.5
  // allows ours twice the baseline's time.
  state.counters["ratio"] = base_ns / ours_ns;
  state.counters["goal_min"] = goal;
  // Divided by items, not calls, so the figure stays per message even when one call produces
  // several.
  state.counters["ours_ns"] = ours_ns / static_cast<double>(state.iterations() * units);
  state.counters["baseline_ns"] = base_ns / static_cast<double>(state.iterations() * units);
}

i2np::Message tunnel_data() {
  i2np::Message m;
  m.message_type = i2np::MessageType::TunnelData;
  // 1,028 bytes are a 4-byte tunnel ID, a 16-byte IV and 1,008 bytes of encrypted data, hence the
  // offsets 4 and 20 given to RawLayer::apply.
  m.payload.assign(1028, 0x3c);
  return m;
}

void BM_ParticipantForward(benchmark::State& state) {
  in_task([&] {
    auto [tx, rx] = korvalen_base::task::channel<i2np::Message>(1);
    auto [mtx, mrx] = korvalen_base::task::channel<TunnelManagerMessage>(1);
    auto [ttx, trx] = korvalen_base::task::channel<i2np::Message>(1);
    TunnelRoutingTable table(router_of(1), std::move(mtx), std::move(ttx));
    auto events = events::EventManager<R>::create(std::nullopt);
    TransitParticipant<R> participant(ids::TunnelId(1), ids::TunnelId(2), router_of(2), keys_of(7), table,
                                      std::move(rx), std::move(events.handle),
                                      TransitShared<R>(korvalen_base::metrics::MetricsHandle{}, {}));
    // Keyed from the same byte as the participant, so both sides do the same AES work.
    RawLayer raw(keys_of(7));
    const auto message = tunnel_data();
    // A separate copy, because the baseline encrypts in place and each call works on the output of
    // the one before. The participant gets the unchanged message every time.
    std::vector<std::uint8_t> buffer = message.payload;
    against(
        state, 1, [&] { benchmark::DoNotOptimize(participant.forward(message)); },
        [&] {
          raw.apply(buffer.data() + 4, buffer.data() + 20);
          benchmark::DoNotOptimize(buffer.data());
        },
        0.5);
  });
  state.SetLabel("participant forward vs one raw AES-256 tunnel layer");
}
BENCHMARK(BM_ParticipantForward);

void BM_TransitShortBuild(benchmark::State& state) {
  in_task([&] {
    auto [mtx, mrx] = korvalen_base::task::channel<TunnelManagerMessage>(1);
    auto [ttx, trx] = korvalen_base::task::channel<TransitRequest>(1);
    const auto local = router_of(1);
    const auto hash = filled(1);
    auto noise = NoiseContext::create(crypto::StaticPrivateKey(filled(0x21)), hash);
    TunnelRoutingTable table(local, std::move(mtx), std::move(ttx));
    auto events = events::EventManager<R>::create(std::nullopt);
    auto [stx, srx] = korvalen_base::task::oneshot<shutdown::CompletionSender>();
    // Disabled transit: every request gets the whole work of a refusal (open, reply, mask).
    TransitTunnelManager<R> manager(std::nullopt, noise, local, std::move(events.handle),
                                    korvalen_base::metrics::MetricsHandle{}, table, std::move(trx),
                                    shutdown::ShutdownHandle(std::move(srx)));
    // Fresh ephemeral keys: a repeated one is dropped before the reply work.
    std::vector<i2np::Message> requests;
    std::vector<std::uint8_t> clear(154, 0);
    clear[40] = 0;
    for (std::uint32_t i = 0; i < 512; ++i) {
      auto e = filled(0x30);
      // The counter overwrites the first four key bytes, making all 512 ephemeral keys distinct.
      // It starts at 1.
      primitives::wire::store_be32(e.data(), i + 1);
      auto sealed = seal_short_record(noise, hash, e, clear);
      i2np::Message m;
      m.message_type = i2np::MessageType::ShortTunnelBuild;
      m.payload.assign(1 + 8 * kShortSlotLen, 0x11);
      // The sealed record goes into slot 5, counted from zero, after the leading byte. The other
      // seven slots keep the 0x11 filler.
      std::copy(sealed.slot.begin(), sealed.slot.end(), m.payload.begin() + 1 + 5 * kShortSlotLen);
      requests.push_back(std::move(m));
    }
    const auto peer = crypto::EphemeralPrivateKey(filled(0x44)).public_key();
    std::size_t next = 0;
    against(
        state, 1,
        [&] {
          // The index would wrap to already used requests after 512 calls; the iteration count set
          // at registration stays below that.
          auto out = manager.handle_short_tunnel_build(requests[next++ % requests.size()]);
          benchmark::DoNotOptimize(out);
        },
        [&] {
          // Building the private key is timed together with the agreement; the peer's public key
          // is computed once beforehand.
          crypto::EphemeralPrivateKey e(filled(0x45));
          benchmark::DoNotOptimize(e.diffie_hellman(peer));
        },
        0.6);
  });
  state.SetLabel("8-record ShortTunnelBuild at our hop vs one X25519 agreement");
}
// Keep this at or below the 512 prepared requests. Beyond that, repeated ephemeral keys would be
// dropped early and the benchmark would time the short path.
BENCHMARK(BM_TransitShortBuild)->Iterations(500);

void BM_InboundGateway(benchmark::State& state) {
  in_task([&] {
    auto [tx, rx] = korvalen_base::task::channel<i2np::Message>(1);
    auto [mtx, mrx] = korvalen_base::task::channel<TunnelManagerMessage>(1);
    auto [ttx, trx] = korvalen_base::task::channel<i2np::Message>(1);
    TunnelRoutingTable table(router_of(1), std::move(mtx), std::move(ttx));
    auto events = events::EventManager<R>::create(std::nullopt);
    TransitInboundGateway<R> gateway(ids::TunnelId(1), ids::TunnelId(2), router_of(2), keys_of(8), table,
                                     std::move(rx), std::move(events.handle),
                                     TransitShared<R>(korvalen_base::metrics::MetricsHandle{}, {}));
    i2np::Message inner;
    inner.message_type = i2np::MessageType::Data;
    // An hour past the simulated start, so the wrapped message is unexpired while the clock stands
    // near kWallStart.
    inner.expiration = TransitHarness::kWallStart + std::chrono::hours(1);
    inner.payload.assign(10 * 1000, 0x61);
    const auto standard = i2np::Message::serialize_standard(inner).value();
    i2np::Message message;
    message.message_type = i2np::MessageType::TunnelGateway;
    message.payload = i2np::TunnelGateway{ids::TunnelId(1), standard}.serialize().value();
    // One untimed call finds how many TunnelData messages this input splits into, and the baseline
    // then applies one raw layer for each of them.
    const std::size_t units = gateway.fragment(message)->size();
    RawLayer raw(keys_of(8));
    std::vector<std::uint8_t> buffer(1028, 0x22);
    against(
        state, units, [&] { benchmark::DoNotOptimize(gateway.fragment(message)); },
        [&] {
          raw.apply(buffer.data() + 4, buffer.data() + 20);
          benchmark::DoNotOptimize(buffer.data());
        },
        0.4);
  });
  state.SetLabel("inbound gateway per TunnelData (10 KB message) vs one raw AES-256 tunnel layer");
}
BENCHMARK(BM_InboundGateway);

// Heap in use per idle transit tunnel (accepted, next hop reached, role waiting) with 1,000 open.
void BM_IdleTransitTunnelHeap(benchmark::State& state) {
  double per_tunnel = 0;
  for (auto _ : state) {
    TransitHarness h;
    // Read after the harness is built, so its own fixed heap is not charged to the tunnels.
    const auto before = mallinfo2().uordblks;
    std::vector<Feedback> kept;
    for (std::uint32_t i = 0; i < 1000; ++i) {
      RequestFields f;
      f.tunnel_id = 10'000 + i;
      auto e = filled(0x30);
      // Each request needs its own ephemeral key, since a repeated one would be dropped and open
      // no tunnel.
      primitives::wire::store_be32(e.data(), i + 1);
      auto sealed = seal_short_record(h.noise, h.hash, e, h.cleartext(f));
      i2np::Message m;
      m.message_type = i2np::MessageType::ShortTunnelBuild;
      m.expiration = h.wall_now() + std::chrono::seconds(60);
      m.payload.assign(1 + 2 * kShortSlotLen, 0x11);
      std::copy(sealed.slot.begin(), sealed.slot.end(), m.payload.begin() + 1);
      (void)h.routing_table->route_local(std::move(m));
      // Runs after requests 99, 199 and so on up to 999, giving the simulated tasks a turn to work
      // through the queued requests before more arrive.
      if (i % 100 == 99) h.sim.run_for(std::chrono::milliseconds(1));
      for (auto& item : h.sent()) {
        // Only deliveries that ask for feedback are answered. The answer tells the waiting tunnel
        // that its next hop was reached; other sent items are dropped.
        if (auto* fed = std::get_if<TunnelManagerMessage::RouterDeliveryWithFeedback>(&item.value)) {
          (void)fed->feedback.send(korvalen_base::task::Unit{});
        }
      }
    }
    // Lets the last answers take effect. What was sent meanwhile is fetched and dropped before the
    // heap is read.
    h.sim.run_for(std::chrono::milliseconds(10));
    (void)h.sent();
    // The figure below divides by a fixed 1,000, so it means something only if every tunnel
    // opened.
    if (h.m().num_tunnels() != 1000) state.SkipWithError("not all tunnels open");
    per_tunnel = static_cast<double>(mallinfo2().uordblks - before) / 1000.0;
  }
  state.counters["bytes_per_idle_tunnel"] = per_tunnel;
  state.SetLabel("heap in use per idle transit tunnel, 1,000 open (reported)");
}
// One pass is enough, because the result is a heap reading and not a time.
BENCHMARK(BM_IdleTransitTunnelHeap)->Iterations(1);

// 100 inbound-gateway transit tunnels flooded with 60 KB wrapped messages: every channel is
// filled to what it takes, five rounds over, the roles working through their share between
// rounds. The heap in use at its highest against 100 x 400 KiB (goal: below), and the last
// round's growth against the first (flat: about 1).
void BM_FloodedTransitTunnelsHeap(benchmark::State& state) {
  constexpr std::uint32_t kTunnels = 100;
  // 100 x 400 x 1,024 = 40,960,000 bytes.
  constexpr double kBudget = kTunnels * 400.0 * 1024.0;
  double peak_ratio = 0, flat = 0, per_tunnel = 0;
  for (auto _ : state) {
    TransitHarness h;
    const auto before = mallinfo2().uordblks;
    for (std::uint32_t i = 0; i < kTunnels; ++i) {
      RequestFields f;
      f.role = i2np::HopRole::InboundGateway;
      // The flood below addresses the tunnels by these same IDs, so both places must use the same
      // base.
      f.tunnel_id = 20'000 + i;
      auto e = filled(0x40);
      primitives::wire::store_be32(e.data(), i + 1);
      auto sealed = seal_short_record(h.noise, h.hash, e, h.cleartext(f));
      i2np::Message m;
      m.message_type = i2np::MessageType::ShortTunnelBuild;
      m.expiration = h.wall_now() + std::chrono::seconds(60);
      m.payload.assign(1 + 2 * kShortSlotLen, 0x11);
      m.payload[0] = 2;
      std::copy(sealed.slot.begin(), sealed.slot.end(), m.payload.begin() + 1);
      (void)h.routing_table->route_local(std::move(m));
      if (i % 20 == 19) h.sim.run_for(std::chrono::milliseconds(1));
      for (auto& item : h.sent()) {
        if (auto* fed = std::get_if<TunnelManagerMessage::RouterDeliveryWithFeedback>(&item.value)) {
          (void)fed->feedback.send(korvalen_base::task::Unit{});
        }
      }
    }
    h.sim.run_for(std::chrono::milliseconds(10));
    (void)h.sent();
    if (h.m().num_tunnels() != kTunnels) state.SkipWithError("not all tunnels open");
    std::vector<std::uint8_t> wrapped(60'000, 0x5c);
    wrapped[0] = static_cast<std::uint8_t>(i2np::MessageType::Data);
    std::size_t peak = 0, first = 0, last = 0;
    for (int round = 0; round < 5; ++round) {
      for (std::uint32_t i = 0; i < kTunnels; ++i) {
        // Sends until route_local refuses. The simulation stands still meanwhile, so nothing
        // empties the channel and its bound ends the loop. The message is rebuilt each time
        // because it is moved away.
        for (;;) {
          i2np::Message m;
          m.message_type = i2np::MessageType::TunnelGateway;
          m.expiration = h.wall_now() + std::chrono::seconds(60);
          // Four bytes of tunnel ID and two of length precede the wrapped message. At 60,006 bytes
          // the payload is below glibc's default mmap threshold, so uordblks, which leaves out
          // mapped blocks, counts it.
          m.payload.resize(6 + wrapped.size());
          primitives::wire::store_be32(m.payload.data(), 20'000 + i);
          // Big-endian length: 60,000 is stored as 234 and 96, since 234 x 256 + 96 = 60,000. Two
          // bytes limit the wrapped message to 65,535.
          m.payload[4] = static_cast<std::uint8_t>(wrapped.size() >> 8);
          m.payload[5] = static_cast<std::uint8_t>(wrapped.size());
          std::copy(wrapped.begin(), wrapped.end(), m.payload.begin() + 6);
          if (!h.routing_table->route_local(std::move(m)).ok()) break;
        }
      }
      // Taken while the channels are full and before the roles run, which is the high point of the
      // round.
      last = mallinfo2().uordblks - before;
      if (round == 0) first = last;
      peak = std::max(peak, last);
      // The roles drain their channels in simulated time, and their output is dropped so that it
      // does not add to the next reading.
      h.sim.run_for(std::chrono::milliseconds(100));
      (void)h.sent();
    }
    // A peak of 20,480,000 bytes would give a ratio of 0.5 and 200 KiB per tunnel.
    peak_ratio = static_cast<double>(peak) / kBudget;
    // Compares readings taken at the same point of the fifth and first rounds; a value clearly
    // above 1 means heap is kept from round to round.
    flat = static_cast<double>(last) / static_cast<double>(first);
    per_tunnel = static_cast<double>(peak) / kTunnels / 1024.0;
  }
  state.counters["ratio"] = peak_ratio;
  state.counters["goal_max"] = 1.0;
  state.counters["last_vs_first_round"] = flat;
  state.counters["peak_kib_per_tunnel"] = per_tunnel;
  state.SetLabel("heap of 100 flooded gateway tunnels vs 100 x 400 KiB");
}
BENCHMARK(BM_FloodedTransitTunnelsHeap)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
