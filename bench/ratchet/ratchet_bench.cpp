/*
 * Compares the ratchet session's own operations with bare OpenSSL calls for similar cryptographic
 * work. `Pair` supplies two destinations with an established session and `Raw` the keys, buffers
 * and single operations for the baselines. Each benchmark passes closures for both sides to the
 * shared harness and then calls `goal`, which turns the speed the harness recorded into a ratio.
 * Where there is an argument, 1 selects the baseline that has a real goal and 0 a second one that
 * is only reported, with a goal of 0. Sessions age with every message, so the ExistingSession
 * benchmarks replace the pair before its tag set has gone too far.
 */
#include <openssl/evp.h>

#include <chrono>
#include <optional>
#include <random>
#include <vector>

#include "bench/crypto/against_raw.hpp"
#include "korvalen-core/destination/session/tests/driver.hpp"

namespace {

using namespace korvalen_core;
using namespace korvalen_core::destination::session;

// The clock stands still: no time ever elapses and the epoch time is fixed, so nothing can expire
// during a run. Random bytes come from a generator with a fixed seed, which makes runs repeatable.
struct BenchRuntime {
  struct Instant {
    korvalen_base::task::Duration elapsed() const { return korvalen_base::task::Duration{0}; }
  };
  static Instant now() { return {}; }
  static korvalen_base::task::Duration time_since_epoch() { return std::chrono::seconds(1700000000); }
  static void fill_random(std::span<std::uint8_t> out) {
    // One generator serves all callers and keeps its state between calls, so successive keys
    // differ. It has no lock and must stay on one thread.
    static std::mt19937_64 generator(5);
    for (auto& b : out) b = static_cast<std::uint8_t>(generator());
  }
};
using Destination = testing::TestDestination<BenchRuntime>;

std::vector<std::uint8_t> text(const char* s) { return {s, s + std::char_traits<char>::length(s)}; }

// The constructor sends one message each way and a third from alice, each opened before the next
// is made. After that both `active` maps hold the other side, which `sender` and `receiver` rely
// on. Their references die when the pair is replaced, so fetch them anew on each call.
struct Pair {
  Destination alice{1};
  Destination bob{2};
  Pair() {
    (void)bob.receive(*alice.send(bob, text("ns")));
    (void)alice.receive(*bob.send(alice, text("nsr")));
    (void)bob.receive(*alice.send(bob, text("es")));
  }
  RatchetSession<BenchRuntime>& sender() { return alice.active.at(bob.id); }
  RatchetSession<BenchRuntime>& receiver() { return bob.active.at(alice.id); }
};

// Raw OpenSSL: X25519, a ChaCha20-Poly1305 seal and open, SHA-256.
struct Raw {
  // Owned by this object and freed in its destructor, so it must not be copied. The cipher context
  // is reused from call to call, while key and nonce are set afresh each time.
  EVP_PKEY* own = nullptr;
  EVP_PKEY* peer = nullptr;
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  std::array<std::uint8_t, 32> key{};
  std::vector<std::uint8_t> in = std::vector<std::uint8_t>(1024, 0x42);
  // Room for 1,024 bytes of ciphertext followed by the 16-byte tag.
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(1024 + 16);
  // 1,280 bytes are 20 SHA-256 blocks of 64; the padding takes one more.
  std::vector<std::uint8_t> hashed = std::vector<std::uint8_t>(1280, 0x17);

  Raw() {
    std::array<std::uint8_t, 32> a{}, b{};
    BenchRuntime::fill_random(a);
    BenchRuntime::fill_random(b);
    own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, a.data(), a.size());
    EVP_PKEY* other = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, b.data(), b.size());
    std::array<std::uint8_t, 32> pub{};
    std::size_t len = pub.size();
    EVP_PKEY_get_raw_public_key(other, pub.data(), &len);
    peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
    EVP_PKEY_free(other);
  }
  ~Raw() {
    EVP_PKEY_free(own);
    EVP_PKEY_free(peer);
    EVP_CIPHER_CTX_free(cipher);
  }
  // X25519 with both keys already imported (from_bytes = false), or with the secret imported
  // from its 32 bytes first, as every agreement from stored key bytes does.
  void dh(bool from_bytes = false) {
    EVP_PKEY* key = own;
    if (from_bytes) {
      std::array<std::uint8_t, 32> secret{7};
      key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size());
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer);
    std::array<std::uint8_t, 32> shared;
    std::size_t len = shared.size();
    EVP_PKEY_derive(ctx, shared.data(), &len);
    EVP_PKEY_CTX_free(ctx);
    // Only a key imported in this call is freed; `own` is needed again by later calls.
    if (from_bytes) EVP_PKEY_free(key);
    benchmark::DoNotOptimize(shared);
  }
  // A seal of 1 KiB under a fresh key with 8 bytes of associated data.
  void seal() {
    // Only the key changes, through its first byte, while the nonce stays zero, so each seal pays
    // for a new key setup.
    ++key[0];
    const std::array<std::uint8_t, 12> nonce{};
    const std::array<std::uint8_t, 8> ad{};
    int len = 0;
    EVP_EncryptInit_ex(cipher, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data());
    // With a null output, OpenSSL takes the input as associated data, which must go in before the
    // message.
    EVP_EncryptUpdate(cipher, nullptr, &len, ad.data(), ad.size());
    EVP_EncryptUpdate(cipher, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(cipher, out.data() + len, &len);
    // The tag exists only after the final step. It goes right behind the 1,024 bytes of
    // ciphertext, where the decrypt benchmark looks for it.
    EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + 1024);
    benchmark::DoNotOptimize(out);
  }
  // The 20 SHA-256 compressions of one tag-set step.
  void step_hashing() {
    std::array<std::uint8_t, 32> digest;
    EVP_Digest(hashed.data(), hashed.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
};

// Must follow the measuring run, which provides "speed_vs_raw". A minimum of 0 is met by any
// result and marks a figure that is only reported.
void goal(benchmark::State& state, double minimum, const char* label) {
  state.counters["ratio"] = state.counters["speed_vs_raw"];
  state.counters["goal_min"] = minimum;
  state.SetLabel(label);
}

// Opening a NewSession (two DH) against two bare X25519 agreements (range 1), or two that
// import the secret from bytes first (range 0).
void BM_NewSessionOpen(benchmark::State& state) {
  const bool prepared_keys = state.range(0) == 1;
  Pair p;
  const auto lease_set = std::vector<std::uint8_t>(400, 1);
  // A single message is built up front and the same body is opened on every call, so the message's
  // construction is not measured.
  auto ns = p.alice.context->create_new_session(p.alice.id, p.bob.id, p.bob.context->public_key(), lease_set,
                                                 text("payload"), BenchRuntime::time_since_epoch(),
                                                 &BenchRuntime::fill_random);
  const auto body = testing::with_length(ns->message);
  Raw raw;
  korvalen_bench::run_against_raw(
      state, [&] { benchmark::DoNotOptimize(p.bob.context->decrypt_new_session(body)); },
      [&] {
        // The flag is inverted: argument 1 means ready keys and calls `dh(false)`, while argument
        // 0 imports the secret each time.
        raw.dh(!prepared_keys);
        raw.dh(!prepared_keys);
      },
      8);
  goal(state, prepared_keys ? 0.4 : 0.0, prepared_keys ? "NS open vs 2 X25519" : "NS open vs 2 X25519 from key bytes");
}
BENCHMARK(BM_NewSessionOpen)->Arg(1)->Arg(0);

// Building a NewSession (two DH, Elligator2 key draws) against four bare X25519 agreements.
void BM_NewSessionCreate(benchmark::State& state) {
  const bool prepared_keys = state.range(0) == 1;
  Pair p;
  const auto lease_set = std::vector<std::uint8_t>(400, 1);
  const auto payload = text("payload");
  Raw raw;
  korvalen_bench::run_against_raw(
      state,
      [&] {
        benchmark::DoNotOptimize(p.alice.context->create_new_session(p.alice.id, p.bob.id,
                                                                      p.bob.context->public_key(), lease_set, payload,
                                                                      BenchRuntime::time_since_epoch(),
                                                                      &BenchRuntime::fill_random));
      },
      [&] {
        for (int i = 0; i < 4; ++i) raw.dh(!prepared_keys);
      },
      8);
  goal(state, prepared_keys ? 0.4 : 0.0,
       prepared_keys ? "NS create vs 4 X25519" : "NS create vs 4 X25519 from key bytes");
}
BENCHMARK(BM_NewSessionCreate)->Arg(1)->Arg(0);

// One ExistingSession of a 1 KiB clove against a bare 1 KiB seal under a fresh key plus the
// hashing of one tag-set step (state.range(0) = 1) or the seal alone (0).
void BM_ExistingSessionEncrypt(benchmark::State& state) {
  std::optional<Pair> p(std::in_place);
  const std::vector<std::uint8_t> payload(1024, 0x33);
  const bool with_step = state.range(0) == 1;
  Raw raw;
  korvalen_bench::run_against_raw_prepared(
      state,
      [&] {
        // Checked before each message, so a worn pair is replaced outside the measured closure.
        // Only alice's sending side advances here, as bob never receives these messages.
        if (p->sender().send_tag_set().next_index() > 60000) p.emplace();
      },
      [&] {
        auto message = p->sender().encrypt(p->alice.data_builder(p->bob.id, payload));
        benchmark::DoNotOptimize(message);
      },
      [] {},
      [&] {
        raw.seal();
        if (with_step) raw.step_hashing();
      });
  goal(state, with_step ? 0.6 : 0.0, with_step ? "ES encrypt vs seal + tag-set step" : "ES encrypt vs seal alone");
}
BENCHMARK(BM_ExistingSessionEncrypt)->Arg(1)->Arg(0);

// The preparing closures make one message, and one raw seal, for each opening. That keeps the
// receiver's tag set in step with the sender's and leaves encryption out of the measured closures.
void BM_ExistingSessionDecrypt(benchmark::State& state) {
  std::optional<Pair> p(std::in_place);
  const std::vector<std::uint8_t> payload(1024, 0x33);
  const bool with_step = state.range(0) == 1;
  std::vector<std::uint8_t> body;
  std::uint64_t tag = 0;
  Raw raw;
  std::vector<std::uint8_t> sealed(1024 + 16);
  korvalen_bench::run_against_raw_prepared(
      state,
      [&] {
        // The swap has to happen before encrypting; a message from the old pair could not be
        // opened by the new receiver.
        if (p->sender().send_tag_set().next_index() > 60000) p.emplace();
        auto message = p->sender().encrypt(p->alice.data_builder(p->bob.id, payload));
        body = testing::with_length(message->message);
        tag = *i2np::garlic::GarlicMessage::garlic_tag(body);
      },
      [&] {
        auto opened = p->receiver().decrypt(tag, body);
        benchmark::DoNotOptimize(opened);
      },
      [&] {
        raw.seal();
        // The baseline writes its plaintext to `raw.out`, so the sealed bytes are copied away
        // first; otherwise opening would overwrite its own input.
        sealed = raw.out;
      },
      [&] {
        const std::array<std::uint8_t, 12> nonce{};
        const std::array<std::uint8_t, 8> ad{};
        int len = 0;
        // `raw.key` is still as the latest seal left it, and the nonce and associated data are the
        // same zero bytes, so the tag matches.
        EVP_DecryptInit_ex(raw.cipher, EVP_chacha20_poly1305(), nullptr, raw.key.data(), nonce.data());
        EVP_DecryptUpdate(raw.cipher, nullptr, &len, ad.data(), ad.size());
        EVP_DecryptUpdate(raw.cipher, raw.out.data(), &len, sealed.data(), 1024);
        // The expected tag has to be set before the final step, which is where it is compared.
        EVP_CIPHER_CTX_ctrl(raw.cipher, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + 1024);
        benchmark::DoNotOptimize(EVP_DecryptFinal_ex(raw.cipher, raw.out.data() + len, &len));
        if (with_step) raw.step_hashing();
      });
  goal(state, with_step ? 0.6 : 0.0, with_step ? "ES decrypt vs open + tag-set step" : "ES decrypt vs open alone");
}
BENCHMARK(BM_ExistingSessionDecrypt)->Arg(1)->Arg(0);

// Registering a fresh receive tag set's 4,096 tags (as at each reply and each DH ratchet)
// against 4,096 tag-set steps' hashing.
void BM_RegisterReceiveTags(benchmark::State& state) {
  const std::array<std::uint8_t, 32> root{1}, key{2};
  GarlicTagMap map;
  const auto remote = testing::destination_id(9);
  Raw raw;
  korvalen_bench::run_against_raw(
      state,
      [&] {
        // Built from the same root and key on each call, so every call derives the same tags.
        TagSet tag_set(root, key);
        TagEntries entries;
        {
          // A single lock covers all inserts and removals. `tag_set` and `entries` sit outside
          // this scope, so they are destroyed after it is released.
          auto locked = map.lock();
          for (int i = 0; i < kReceiveWindow; ++i) {
            auto entry = tag_set.next_entry();
            locked.insert(entry->tag, remote);
            // The tag is copied first, because the next line moves the entry it belongs to.
            const auto t = entry->tag;
            entries.insert_or_assign(t, std::move(*entry));
          }
          // Empties the map again so the next call does not meet its own tags. The removals are
          // part of the measured time.
          for (const auto& [t, e] : entries) locked.remove(t, remote);
        }
        benchmark::DoNotOptimize(entries);
      },
      [&] {
        for (int i = 0; i < kReceiveWindow; ++i) raw.step_hashing();
      },
      1);
  // The batch is a single registration, so this is milliseconds per full window: 2,500,000 ns
  // becomes 2.5.
  state.counters["ms_per_batch"] = state.counters["ours_ns"] / 1e6;
  goal(state, 0.0, "4096-tag registration vs 4096 tag-set steps");
}
BENCHMARK(BM_RegisterReceiveTags)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
