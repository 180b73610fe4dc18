// The stream manager's per-packet paths and the I2CP payload against what they stand for, in
// the same run: a new SYN through `on_packet` (verify, replay check, pending stream, signed
// answer) against an OpenSSL Ed25519 verify plus a sign; a badly signed SYN against a verify; a
// packet of an established stream (peek, offer) against the channel offer alone; and building
// plus inflating a 1,812-byte payload against zlib's deflate (level 6) and inflate called directly.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <chrono>
#include <memory>
#include <vector>

#include "korvalen-core/i2cp/payload/payload.hpp"
#include "korvalen-core/sam/protocol/streaming/tests/manager_fixture.hpp"

namespace {

using namespace korvalen_core::sam::protocol::streaming;
using namespace korvalen_core::sam::protocol::streaming::testing;
using Clock = std::chrono::steady_clock;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Callers add up these spans themselves, because ours and the baseline run inside the same
// benchmark iteration and the library's own timer would only give their sum.
double time_ns(const auto& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

// Holds both halves of one key in OpenSSL's form. The keys are loaded once, outside the timed
// spans, while each call makes and frees its own digest context, which is therefore part of the
// baseline's cost.
struct Ed25519 {
  Key priv, pub;
  explicit Ed25519(const korvalen_core::crypto::SigningPrivateKey& key)
      : priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed().data(), 32), EVP_PKEY_free),
        pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.public_key().as_bytes().data(), 32), EVP_PKEY_free) {}
  bool verify(const Bytes& message, const std::uint8_t* signature) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest argument stays null because Ed25519 does its own hashing. OpenSSL offers it only
    // through the one-shot verify and sign calls.
    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pub.get());
    // Compared with 1 because OpenSSL may also return a negative value on error, which would
    // convert to true.
    const bool ok = EVP_DigestVerify(ctx, signature, 64, message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
  }
  void sign(const Bytes& message, std::uint8_t* out) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, priv.get());
    // `len` goes in as the room available and comes back as the length written, so `out` must have
    // space for 64 bytes.
    std::size_t len = 64;
    EVP_DigestSign(ctx, out, &len, message.data(), message.size());
    EVP_MD_CTX_free(ctx);
  }
};

constexpr int kBatch = 32;

// SYNs of the remote with fresh ids, built before timing.
std::vector<Bytes> syns(ManagerFixture& f, std::uint32_t first, int n, bool corrupt) {
  std::vector<Bytes> out;
  for (int i = 0; i < n; ++i) {
    auto syn = f.remote_syn(first + static_cast<std::uint32_t>(i));
    // One flipped bit in the last byte keeps the packet's length but spoils the signature check,
    // so the SYN has to be refused.
    if (corrupt) syn.back() ^= 1;
    out.push_back(std::move(syn));
  }
  return out;
}

void run_syns(benchmark::State& state, bool corrupt) {
  ManagerFixture f;
  const Ed25519 remote(f.remote_key), local(f.local_key);
  double ours = 0, baseline = 0;
  // Ids advance by a whole batch and do not repeat: the first batch takes 1 to 32 and leaves
  // `next` at 33, the second takes 33 to 64. A repeated id could meet the replay check instead of
  // the path being measured.
  std::uint32_t next = 1;
  bool all_taken = true;
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = syns(f, next, kBatch, corrupt);
    next += kBatch;
    // What the baseline verifies and signs: the SYN's bytes as they stand.
    const Bytes message = batch[0];
    std::uint8_t signature[64];
    local.sign(message, signature);
    state.ResumeTiming();
    f.on_host([&] {
      // The clock runs inside the `on_host` closure, so the cost of entering the host is left out.
      ours += time_ns([&] {
        // A good SYN must give ok and a corrupt one must not, so `ok() != corrupt` is true when
        // the outcome is the expected one. `all_taken` stands last so that a failure cannot
        // short-circuit the later `on_packet` calls.
        for (const auto& syn : batch) all_taken = f.manager->on_packet(syn, 0, 0).ok() != corrupt && all_taken;
      });
    });
    baseline += time_ns([&] {
      for (int i = 0; i < kBatch; ++i) {
        benchmark::DoNotOptimize(remote.verify(message, signature));
        // A refused SYN gets no signed answer, so its baseline is the verify alone.
        if (!corrupt) local.sign(message, signature);
      }
    });
    state.PauseTiming();
    f.take_sent();
    std::vector<std::uint32_t> ids;
    // `next` has already moved on, so the batch just run is `next - kBatch` up to `next`: with
    // `next` at 33, ids 1 to 32. Pruning them keeps pending streams from piling up and slowing
    // later batches.
    for (std::uint32_t id = next - kBatch; id < next; ++id) ids.push_back(id);
    f.on_host([&] { f.manager->prune_pending_streams(ids); });
    state.ResumeTiming();
  }
  if (!all_taken) state.SkipWithError("a SYN was not handled as expected");
  // Above 1 means our path was faster than the baseline. At 0.7 it takes about 1.43 times as long.
  // The goal is only reported beside the ratio; nothing here fails when it is missed.
  state.counters["ratio"] = baseline / ours;
  state.counters["goal_min"] = corrupt ? 0.8 : 0.7;
  state.SetLabel(corrupt ? "badly signed SYN vs Ed25519 verify" : "new SYN through on_packet vs Ed25519 verify plus sign");
}

void BM_NewSyn(benchmark::State& state) { run_syns(state, false); }
BENCHMARK(BM_NewSyn);
void BM_BadlySignedSyn(benchmark::State& state) { run_syns(state, true); }
BENCHMARK(BM_BadlySignedSyn);

// An acknowledgement for an established stream: peeked and offered to the stream's channel,
// which its task drains between batches, against offering the same bytes to a channel alone.
void BM_EstablishedStreamPacket(benchmark::State& state) {
  ManagerFixture f;
  auto [client, socket] = f.client();
  std::optional<Manager_::CreatedStream> created;
  // The stream is created first because the remote's answer must name the stream id it was given.
  // Delivering that answer, with 555 as the remote's own id, moves the stream on to established
  // before any timing.
  f.on_host([&] { created = f.manager->create_stream(f.remote.id(), f.paths->handle(f.remote.id()), std::move(socket), {}); });
  (void)f.deliver(f.remote_answer(created->stream_id, 555));
  const Bytes ack = PacketBuilder().with_send_stream_id(created->stream_id).with_recv_stream_id(555).build();
  auto [tx, rx] = korvalen_base::task::channel<ActiveStreamCommand>(kStreamCommandCapacity);
  constexpr int kPackets = 256;
  double ours = 0, baseline = 0;
  bool all_ok = true;
  for (auto _ : state) {
    f.on_host([&] {
      ours += time_ns([&] {
        for (int i = 0; i < kPackets; ++i) all_ok = f.manager->on_packet(ack, 0, 0).ok() && all_ok;
      });
    });
    baseline += time_ns([&] {
      for (int i = 0; i < kPackets; ++i) {
        // The channel takes ownership of the command, so each offer needs its own copy of the
        // bytes, and that copy is timed as part of the baseline.
        auto refused = tx.try_send(ActiveStreamCommand{ActiveStreamCommand::Packet{Bytes(ack.begin(), ack.end())}});
        benchmark::DoNotOptimize(refused);
      }
    });
    state.PauseTiming();
    // Emptied between batches, since commands left behind would fill the channel and later offers
    // would measure refusals.
    while (rx.try_recv()) {
    }
    // Gives the stream's task simulated time to drain its own channel before the next 256 packets
    // arrive.
    f.sim.run_for(std::chrono::milliseconds(1));
    f.take_sent();
    state.ResumeTiming();
  }
  if (!all_ok) state.SkipWithError("a packet was refused");
  state.counters["ratio"] = baseline / ours;
  state.counters["goal_min"] = 0.7;
  state.SetLabel("established-stream packet through on_packet vs channel offer");
}
BENCHMARK(BM_EstablishedStreamPacket);

// zlib called directly: one gzip member at level 6, and its inflation, each into a new vector.
struct Zlib {
  z_stream deflater{}, inflater{};
  Zlib() {
    // Window bits of 31 are 15 plus 16: the largest window, 32 KiB, with a gzip header and
    // trailer. The inflater must be set up with the same wrapper.
    deflateInit2(&deflater, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    inflateInit2(&inflater, 31);
  }
  ~Zlib() {
    deflateEnd(&deflater);
    inflateEnd(&inflater);
  }
  Bytes deflate(const Bytes& in) {
    // A reset keeps the memory allocated by the constructor, so only the output vector is
    // allocated for each call.
    deflateReset(&deflater);
    // `deflateBound` gives the worst-case size, which lets a single `Z_FINISH` call complete the
    // member. The vector is then cut to the bytes produced.
    Bytes out(deflateBound(&deflater, in.size()));
    deflater.next_in = const_cast<Bytef*>(in.data());
    deflater.avail_in = static_cast<uInt>(in.size());
    deflater.next_out = out.data();
    deflater.avail_out = static_cast<uInt>(out.size());
    ::deflate(&deflater, Z_FINISH);
    out.resize(deflater.total_out);
    return out;
  }
  Bytes inflate(const Bytes& in, std::size_t size) {
    inflateReset(&inflater);
    // `size` must be the exact uncompressed length, because the vector is returned at that length.
    Bytes out(size);
    inflater.next_in = const_cast<Bytef*>(in.data());
    inflater.avail_in = static_cast<uInt>(in.size());
    inflater.next_out = out.data();
    inflater.avail_out = static_cast<uInt>(out.size());
    ::inflate(&inflater, Z_FINISH);
    return out;
  }
};

void BM_I2cpPayload(benchmark::State& state) {
  using korvalen_core::i2cp::payload::I2cpPayload;
  using korvalen_core::i2cp::payload::I2cpPayloadBuilder;
  Bytes data(1812);
  // A fixed pattern, so every run compresses the same bytes. For `i` = 100 it is 700 ^ 12 = 688,
  // which the cast reduces to 176.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 3));
  Zlib zlib;
  double ours = 0, baseline = 0;
  bool round_trips = true;
  for (auto _ : state) {
    ours += time_ns([&] {
      for (int i = 0; i < kBatch; ++i) {
        auto built = I2cpPayloadBuilder{data, 1, 2, korvalen_core::protocol::Protocol::Streaming}.build<SimRuntime>();
        auto read = I2cpPayload::decompress<SimRuntime>(*built, manager::kMaxInboundPayloadLen);
        round_trips = round_trips && read && read->payload.size() == data.size();
      }
    });
    baseline += time_ns([&] {
      for (int i = 0; i < kBatch; ++i) {
        auto member = zlib.deflate(data);
        auto back = zlib.inflate(member, data.size());
        benchmark::DoNotOptimize(back.data());
      }
    });
  }
  if (!round_trips) state.SkipWithError("payload did not round-trip");
  state.counters["ratio"] = baseline / ours;
  state.counters["goal_min"] = 0.8;
  state.SetLabel("I2CP payload build and decompress vs zlib deflate and inflate");
}
BENCHMARK(BM_I2cpPayload);

}  // namespace

BENCHMARK_MAIN();
