// The session manager against what it stands on, in the same run: a stranger's NewSession
// through `decrypt` (opening, lease-set signature check, pending session) against two X25519
// agreements and one Ed25519 verification, and 1 KiB through `encrypt` and `decrypt` of an
// established session against the bare session's own encrypt and decrypt.

#include <malloc.h>
#include <openssl/evp.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "bench/crypto/against_raw.hpp"
#include "korvalen-core/destination/session/tests/manager_fixture.hpp"

namespace {

using namespace korvalen_core;
using namespace korvalen_core::destination::session;
using korvalen_runtime::sim::Simulation;
using korvalen_runtime::sim::SimRuntime;
using testing::Peer;

// Keeps the peer and verifying keys and the signature ready made, so that `dh` and `verify` repeat
// only the work of one operation each. It owns the two keys through raw pointers and frees them in
// the destructor, so an instance must not be copied.
struct RawAgreements {
  EVP_PKEY* peer = nullptr;
  EVP_PKEY* verifying = nullptr;
  std::vector<std::uint8_t> signed_data = std::vector<std::uint8_t>(500, 0x21);
  std::array<std::uint8_t, 64> signature{};

  // Both key pairs come from one fixed secret. Each private key lives just long enough to export
  // its public half, or to sign, and the public half is imported again as a key of its own.
  RawAgreements() {
    std::array<std::uint8_t, 32> secret{9};
    EVP_PKEY* other = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size());
    std::array<std::uint8_t, 32> pub{};
    std::size_t len = pub.size();
    EVP_PKEY_get_raw_public_key(other, pub.data(), &len);
    peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
    EVP_PKEY_free(other);
    EVP_PKEY* signing = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::size_t sig_len = signature.size();
    // Ed25519 does its own hashing, so OpenSSL takes no digest here, and the message must be
    // passed in one call.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, signing);
    EVP_DigestSign(md, signature.data(), &sig_len, signed_data.data(), signed_data.size());
    EVP_MD_CTX_free(md);
    // `len` is both input and output of the export call, so it is set to the buffer's size again
    // first.
    len = pub.size();
    EVP_PKEY_get_raw_public_key(signing, pub.data(), &len);
    verifying = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
    EVP_PKEY_free(signing);
  }
  ~RawAgreements() {
    EVP_PKEY_free(peer);
    EVP_PKEY_free(verifying);
  }
  // An agreement from stored secret bytes, as every agreement of the crypto layer does.
  void dh() {
    std::array<std::uint8_t, 32> secret{7};
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer);
    std::array<std::uint8_t, 32> shared;
    std::size_t len = shared.size();
    EVP_PKEY_derive(ctx, shared.data(), &len);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    benchmark::DoNotOptimize(shared);
  }
  void verify() {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, verifying);
    benchmark::DoNotOptimize(
        EVP_DigestVerify(md, signature.data(), signature.size(), signed_data.data(), signed_data.size()));
    EVP_MD_CTX_free(md);
  }
};

// Call it after the measuring run: it copies "speed_vs_raw", which the run leaves in the counters,
// and a missing entry would read as 0. A higher figure is better, hence a minimum.
void goal(benchmark::State& state, double minimum, const char* label) {
  state.counters["ratio"] = state.counters["speed_vs_raw"];
  state.counters["goal_min"] = minimum;
  state.SetLabel(label);
}

// The first closure makes a new stranger and its message for each decrypt, so building the
// NewSession stays out of the closure being compared. No stranger is ever answered, so the
// receiver's pending sessions pile up.
void BM_ManagerStrangerNewSession(benchmark::State& state) {
  Simulation sim(3);
  std::optional<Peer> receiver(std::in_place, sim);
  std::vector<std::uint8_t> body;
  RawAgreements raw;
  korvalen_bench::run_against_raw_prepared(
      state,
      [&] {
        // Replaces the receiver one short of the cap, so the decrypt that follows still has room
        // for its pending session. This must come before the message is built, because a new
        // receiver brings its own id and keys.
        if (receiver->manager->inbound_pending_count() >= kMaxInboundPending - 1) receiver.emplace(sim);
        testing::Identity stranger;
        RatchetKeyContext context(crypto::StaticPrivateKey(stranger.encryption.bytes()));
        auto ns = context.create_new_session(stranger.id(), receiver->id(),
                                             receiver->identity.encryption.public_key(), stranger.lease_set(),
                                             testing::bytes_of("hello"), SimRuntime::time_since_epoch(),
                                             &SimRuntime::fill_random);
        body = testing::with_length(ns->message);
      },
      [&] {
        auto cloves = receiver->manager->decrypt(body);
        benchmark::DoNotOptimize(cloves);
      },
      [] {},
      [&] {
        raw.dh();
        raw.dh();
        raw.verify();
      });
  goal(state, 0.4, "stranger NS decrypt vs 2 X25519 + Ed25519 verify");
}
BENCHMARK(BM_ManagerStrangerNewSession);

// An established pair of managers and, for the baseline, an established pair of bare sessions.
struct Established {
  // `sim` has to be declared before the peers, since members are initialised in order and both
  // peers are built on it.
  Simulation sim{4};
  Peer a{sim}, b{sim};
  testing::TestDestination<SimRuntime> alice{1}, bob{2};
  // Three messages in turn, first on the managers and then on the bare sessions, leave each pair
  // established. Their order matters, as each side can only answer what it has already opened.
  // Only `a` is told about `b`; `b` can address `a` once it has decrypted the first message.
  Established() {
    a.knows(b);
    (void)b.manager->decrypt(*a.manager->encrypt(b.id(), testing::bytes_of("ns")));
    (void)a.manager->decrypt(*b.manager->encrypt(a.id(), testing::bytes_of("nsr")));
    (void)b.manager->decrypt(*a.manager->encrypt(b.id(), testing::bytes_of("es")));
    const auto t = testing::bytes_of("x");
    (void)bob.receive(*alice.send(bob, t));
    (void)alice.receive(*bob.send(alice, t));
    (void)bob.receive(*alice.send(bob, t));
  }
  // Before the NextKey point: nobody here answers a ratchet, so messages past it would stop opening.
  bool worn() const {
    // Either pair passing index 15,000 is enough, and callers then replace both together, so the
    // two stay of similar age.
    return a.manager->active_session(b.id())->session.send_tag_set().next_index() > 15000 ||
           alice.active.at(bob.id).send_tag_set().next_index() > 15000;
  }
};

// Only the sending side moves on here, since nothing is decrypted. Both closures reach the
// sessions through `e` on every call; a reference kept across calls would dangle after `emplace`.
void BM_ManagerEncrypt1KiB(benchmark::State& state) {
  std::optional<Established> e(std::in_place);
  const std::vector<std::uint8_t> payload(1024, 0x33);
  korvalen_bench::run_against_raw_prepared(
      state,
      [&] {
        if (e->worn()) e.emplace();
      },
      [&] { benchmark::DoNotOptimize(e->a.manager->encrypt(e->b.id(), payload)); },
      [] {},
      [&] {
        auto message = e->alice.active.at(e->bob.id).encrypt(e->alice.data_builder(e->bob.id, payload));
        benchmark::DoNotOptimize(message);
      });
  goal(state, 0.8, "manager encrypt vs session encrypt");
}
BENCHMARK(BM_ManagerEncrypt1KiB);

// Each decrypt gets a message of its own, encrypted just before, so sender and receiver advance
// together on both pairs.
void BM_ManagerDecrypt1KiB(benchmark::State& state) {
  std::optional<Established> e(std::in_place);
  const std::vector<std::uint8_t> payload(1024, 0x33);
  std::vector<std::uint8_t> ours, bare;
  std::uint64_t bare_tag = 0;
  korvalen_bench::run_against_raw_prepared(
      state,
      [&] {
        // The age check comes before encrypting, because a message from the old pair would not
        // open on a new one.
        if (e->worn()) e.emplace();
        ours = *e->a.manager->encrypt(e->b.id(), payload);
      },
      [&] { benchmark::DoNotOptimize(e->b.manager->decrypt(ours)); },
      [&] {
        auto message = e->alice.active.at(e->bob.id).encrypt(e->alice.data_builder(e->bob.id, payload));
        bare = testing::with_length(message->message);
        // The bare session wants the tag as a separate argument, while the manager is given the
        // message alone. Reading it here keeps that step out of the baseline closure.
        bare_tag = *i2np::garlic::GarlicMessage::garlic_tag(bare);
      },
      [&] {
        auto opened = e->bob.active.at(e->alice.id).decrypt(bare_tag, bare);
        benchmark::DoNotOptimize(opened);
      });
  goal(state, 0.8, "manager decrypt vs session decrypt");
}
BENCHMARK(BM_ManagerDecrypt1KiB);

// 20,000 valid NewSessions from 1,000 strangers, each answered, while an established pair keeps
// talking: the heap in use at its highest during the flood and after the pending sessions'
// purge, both as growth over the heap before it (reported).
void BM_ManagerStrangerFloodHeap(benchmark::State& state) {
  constexpr std::size_t kStrangers = 1000;
  constexpr int kRounds = 20;
  double peak_kib = 0, residual_kib = 0;
  for (auto _ : state) {
    Established e;
    // Identities and lease sets are built before the first heap reading, so they do not count as
    // growth.
    std::vector<testing::Identity> strangers(kStrangers);
    std::vector<std::vector<std::uint8_t>> lease_sets;
    for (const auto& stranger : strangers) lease_sets.push_back(stranger.lease_set());
    // Both messages are encrypted before either is opened, and both results are checked before
    // they are dereferenced. False means that some step of the exchange failed.
    const auto talk = [&] {
      auto there = e.a.manager->encrypt(e.b.id(), testing::bytes_of("ping"));
      auto back = e.b.manager->encrypt(e.a.id(), testing::bytes_of("pong"));
      return there.ok() && back.ok() && e.b.manager->decrypt(*there).ok() && e.a.manager->decrypt(*back).ok();
    };
    const auto before = mallinfo2().uordblks;
    auto peak = before;
    for (int round = 0; round < kRounds; ++round) {
      for (std::size_t i = 0; i < kStrangers; ++i) {
        // The key context is new in every round although the identity stays, so the same 1,000 ids
        // return with fresh sessions 20 times. It is gone at the end of the pass and leaves
        // nothing of the stranger's side on the heap.
        RatchetKeyContext context(crypto::StaticPrivateKey(strangers[i].encryption.bytes()));
        auto ns = context.create_new_session(strangers[i].id(), e.b.id(), e.b.identity.encryption.public_key(),
                                             lease_sets[i], testing::bytes_of("hi"), SimRuntime::time_since_epoch(),
                                             &SimRuntime::fill_random);
        benchmark::DoNotOptimize(e.b.manager->decrypt(testing::with_length(ns->message)));
        // The answer has to follow the decrypt, which is what makes the stranger's session known
        // to `e.b`.
        benchmark::DoNotOptimize(e.b.manager->encrypt(strangers[i].id(), testing::bytes_of("answer")));
        // Samples at 0, 100 and so on up to 900, ten per round and 200 in all. The peak is the
        // highest sample, not a continuous maximum.
        if (i % 100 == 0) {
          if (!talk()) state.SkipWithError("the established pair stopped talking");
          peak = std::max(peak, mallinfo2().uordblks);
        }
      }
    }
    if (e.b.manager->inbound_pending_count() > kMaxInboundPending) state.SkipWithError("pending over its cap");
    // Moves the simulated clock on by eight minutes. Talking after each one shows that the
    // established pair outlives the purge that must empty the pending sessions.
    for (int minute = 0; minute < 8; ++minute) {
      e.sim.run_for(std::chrono::seconds(60));
      if (!talk()) state.SkipWithError("the established pair stopped talking after the flood");
    }
    if (e.b.manager->pending_count() != 0) state.SkipWithError("strangers' sessions left after the purge");
    // `peak` starts at `before` and only rises, so this unsigned difference cannot wrap.
    peak_kib = static_cast<double>(peak - before) / 1024.0;
    residual_kib = static_cast<double>(mallinfo2().uordblks - before) / 1024.0;
  }
  state.counters["peak_growth_kib"] = peak_kib;
  state.counters["after_purge_kib"] = residual_kib;
  state.SetLabel("heap growth at the peak and after the purge, 20,000 NS from 1,000 strangers (reported)");
}
// One iteration, because each pass overwrites the two figures.
BENCHMARK(BM_ManagerStrangerFloodHeap)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
