/*
 * Measures what our tunnel code adds to the AES work that three hops cost in any case. Both
 * benchmarks take a 10 KB message and three hops, then hand one operation to against_three_layers,
 * which times it in turn with as many bare OpenSSL passes from RawLayers and reports the speed
 * ratio and heap allocations per TunnelData. The hops come from hops(), which gives the same keys
 * on each call, so a tunnel and the code working beside it agree without sharing objects. Tunnels,
 * keys and messages are set up before the first timed batch.
 */
#include <chrono>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "korvalen-core/crypto/aes/tunnel_layer.hpp"
#include "korvalen-core/tunnel/hop/inbound_tunnel.hpp"
#include "korvalen-core/tunnel/hop/outbound_tunnel.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"
#include "korvalen-base/task/channel.hpp"

namespace korvalen_bench {
// A running total, so only the difference between two readings has a meaning.
std::size_t heap_allocations() noexcept;
}

namespace {

using namespace korvalen_core;
using namespace korvalen_core::tunnel;
using korvalen_runtime::sim::SimRuntime;
using Clock = std::chrono::steady_clock;

// Handed to the tunnel as a temporary, so the count sits behind a pointer; the counter must
// outlive the tunnel.
struct Pool {
  std::size_t* delivered;
  RoutingResult route_message(i2np::Message) {
    ++*delivered;
    return {};
  }
};

// Hop k gets a chaining key of bytes k, a router hash of bytes k + 50 and tunnel ID k: k = 2 gives
// key bytes 2 and hash bytes 52. Fixed inputs matter to BM_InboundEndpoint3Hop, which encrypts
// with one list and decodes with another.
std::vector<hop::TunnelHop> hops() {
  std::vector<hop::TunnelHop> out;
  for (std::uint8_t k = 1; k <= 3; ++k) {
    hop::ShortOutboundSession session;
    std::array<std::uint8_t, 32> ck;
    ck.fill(k);
    crypto::SecretBytes<32> chaining_key(ck);
    session.keys = noise::derive_short_record_keys(chaining_key, i2np::HopRole::Participant);
    std::array<std::uint8_t, 32> hash;
    hash.fill(static_cast<std::uint8_t>(k + 50));
    out.emplace_back(std::move(session), primitives::RouterId::from(hash), ids::TunnelId(k));
  }
  return out;
}

std::vector<std::uint8_t> message_of(std::size_t len) {
  i2np::Message m;
  m.message_type = i2np::MessageType::Data;
  m.message_id = 1;
  m.expiration = std::chrono::seconds(1'900'000'000);
  // len counts the payload alone; the message header comes on top of it.
  m.payload.assign(len, 0x5a);
  return i2np::Message::serialize_standard(m).value();
}

// Three tunnel layers removed with OpenSSL directly, keyed once per hop as a tunnel keeps them.
struct RawLayers {
  struct Hop {
    EVP_CIPHER_CTX* iv;
    EVP_CIPHER_CTX* layer;
  };
  std::vector<Hop> hops_;
  explicit RawLayers(const std::vector<hop::TunnelHop>& hops) {
    for (const auto& h : hops) {
      Hop raw{EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_new()};
      EVP_DecryptInit_ex(raw.iv, EVP_aes_256_ecb(), nullptr, h.keys().iv_key.data(), nullptr);
      EVP_DecryptInit_ex(raw.layer, EVP_aes_256_cbc(), nullptr, h.keys().layer_key.data(), nullptr);
      // With padding on, OpenSSL holds back the last decrypted block until a final call; run makes
      // none and needs its 16 or 1008 bytes at once.
      EVP_CIPHER_CTX_set_padding(raw.iv, 0);
      EVP_CIPHER_CTX_set_padding(raw.layer, 0);
      hops_.push_back(raw);
    }
  }
  ~RawLayers() {
    for (auto& h : hops_) {
      EVP_CIPHER_CTX_free(h.iv);
      EVP_CIPHER_CTX_free(h.layer);
    }
  }
  // Goes from the last hop to the first. Each hop decrypts the IV, decrypts the 1008 data bytes
  // (63 blocks) with it, then decrypts the IV again. Both buffers change in place, so the next hop
  // starts from what this one leaves.
  void run(std::uint8_t* iv, std::uint8_t* data) {
    int len = 0;
    for (auto it = hops_.rbegin(); it != hops_.rend(); ++it) {
      EVP_DecryptUpdate(it->iv, iv, &len, iv, 16);
      // Null cipher and key keep the expanded key and set only the IV, which also drops the
      // chaining state of the previous data.
      EVP_DecryptInit_ex(it->layer, nullptr, nullptr, nullptr, iv);
      EVP_DecryptUpdate(it->layer, data, &len, data, 1008);
      EVP_DecryptUpdate(it->iv, iv, &len, iv, 16);
    }
  }
};

// Times `ours` (one operation that handles `units` TunnelData messages) against as many raw
// three-layer passes, in alternating batches; ratio = our speed per TunnelData relative to raw.
template <class Ours>
void against_three_layers(benchmark::State& state, RawLayers& raw, std::size_t units, Ours&& ours, double goal) {
  // 4 bytes of tunnel ID, 16 of IV and 1008 of data, hence offsets 4 and 20 in the raw pass.
  std::vector<std::uint8_t> block(1028, 0x11);
  double ours_ns = 0, raw_ns = 0;
  std::size_t allocations = 0;
  bool ours_first = true;
  for (auto _ : state) {
    auto time_ours = [&] {
      // Both readings lie outside the timed span, and the raw passes are not counted.
      const std::size_t before = korvalen_bench::heap_allocations();
      const auto t0 = Clock::now();
      ours();
      ours_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
      allocations += korvalen_bench::heap_allocations() - before;
    };
    auto time_raw = [&] {
      const auto t0 = Clock::now();
      for (std::size_t i = 0; i < units; ++i) {
        raw.run(block.data() + 4, block.data() + 20);
        benchmark::DoNotOptimize(block.data());
      }
      raw_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    };
    if (ours_first) {
      time_ours();
      time_raw();
    } else {
      time_raw();
      time_ours();
    }
    // Taking turns at going first spreads the effects of a warm or cold cache over both sides.
    ours_first = !ours_first;
  }
  const double ops = static_cast<double>(state.iterations() * units);
  // Raw time over our time, so higher is better: 200 ns raw against 500 ns ours gives 0.4.
  state.counters["ratio"] = raw_ns / ours_ns;
  state.counters["goal_min"] = goal;
  state.counters["ours_ns_per_tunnel_data"] = ours_ns / ops;
  state.counters["raw_ns_per_tunnel_data"] = raw_ns / ops;
  state.counters["allocs_per_tunnel_data"] = static_cast<double>(allocations) / ops;
}

// A 10 KB message through a 3-hop outbound tunnel: fragmenting, layering and the short-form
// TunnelData messages, per TunnelData produced.
void BM_OutboundGateway(benchmark::State& state) {
  korvalen_runtime::sim::Simulation sim{1};
  const auto path = hops();
  hop::OutboundTunnel<SimRuntime> tunnel("bench", ids::TunnelId(1), hops());
  RawLayers raw(path);
  const auto message = message_of(10 * 1024);
  const auto target = primitives::RouterId::from(std::array<std::uint8_t, 32>{});
  // One untimed send finds how many TunnelData messages the message becomes, so that the raw side
  // runs the same number of passes.
  const std::size_t units = tunnel.send_to_router(target, message).value().remaining();
  against_three_layers(
      state, raw, units,
      [&] {
        // Draining the result is timed too, so work left to next() is counted.
        auto sent = tunnel.send_to_router(target, message).value();
        while (auto m = sent.next()) benchmark::DoNotOptimize(m->data());
      },
      0.4);
  state.SetLabel("outbound gateway per TunnelData vs three raw AES-256 layers");
}
BENCHMARK(BM_OutboundGateway);

// The same message as an inbound gateway and two participants layered it, decoded and
// reassembled by our endpoint, per TunnelData decoded.
void BM_InboundEndpoint3Hop(benchmark::State& state) {
  korvalen_runtime::sim::Simulation sim{2};
  const auto path = hops();
  RawLayers raw(path);
  std::size_t delivered = 0;
  auto [tx, rx] = korvalen_base::task::channel<i2np::Message>(1);
  hop::InboundTunnel<SimRuntime, Pool> tunnel("bench", ids::TunnelId(2), std::move(rx), Pool{&delivered}, hops());
  std::array<std::uint8_t, 1028> padding;
  padding.fill(0x42);
  const auto message = message_of(10 * 1024);
  i2np::tunnel::TunnelDataBuilder builder(ids::TunnelId(1));
  builder.with_local_delivery(message);
  std::vector<i2np::Message> layered;
  auto payloads = builder.build(padding, &SimRuntime::fill_random).value();
  for (auto& payload : payloads) {
    // Layers go on from the first hop to the last, the reverse of how RawLayers::run takes them
    // off. Bytes 4 to 19 and 20 onward are encrypted in place; the first 4 stay as they are.
    for (const auto& h : path) {
      auto iv = std::span(payload).subspan<4, 16>();
      crypto::aes::encrypt_tunnel_layer_in_place(h.keys().iv_key.span(), h.keys().layer_key.span(), iv,
                                                 std::span(payload).subspan(20));
    }
    layered.push_back(i2np::Message{i2np::MessageType::TunnelData, 1, {}, std::move(payload)});
  }
  against_three_layers(
      state, raw, layered.size(),
      [&] {
        // Each iteration decodes the same ciphertexts again; m is const, so they must stay whole
        // between rounds.
        for (const auto& m : layered) {
          auto out = tunnel.handle_tunnel_data(m);
          benchmark::DoNotOptimize(out);
        }
      },
      0.5);
  state.SetLabel("inbound endpoint per TunnelData vs three raw AES-256 layers");
}
BENCHMARK(BM_InboundEndpoint3Hop);

}  // namespace

BENCHMARK_MAIN();
