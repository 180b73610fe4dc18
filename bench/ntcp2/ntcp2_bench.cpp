// One session, one direction, over loopback: MB/s for 1, 16 and 60 KiB messages against the bare
// TCP pipeline of the same run (the same bytes sealed, written to a loopback TCP connection, read
// and opened by two threads, one per side, as each router here has an executor of one worker;
// "ratio", goal >= 0.8), next to the single-core
// seal rate ("vs_seal", reported only), and the heap
// allocations per message beyond the message buffers themselves (the copy the benchmark hands
// to the session, the payload the receiving side hands to its subsystem): both sessions'
// data paths and the runtime under them, "transport_allocs_per_msg", goal 0 (below 0 when
// payloads are copied into the recycled buffers of sealed messages instead of new ones). Handshakes per second next
// to what their X25519 operations alone allow (each handshake costs each side 3 DH and 1 key
// generation; "vs_dh", reported only) and next to a loopback TCP connect and accept plus the
// handshake's own crypto done bare ("ratio", goal >= 0.8). RSS per idle session with 1,000 open.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <string>

#include "bench/transport/loopback_pipeline.hpp"
#include "korvalen-core/crypto/aes/cbc.hpp"
#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/crypto/hmac.hpp"
#include "korvalen-core/crypto/signing_public_key.hpp"
#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/transport/ntcp2/tests/exchange.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"
#include "korvalen-runtime/runtime/executor.hpp"

namespace korvalen_bench {
// Heap allocations of the whole process so far (bench/crypto/alloc_counter.cpp).
std::size_t heap_allocations() noexcept;
}  // namespace korvalen_bench

using namespace korvalen_core;
using namespace korvalen_core::transport::ntcp2;
using namespace korvalen_core::transport::ntcp2::testing;
using R = korvalen_runtime::runtime::AsyncRuntime;

namespace {

// Registered first, so that it runs first: the runtime keeps the heap memory that a benchmark
// before it freed, and sessions made in it would not show in the process's RSS.
void BM_IdleSessionMemory(benchmark::State& state);
BENCHMARK(BM_IdleSessionMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

double seal_bytes_per_second(std::size_t size) {
  std::array<std::uint8_t, 32> key{};
  crypto::chachapoly::ChaChaPoly cipher(key);
  std::vector<std::uint8_t> buffer(size);
  const auto start = std::chrono::steady_clock::now();
  std::size_t total = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(200)) {
    for (int i = 0; i < 16; ++i) {
      auto tag = cipher.encrypt_with_ad_detached({}, buffer);
      benchmark::DoNotOptimize(tag);
      total += size;
    }
  }
  return total / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double dh_ops_per_second() {
  auto a = crypto::StaticPrivateKey::random();
  const auto peer = crypto::StaticPrivateKey::random().public_key();
  const auto start = std::chrono::steady_clock::now();
  std::size_t ops = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(200)) {
    auto s = a.diffie_hellman(peer);
    benchmark::DoNotOptimize(s);
    ++ops;
  }
  return ops / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One handshake's own work done bare, both sides on this thread: a loopback TCP connect and
// accept, then the crypto of the three messages without any of the session around it: two key
// generations and six X25519 agreements, the verification of the router info's signature (with
// its key made from the bytes, as the responder reads it), the Noise hashes (nine SHA-256 each
// side), the HMAC-SHA256 steps of the key derivations (three HKDF of three MACs and the nine of
// the data-phase split, each side), the four ChaCha20-Poly1305 seals and their opens, and the two
// AES-CBC blocks each way.
class BareHandshake {
 public:
  explicit BareHandshake(const TestRouter& router)
      : router_(router),
        peer_static_(crypto::StaticPrivateKey::random()),
        own_static_(crypto::StaticPrivateKey::random()),
        part2_(router.bytes.size() + 3) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t address_len = sizeof address_;
    ok_ = listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&address_), sizeof address_) == 0 &&
          ::listen(listener_, 16) == 0 &&
          ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address_), &address_len) == 0;
  }
  ~BareHandshake() {
    if (listener_ >= 0) ::close(listener_);
  }
  BareHandshake(const BareHandshake&) = delete;
  BareHandshake& operator=(const BareHandshake&) = delete;

  // False once any step failed.
  bool ok() const noexcept { return ok_; }

  // With `messages`, the three handshake messages of the real handshake's sizes also cross the
  // connection, each written whole and read whole by the other side.
  void run_one(bool messages = false) {
    if (!ok_) return;
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ok_ &= client >= 0 && ::connect(client, reinterpret_cast<sockaddr*>(&address_), sizeof address_) == 0;
    const int server = ok_ ? ::accept(listener_, nullptr, nullptr) : -1;
    ok_ &= server >= 0;
    if (messages && ok_) {
      const int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // SessionRequest and SessionCreated with their 32 bytes of padding, then SessionConfirmed.
      ok_ &= cross(client, server, 64 + 32) && cross(server, client, 64 + 32) &&
             cross(client, server, 48 + router_.bytes.size() + 20);
    }
    if (server >= 0) ::close(server);
    if (client >= 0) ::close(client);
    const auto signed_len = router_.bytes.size() - 64;
    const auto message = std::span(router_.bytes).first(signed_len);
    const auto signature = std::span(router_.bytes).last(64);
    const auto signing_bytes = std::span(router_.bytes).subspan(352, 32);
    const auto x = crypto::EphemeralPrivateKey::random();
    const auto y = crypto::EphemeralPrivateKey::random();
    const auto x_public = x.public_key(), y_public = y.public_key();
    const auto s_public = own_static_.public_key(), peer_public = peer_static_.public_key();
    // es, ee and se, on each side.
    ok_ &= x.diffie_hellman(peer_public).ok() && peer_static_.diffie_hellman(x_public).ok();
    ok_ &= x.diffie_hellman(y_public).ok() && y.diffie_hellman(x_public).ok();
    ok_ &= own_static_.diffie_hellman(y_public).ok() && y.diffie_hellman(s_public).ok();
    auto key = crypto::SigningPublicKey::from_bytes_checked_by_verify(signing_bytes);
    ok_ &= key && key->verify(message, signature).ok();
    for (int i = 0; i < 18; ++i) h_ = crypto::sha256({std::span<const std::uint8_t>(h_), std::span<const std::uint8_t>(small_)});
    for (int i = 0; i < 36; ++i) crypto::hmac_sha256(ck_, h_, ck_);
    for (int side = 0; side < 2; ++side) {
      for (std::span<std::uint8_t> data : {std::span<std::uint8_t>(small_).first(16), std::span<std::uint8_t>(small_).first(16),
                                           std::span<std::uint8_t>(small_), std::span<std::uint8_t>(part2_)}) {
        auto tag = crypto::chachapoly::ChaChaPoly(ck_).encrypt_with_ad_detached(h_, data);
        ok_ &= tag.ok();
        benchmark::DoNotOptimize(tag);
      }
      auto aes = crypto::aes::cbc::Aes::new_encryptor(ck_, iv_);
      aes.encrypt_in_place(std::span<std::uint8_t>(small_));
      auto back = crypto::aes::cbc::Aes::new_decryptor(ck_, iv_);
      back.decrypt_in_place(std::span<std::uint8_t>(small_));
    }
    benchmark::DoNotOptimize(h_);
    benchmark::DoNotOptimize(ck_);
  }

 private:
  // `len` bytes written on `from` and read whole on `to`.
  bool cross(int from, int to, std::size_t len) {
    if (wire_.size() < len) wire_.resize(len);
    if (::send(from, wire_.data(), len, MSG_NOSIGNAL) != static_cast<ssize_t>(len)) return false;
    for (std::size_t got = 0; got < len;) {
      const ssize_t n = ::recv(to, wire_.data() + got, len - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  const TestRouter& router_;
  std::vector<std::uint8_t> wire_;
  const crypto::StaticPrivateKey peer_static_;
  const crypto::StaticPrivateKey own_static_;
  std::vector<std::uint8_t> part2_;
  std::array<std::uint8_t, 32> h_{}, ck_{}, small_{};
  std::array<std::uint8_t, 16> iv_{};
  int listener_ = -1;
  sockaddr_in address_{};
  bool ok_ = false;
};

// Grows the process's descriptor table to hold descriptor `highest` (within the soft limit). The
// table only grows, doubling, and each growth in a process with several threads waits for an RCU
// grace period with the thread asleep (tens of milliseconds). A router pays that a few times in
// its life, as its first sessions open; a run that keeps hundreds of sessions open would pay it
// inside the measured loop, so the runs grow the table first.
void reserve_descriptors(int highest) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    highest = std::min<int>(highest, static_cast<int>(limit.rlim_cur) - 1);
  }
  const int any = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (any < 0) return;
  const int high = ::fcntl(any, F_DUPFD_CLOEXEC, highest);
  if (high >= 0) ::close(high);
  ::close(any);
}

// CPU time of the whole process so far (every thread: both executor workers here).
std::chrono::nanoseconds process_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Bytes of messages in flight in the throughput runs: the session's channel and the socket
// buffers hold them at 1 KiB; at 60 KiB it stays well under the heap's trim threshold, so that
// the run does not hand memory back to the system and fault it in again.
constexpr std::size_t kWindowBytes = 4 * 1024 * 1024;

void BM_Throughput(benchmark::State& state) {
  const std::size_t message_len = static_cast<std::size_t>(state.range(0));
  const std::size_t payload = message_len - i2np::kShortHeaderLen;
  // Each router on an executor of its own with one worker, as two routers are two processes and
  // the bare pipeline has a thread for each side: one seals and writes, one reads and opens. The
  // driver, in the place of the sending router's subsystem, runs on the sender's.
  korvalen_runtime::runtime::Executor sender(1), receiver(1);
  struct Outcome {
    double bytes_per_second;
    double transport_allocs_per_message;
    double cpu_ns_per_message;
  };
  auto receiving = receiver.block_on(start_endpoint<R>({}));
  if (!receiving) {
    state.SkipWithError("no receiving endpoint");
    return;
  }
  // The receiving router's subsystem takes its messages on that router's executor and tells the
  // driver how many arrived, batch by batch.
  auto [arrived_tx, arrived_rx] = korvalen_base::task::channel<std::size_t>(4096);
  korvalen_base::task::spawn_on(
      receiver.scheduler(),
      [](subsystem::EventReceiver* rx, korvalen_base::task::Sender<std::size_t> arrived) -> Async<void> {
        for (;;) {
          auto event = co_await rx->recv();
          if (!event) co_return;
          if (auto* batch = std::get_if<subsystem::InnerSubsystemEvent::I2np>(&event->value)) {
            if (co_await arrived.send(batch->messages.size())) co_return;
          }
        }
      }(&receiving->tunnel_rx, std::move(arrived_tx)));
  auto outcome = sender.block_on([](benchmark::State* st, std::size_t payload_len, EndpointHandle* receiving,
                                    korvalen_base::task::Receiver<std::size_t>* arrived) -> Async<Outcome> {
    auto a = co_await start_endpoint<R>({});
    EndpointHandle& b = *receiving;
    (void)a.dial.try_send(b.router.info);
    auto tx = co_await wait_established(a.tunnel_rx);
    const auto message = test_message<R>(0, payload_len);
    std::size_t sent = 0, received = 0, copies = 0;
    // The driver keeps a window of messages in flight and posts until the session's channel is
    // full, the back-pressure a subsystem meets, whichever comes first, so that neither side
    // waits on the driver: the bare pipeline's writer waits only on the kernel's socket buffers.
    // Every try_send gets its own copy of the message, as a subsystem builds each message anew.
    const std::size_t window = std::max<std::size_t>(2, kWindowBytes / (payload_len + 11));
    auto top_up = [&] {
      while (sent - received < window) {
        ++copies;
        if (tx->try_send(message)) break;
        ++sent;
      }
    };
    // Warm up to the steady state: buffers, batches and channels at their working sizes.
    while (received < 2'000) {
      top_up();
      auto count = co_await arrived->recv();
      if (!count) break;
      received += *count;
    }
    const std::size_t received_before = received;
    copies = 0;
    const std::size_t allocations_before = korvalen_bench::heap_allocations();
    const auto cpu_before = process_cpu_time();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : *st) {
      // Count what the other side hands to its subsystem.
      top_up();
      auto count = co_await arrived->recv();
      if (!count) break;
      received += *count;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto cpu = process_cpu_time() - cpu_before;
    const std::size_t allocations = korvalen_bench::heap_allocations() - allocations_before;
    const std::size_t delivered = received - received_before;
    (void)a.stop.send(Unit{});
    (void)b.stop.send(Unit{});
    // One allocation per copy handed in and one per payload handed out are the messages'; a
    // payload in a recycled buffer allocates nothing.
    const double beyond = static_cast<double>(allocations) - static_cast<double>(copies + delivered);
    co_return Outcome{static_cast<double>(delivered) * static_cast<double>(payload_len + 11) / seconds,
                      beyond / static_cast<double>(delivered == 0 ? 1 : delivered),
                      static_cast<double>(cpu.count()) / static_cast<double>(delivered == 0 ? 1 : delivered)};
  }(&state, payload, &*receiving, &arrived_rx));
  sender.shutdown();
  receiver.shutdown();
  const double seal = seal_bytes_per_second(message_len);
  const double bare = korvalen_bench::bare_tcp_pipeline(message_len).bytes_per_second;
  if (bare == 0) {
    state.SkipWithError("no loopback TCP connection");
    return;
  }
  state.counters["MB_per_s"] = outcome->bytes_per_second / 1e6;
  state.counters["seal_MB_per_s"] = seal / 1e6;
  state.counters["bare_MB_per_s"] = bare / 1e6;
  state.counters["vs_seal"] = outcome->bytes_per_second / seal;
  state.counters["ratio"] = outcome->bytes_per_second / bare;
  state.counters["goal_min"] = 0.8;
  state.SetLabel("loopback session vs bare TCP pipeline");
  state.counters["transport_allocs_per_msg"] = outcome->transport_allocs_per_message;
  // Reported only: CPU time of both routers (every thread of the process) per message delivered.
  state.counters["cpu_ns_per_msg"] = outcome->cpu_ns_per_message;
}
BENCHMARK(BM_Throughput)->Arg(1024)->Arg(16 * 1024)->Arg(60 * 1024)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Sealing one message into its frame (block header, message, tag, obfuscated length) against
// sealing the same bytes alone in place, in alternating batches: what framing adds to the cipher
// ("ratio", reported only).
void BM_FrameSeal(benchmark::State& state) {
  const std::size_t message_len = static_cast<std::size_t>(state.range(0));
  std::array<std::uint8_t, 32> key{};
  crypto::chachapoly::ChaChaPoly frame_cipher(key), bare_cipher(key);
  SipContext sip(SipHalf{}, SipHalf{});
  const std::vector<std::uint8_t> message(message_len, 0x5a);
  std::vector<std::uint8_t> frame(i2np_frame_len(message_len)), bare(1 + message_len);
  using Clock = std::chrono::steady_clock;
  Clock::duration framed{}, alone{};
  constexpr int kBatch = 64;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      auto sealed = seal_i2np_frame_into(frame_cipher, sip, message, frame);
      benchmark::DoNotOptimize(sealed);
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      auto tag = bare_cipher.encrypt_with_ad_detached({}, bare);
      benchmark::DoNotOptimize(tag);
    }
    alone += Clock::now() - t1;
    framed += t1 - t0;
  }
  state.counters["framed_ns"] = std::chrono::duration<double, std::nano>(framed).count() / (kBatch * state.iterations());
  state.counters["alone_ns"] = std::chrono::duration<double, std::nano>(alone).count() / (kBatch * state.iterations());
  state.counters["ratio"] = std::chrono::duration<double>(alone).count() / std::chrono::duration<double>(framed).count();
  state.SetLabel("frame seal vs cipher seal of the same bytes");
}
BENCHMARK(BM_FrameSeal)->Arg(1024)->Arg(4096)->Arg(16 * 1024)->Unit(benchmark::kMicrosecond);

// The handshakes and their bare baseline take turns on the one worker thread, a slice of each
// at a time, so that both see the same load on a shared machine.
void BM_Handshakes(benchmark::State& state) {
  struct Rates {
    double handshakes_per_second;
    double bare_per_second;
    double bare_with_messages_per_second;
    double allocations_per_handshake;
  };
  korvalen_runtime::runtime::Executor executor(1);
  const TestRouter bare_router = make_router();
  auto rates = executor.block_on([](benchmark::State* st, const TestRouter* router) -> Async<Rates> {
    using Clock = std::chrono::steady_clock;
    constexpr int kSlice = 20;
    auto a = co_await start_endpoint<R>({});
    auto b = co_await start_endpoint<R>({});
    // Both sides of every handshake stay open: two descriptors each (the endpoints have raised
    // the soft limit by now).
    reserve_descriptors(static_cast<int>(2 * st->max_iterations + 256));
    BareHandshake bare(*router);
    for (int i = 0; i < kSlice; ++i) bare.run_one();
    for (int i = 0; i < kSlice; ++i) bare.run_one(true);
    Clock::duration ours{}, theirs{}, theirs_with_messages{};
    std::size_t done = 0, bare_done = 0, allocations = 0;
    auto turn_start = Clock::now();
    auto allocations_start = korvalen_bench::heap_allocations();
    for (auto _ : *st) {
      (void)a.dial.try_send(b.router.info);
      (void)co_await wait_established(a.tunnel_rx);
      if (++done % kSlice != 0) continue;
      allocations += korvalen_bench::heap_allocations() - allocations_start;
      const auto bare_start = Clock::now();
      ours += bare_start - turn_start;
      for (int i = 0; i < kSlice; ++i) bare.run_one();
      bare_done += kSlice;
      const auto messages_start = Clock::now();
      theirs += messages_start - bare_start;
      for (int i = 0; i < kSlice; ++i) bare.run_one(true);
      turn_start = Clock::now();
      theirs_with_messages += turn_start - messages_start;
      allocations_start = korvalen_bench::heap_allocations();
    }
    ours += Clock::now() - turn_start;
    allocations += korvalen_bench::heap_allocations() - allocations_start;
    (void)a.stop.send(Unit{});
    (void)b.stop.send(Unit{});
    const double bare_rate =
        bare.ok() && bare_done > 0 ? static_cast<double>(bare_done) / std::chrono::duration<double>(theirs).count() : 0;
    const double with_messages_rate =
        bare_rate > 0 ? static_cast<double>(bare_done) / std::chrono::duration<double>(theirs_with_messages).count() : 0;
    co_return Rates{static_cast<double>(done) / std::chrono::duration<double>(ours).count(), bare_rate,
                    with_messages_rate, static_cast<double>(allocations) / static_cast<double>(done == 0 ? 1 : done)};
  }(&state, &bare_router));
  executor.shutdown();
  // Per handshake, both sides together: 2 key generations (X and Y; the static keys' public keys
  // are computed once, when the keys are made) and 6 Diffie-Hellman operations, all on one worker
  // thread. A key generation is counted as one Diffie-Hellman operation, though it costs less.
  const double dh_bound = dh_ops_per_second() / 8.0;
  if (rates->bare_per_second == 0) {
    state.SkipWithError("bare handshake failed");
    return;
  }
  state.counters["handshakes_per_s"] = rates->handshakes_per_second;
  state.counters["dh_bound_per_s"] = dh_bound;
  state.counters["bare_per_s"] = rates->bare_per_second;
  state.counters["vs_dh"] = rates->handshakes_per_second / dh_bound;
  // Reported only: the same bare work with the three messages' bytes also crossing the socket.
  state.counters["bare_with_messages_per_s"] = rates->bare_with_messages_per_second;
  state.counters["vs_bare_with_messages"] = rates->handshakes_per_second / rates->bare_with_messages_per_second;
  // Reported only: heap allocations of both routers per handshake.
  state.counters["allocs_per_handshake"] = rates->allocations_per_handshake;
  state.counters["ratio"] = rates->handshakes_per_second / rates->bare_per_second;
  state.counters["goal_min"] = 0.8;
  state.SetLabel("handshakes vs TCP connect and their crypto bare");
}
BENCHMARK(BM_Handshakes)->Iterations(500)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_IdleSessionMemory(benchmark::State& state) {
  for (auto _ : state) {
    korvalen_runtime::runtime::Executor executor(2);
    auto per_session = executor.block_on([]() -> Async<double> {
      auto b = co_await start_endpoint<R>({});
      std::vector<EndpointHandle> dialers;
      const long before = rss_kib();
      constexpr std::size_t kSessions = 1000;
      // Few dialers, many sessions each: the transport keys sessions by router, so each dialer
      // holds one; use 1,000 dialers.
      for (std::size_t i = 0; i < kSessions; ++i) {
        dialers.push_back(co_await start_endpoint<R>({}));
        (void)dialers.back().dial.try_send(b.router.info);
        (void)co_await wait_established(dialers.back().tunnel_rx);
      }
      const long after = rss_kib();
      for (auto& d : dialers) (void)d.stop.send(Unit{});
      (void)b.stop.send(Unit{});
      // Both ends of each session live in this process.
      co_return static_cast<double>(after - before) / (2.0 * kSessions);
    }());
    executor.shutdown();
    state.counters["KiB_per_session_end"] = *per_session;
  }
}

}  // namespace

BENCHMARK_MAIN();
