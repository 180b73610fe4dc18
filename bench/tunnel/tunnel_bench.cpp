// The tunnel switchboard's hot paths against baselines timed in the same run:
//   - BM_HopShortRecord: our record of an 8-record ShortTunnelBuild, opened, keyed, answered and
//     the other seven masked, against one X25519 (goal: at least 0.6 of its rate);
//   - BM_GarlicHandle: a 1 KiB garlic message to the router's key opened and its three cloves
//     built, against one X25519 (goal: at least 0.6);
//   - BM_RouteLocal: TunnelData to a registered tunnel and received there, against a bare
//     channel try_send and receive (goal: at least 0.5 on one thread); BM_RouteLocalThreads
//     reports ns per message with 4 and 8 threads on one table;
//   - BM_PoolSendLoop: a pool's send loop through a two-hop outbound tunnel for 1, 4 and 16 KiB
//     messages, against the raw tunnel layer applied twice to as many 1,028-byte messages
//     (goal: at least 0.6 of its rate);
//   - BM_PoolRouteMessage: a pool context routing a garlic by tag, a message to its listener and
//     a database message to the owner (each with its registration and its receipt), against a
//     bare channel try_send and receive (goal: at most 3 times its cost); 4 threads on one
//     context reported alone.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <vector>

#include "bench/crypto/against_raw.hpp"
#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/crypto/hkdf.hpp"
#include "korvalen-core/i2np/garlic.hpp"
#include "korvalen-core/tunnel/garlic_handler.hpp"
#include "korvalen-core/crypto/aes/tunnel_layer.hpp"
#include "korvalen-core/tunnel/hop/outbound_tunnel.hpp"
#include "korvalen-core/tunnel/hop_session.hpp"
#include "korvalen-core/tunnel/pool/context.hpp"
#include "korvalen-core/tunnel/pool/send_loop.hpp"
#include "korvalen-core/tunnel/noise_context.hpp"
#include "korvalen-core/tunnel/routing_table.hpp"
#include "korvalen-core/tunnel/testing/garlic_writer.hpp"

namespace {

using namespace korvalen_core;
using namespace std::chrono_literals;

// Gives a 32-byte array of one repeated byte, so that keys, hashes and router ids are the same in
// each run; two different bytes give two different values.
std::array<std::uint8_t, 32> filled(std::uint8_t b) {
  std::array<std::uint8_t, 32> a;
  a.fill(b);
  return a;
}

// Steps an atomic counter by an odd constant modulo 2^64, so no value comes back before 2^64
// calls. Relaxed order is enough for the threaded benchmarks: fetch_add alone keeps two threads
// from getting the same value, and no other data is published through the counter.
std::uint64_t counter_random() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(0x9e3779b97f4a7c15, std::memory_order_relaxed);
}

// One context for the whole program, built on the first call. Sealing and opening must both go
// through it, because a record sealed for another key or state would not open here.
const tunnel::NoiseContext& hop() {
  static const auto context = tunnel::NoiseContext::create(crypto::StaticPrivateKey(filled(0x33)), filled(0x44));
  return context;
}

// What a creator sends for the hop: the ephemeral key and the sealed 154-byte record.
struct SealedRecord {
  std::array<std::uint8_t, 32> ephemeral{};
  std::vector<std::uint8_t> sealed;
};

// Plays the creator's side of the handshake. The ephemeral key is fixed, so the benchmark can seal
// once and open the same record in each pass.
SealedRecord seal_short_record() {
  crypto::EphemeralPrivateKey ephemeral(filled(0x55));
  SealedRecord r;
  const auto epub = ephemeral.public_key();
  std::copy(epub.bytes().begin(), epub.bytes().end(), r.ephemeral.begin());
  // The order of the hashing is part of the protocol: outbound state with the hop's public key
  // first, then the ephemeral key. The result is the associated data of the encryption below, so a
  // changed order or a missing input makes the hop reject the record.
  auto h = crypto::sha256({hop().outbound_state(), hop().public_key().bytes()});
  h = crypto::sha256({h, epub.bytes()});
  auto dh = ephemeral.diffie_hellman(hop().public_key()).value();
  crypto::SecretBytes<32> ck, k;
  // Derives the next chaining key and the record key from the shared secret. The cipher takes the
  // second output, k; ck is not used further, since the creator's later steps are not played here.
  crypto::hkdf::derive_pair(hop().chaining_key(), dh.span(), {}, ck.span(), k.span());
  r.sealed.assign(154, 0);
  r.sealed[40] = 0x00;  // participant
  crypto::chachapoly::ChaChaPoly cipher(k.span());
  (void)cipher.encrypt_with_ad(h, r.sealed);
  return r;
}

// The baseline of the handshake benchmarks. Both keys are statics, so after the first call a pass
// costs one key agreement and not the building of keys. A failure clears ok for good, and the
// caller reports it after its loop.
void x25519_once(bool& ok) {
  static const auto secret = crypto::StaticPrivateKey(filled(0x21));
  static const auto peer = crypto::EphemeralPrivateKey(filled(0x22)).public_key();
  auto shared = secret.diffie_hellman(peer);
  ok &= shared.ok();
  benchmark::DoNotOptimize(shared);
}

void BM_HopShortRecord(benchmark::State& state) {
  const auto record = seal_short_record();
  // One leading byte, then eight slots of kShortSlotLen bytes with filler in them.
  const std::vector<std::uint8_t> message(1 + 8 * tunnel::kShortSlotLen, 0x5c);
  std::vector<std::uint8_t> payload;
  bool ok = true;
  korvalen_bench::run_against_raw(
      state,
      [&] {
        // The payload is passed on for masking below, so it is restored from the template to give
        // each pass the same input. The copy is part of the measured body.
        payload = message;
        // A session serves one record and is used up by finalize, which takes it by move, so each
        // pass creates its own. The steps run in protocol order: open the record, derive the keys,
        // mask the message, then finalize.
        auto session = hop().create_short_inbound_session(record.ephemeral);
        ok &= session.ok();
        auto cleartext = session.value().decrypt_record(record.sealed);
        ok &= cleartext.ok();
        ok &= session.value().derive_keys(i2np::HopRole::Participant).ok();
        ok &= session.value().encrypt_build_records(payload, 3).ok();
        auto keys = std::move(session.value()).finalize();
        ok &= keys.ok();
        benchmark::DoNotOptimize(keys);
      },
      [&] { x25519_once(ok); }, 8);
  if (!ok) state.SkipWithError("hop chain failed");
  // Here ratio is a speed relative to the baseline, so higher is better and the goal is a minimum.
  // BM_PoolRouteMessage reports a cost under the same name, with a maximum.
  state.counters["ratio"] = state.counters["speed_vs_raw"];
  state.counters["goal_min"] = 0.6;
  state.SetLabel("short record at a hop vs X25519");
}

// 1,024 different garlic messages (the replay filter refuses repeats), each about 1 KiB: a
// local DatabaseStore, a router clove and a tunnel clove.
std::vector<i2np::Message> garlic_messages(korvalen_base::task::Duration now) {
  const auto sender = tunnel::NoiseContext::create(crypto::StaticPrivateKey(filled(0x66)), filled(0x67));
  const auto gateway = filled(0x68);
  // The benchmark moves its clock on by one second a message, so the expiration lies 400 days
  // ahead: 34,560,000 passes go by before a clove expires. From a start of 1,700,000,000 this
  // gives 1,734,560,000, which still fits the 32-bit date field.
  const auto expiration = std::chrono::duration_cast<std::chrono::seconds>(now) + std::chrono::seconds(400 * 86400);
  std::vector<i2np::Message> out;
  for (std::uint32_t i = 0; i < 1024; ++i) {
    // Three cloves of 300 bytes make 900 bytes of payload, and headers and sealing bring the
    // message to about 1 KiB. One clove for each delivery kind makes the handler take all three
    // paths.
    auto plaintext = i2np::garlic::GarlicMessageBuilder()
                         .with_date_time(static_cast<std::uint32_t>(expiration.count()))
                         .with_garlic_clove(i2np::MessageType::DatabaseStore, ids::MessageId(i), expiration,
                                            i2np::garlic::DeliveryInstructions::local(), std::vector<std::uint8_t>(300, 1))
                         .with_garlic_clove(i2np::MessageType::Data, ids::MessageId(i + 1), expiration,
                                            i2np::garlic::DeliveryInstructions::router(gateway), std::vector<std::uint8_t>(300, 2))
                         .with_garlic_clove(i2np::MessageType::Data, ids::MessageId(i + 2), expiration,
                                            i2np::garlic::DeliveryInstructions::tunnel(gateway, ids::TunnelId(i)),
                                            std::vector<std::uint8_t>(300, 3))
                         .build()
                         .value();
    auto ephemeral = filled(0);
    // Bytes the key's clamping leaves alone, so that every message has its own ephemeral key.
    ephemeral[1] = static_cast<std::uint8_t>(i);
    // The low byte alone would repeat after 256 messages. With this one, message 258 gets bytes 2
    // and 1, and the last, 1023, gets 0xff and 0x03.
    ephemeral[2] = static_cast<std::uint8_t>(i >> 8);
    ephemeral[3] = 0x40;
    out.push_back(tunnel::testing::garlic_message(
        tunnel::testing::seal_garlic(sender, hop().public_key(), ephemeral, std::move(plaintext)), i));
  }
  return out;
}

void BM_GarlicHandle(benchmark::State& state) {
  korvalen_base::task::Duration now = 1'700'000'000s;
  const auto messages = garlic_messages(now);
  // One handler serves the whole run and keeps its replay state between passes, which is why the
  // clock must go forward and the messages must differ.
  tunnel::GarlicHandler handler(hop(), std::array<std::uint8_t, 16>{1});
  std::size_t next = 0;
  bool ok = true;
  korvalen_bench::run_against_raw(
      state,
      [&] {
        // One message a second keeps the cloves under the forwarding limit; a round of 1,024
        // seconds outlasts the replay window.
        now += 1s;
        auto cloves = handler.handle_message(messages[next], now, &counter_random);
        next = (next + 1) % messages.size();
        // A refused message or a dropped clove clears ok, so a run that measured only the quick
        // refusal path is reported as an error and not as a good result.
        ok &= cloves.ok() && cloves.value().cloves.size() == 3;
        benchmark::DoNotOptimize(cloves);
      },
      [&] { x25519_once(ok); }, 8);
  if (!ok) state.SkipWithError("garlic handling failed");
  state.counters["ratio"] = state.counters["speed_vs_raw"];
  state.counters["goal_min"] = 0.6;
  state.SetLabel("1 KiB router garlic vs X25519");
}

// Builds a 1,028-byte TunnelData message: the tunnel id in big-endian order, then 1,024 bytes of
// filler. Id 0x01020304 is written as 01 02 03 04; another byte order would address another
// tunnel.
i2np::Message tunnel_data(ids::TunnelId id) {
  i2np::Message m;
  m.message_type = i2np::MessageType::TunnelData;
  m.payload.assign(1028, 0x77);
  const auto v = id.value();
  m.payload[0] = static_cast<std::uint8_t>(v >> 24);
  m.payload[1] = static_cast<std::uint8_t>(v >> 16);
  m.payload[2] = static_cast<std::uint8_t>(v >> 8);
  m.payload[3] = static_cast<std::uint8_t>(v);
  return m;
}

// Holds a routing table together with both ends of the channels it sends into. Keeping the
// receivers here keeps those channels open for as long as the table is used.
struct Switchboard {
  Switchboard()
      : manager(korvalen_base::task::channel<tunnel::TunnelManagerMessage>(tunnel::kManagerChannelCapacity)),
        transit(korvalen_base::task::channel<i2np::Message>(tunnel::kTransitChannelCapacity)),
        table(primitives::RouterId::from(filled(9)), manager.first, transit.first) {}
  std::pair<korvalen_base::task::Sender<tunnel::TunnelManagerMessage>,
            korvalen_base::task::Receiver<tunnel::TunnelManagerMessage>>
      manager;
  std::pair<korvalen_base::task::Sender<i2np::Message>, korvalen_base::task::Receiver<i2np::Message>> transit;
  // Must stay below the two channels: members are initialised in declaration order, and the table
  // is built from their senders.
  tunnel::TunnelRoutingTable table;
};

// Polls once with a waker that does nothing, so it never waits. The message must already be in the
// channel; a pending poll and a ready but empty one both count as failure.
bool receive(korvalen_base::task::Receiver<i2np::Message>& rx) {
  korvalen_base::task::Context cx(korvalen_base::task::Waker::noop());
  auto next = rx.poll_recv(cx);
  return next.is_ready() && next.take().has_value();
}

void BM_RouteLocal(benchmark::State& state) {
  Switchboard board;
  auto [tunnel_id, tunnel_rx] = board.table.insert_tunnel(tunnel::kTunnelChannelCapacity, &counter_random);
  const auto message = tunnel_data(tunnel_id);
  auto [bare_tx, bare_rx] = korvalen_base::task::channel<i2np::Message>(tunnel::kTunnelChannelCapacity);
  bool ok = true;
  korvalen_bench::run_against_raw(
      state,
      [&] {
        // Each message is taken out before the next is sent, so the channel holds at most one and
        // its capacity is never the limit.
        ok &= board.table.route_local(message).ok();
        ok &= receive(tunnel_rx);
      },
      [&] {
        // An empty result from try_send means that the message was accepted, hence the negation.
        ok &= !bare_tx.try_send(message).has_value();
        ok &= receive(bare_rx);
      });
  if (!ok) state.SkipWithError("routing failed");
  state.counters["ratio"] = state.counters["speed_vs_raw"];
  state.counters["goal_min"] = 0.5;
  state.SetLabel("route to a tunnel vs channel try_send+receive");
}

// One table for all threads and for both thread counts. The first caller builds it while the
// others wait, as the language guarantees for local statics.
Switchboard& shared_board() {
  static Switchboard board;
  return board;
}

void BM_RouteLocalThreads(benchmark::State& state) {
  auto& board = shared_board();
  auto [tunnel_id, tunnel_rx] = board.table.insert_tunnel(tunnel::kTunnelChannelCapacity, &counter_random);
  const auto message = tunnel_data(tunnel_id);
  bool ok = true;
  for (auto _ : state) {
    ok &= board.table.route_local(message).ok();
    ok &= receive(tunnel_rx);
  }
  // The shared table outlives this run, so without the removal the tunnels of the 4-thread run
  // would still be in it during the 8-thread run.
  board.table.remove_tunnel(tunnel_id);
  if (!ok) state.SkipWithError("routing failed");
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("route to a tunnel, one tunnel per thread");
}

// The two static functions the outbound gateway draws on.
struct BenchRuntime {
  // Takes the top byte of each counter value, because the low byte would only move by the same
  // small step. From a fresh counter the bytes are 0x00, 0x9e, 0x3c.
  static void fill_random(std::span<std::uint8_t> out) {
    for (auto& b : out) b = static_cast<std::uint8_t>(counter_random() >> 56);
  }
  static korvalen_base::task::Duration time_since_epoch() { return 1'700'000'000s; }
};

// Uses b for the IV key and b + 1 for the layer key, so callers space their numbers by two: 1 and
// 3 give the key pairs 1, 2 and 3, 4.
tunnel::TunnelKeys keys_of(std::uint8_t b) {
  tunnel::TunnelKeys keys;
  keys.iv_key = crypto::SecretBytes<32>(filled(b));
  keys.layer_key = crypto::SecretBytes<32>(filled(static_cast<std::uint8_t>(b + 1)));
  return keys;
}

void BM_PoolSendLoop(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<tunnel::hop::TunnelHop> hops;
  hops.emplace_back(tunnel::hop::ShortOutboundSession{{}, {}, {}, keys_of(1)}, primitives::RouterId::from(filled(2)),
                    ids::TunnelId(2));
  hops.emplace_back(tunnel::hop::ShortOutboundSession{{}, {}, {}, keys_of(3)}, primitives::RouterId::from(filled(4)),
                    ids::TunnelId(4));
  const tunnel::hop::OutboundTunnel<BenchRuntime> tunnel("bench", ids::TunnelId(1), std::move(hops));
  Switchboard board;
  const auto target = primitives::RouterId::from(filled(5));
  const std::vector<std::uint8_t> message(size, 0x42);
  // Carries the number of tunnel messages from our side to the baseline, so that both handle the
  // same amount.
  std::size_t fragments = 0;
  bool ok = true;
  // Empties the manager channel after a send. Nothing else reads it here, so without this it would
  // fill up over the passes. The loop ends when the channel is empty or closed.
  auto drain = [&] {
    korvalen_base::task::Context cx(korvalen_base::task::Waker::noop());
    for (;;) {
      auto next = board.manager.second.poll_recv(cx);
      if (next.is_pending() || !next.take()) break;
    }
  };
  std::vector<std::uint8_t> raw(1028, 0x24);
  std::array<std::uint8_t, 16> iv{};
  korvalen_bench::run_against_raw(
      state,
      [&] {
        auto sent = tunnel::pool::send_through_tunnel(
            "bench", tunnel,
            tunnel::pool::TunnelPoolMessage{tunnel::pool::TunnelPoolMessage::RouterDelivery{target, message, {}}},
            board.table);
        fragments = sent.fragments;
        ok &= fragments > 0;
        drain();
      },
      [&] {
        // As many 1,028-byte messages as the loop sends, each layered twice.
        for (std::size_t f = 0; f < std::max<std::size_t>(fragments, 1); ++f) {
          // Hop takes the values 1 and 3, the same key numbers as the two hops above. The layer
          // covers 1,008 bytes, as the first 20 of a tunnel message are the tunnel id (4) and the
          // IV (16).
          for (std::uint8_t hop = 1; hop <= 3; hop += 2) {
            const auto keys = keys_of(hop);
            crypto::aes::encrypt_tunnel_layer_in_place(keys.iv_key.span(), keys.layer_key.span(), iv,
                                                       std::span<std::uint8_t>(raw).subspan(20));
          }
        }
        benchmark::DoNotOptimize(raw);
      },
      4);
  if (!ok) state.SkipWithError("send failed");
  // Bytes per nanosecond times 1,000 is megabytes per second: 1,024 bytes in 2,048 ns give 500.
  state.counters["MB/s"] = static_cast<double>(size) / state.counters["ours_ns"] * 1e3;
  state.counters["ratio"] = state.counters["speed_vs_raw"];
  state.counters["goal_min"] = 0.6;
  state.SetLabel("send loop, 2 hops, vs raw layer twice per message");
}

korvalen_base::task::Duration bench_now() { return 1'700'000'000s; }

// The values are the benchmark's arguments and also index kLabels, so a new or moved entry must be
// matched in both places.
enum class RouteKind { TagHit, ListenerHit, Database };

// Times batches of 32 by hand, which leaves registration out of the counters and spreads the cost
// of reading the clock. The library's own time column still includes the registration.
void BM_PoolRouteMessage(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr std::size_t kBatch = 32;
  const auto kind = static_cast<RouteKind>(state.range(0));
  auto parts = tunnel::pool::TunnelPoolContext::create(tunnel::pool::TunnelPoolConfig{"bench"}, &bench_now);
  auto& context = parts.context;
  auto [bare_tx, bare_rx] = korvalen_base::task::channel<i2np::Message>(kBatch);
  korvalen_base::task::Context cx(korvalen_base::task::Waker::noop());
  auto make = [](i2np::MessageType type, std::size_t len) {
    i2np::Message m;
    m.message_type = type;
    m.payload.assign(len, 3);
    return m;
  };
  bool ok = true;
  double ours_ns = 0, raw_ns = 0;
  std::size_t ops = 0;
  for (auto _ : state) {
    // Registration is the listener's owner's work, done before the messages come.
    std::vector<tunnel::pool::ListenerRegistration> listeners;
    std::vector<i2np::Message> messages;
    for (std::size_t i = 0; i < kBatch; ++i) {
      // Database messages go to the owner's handle and need no listener, so listeners stays empty
      // for this kind and must not be indexed below.
      if (kind == RouteKind::Database) {
        messages.push_back(make(i2np::MessageType::DatabaseStore, 64));
        continue;
      }
      listeners.push_back(context.insert_listener(&counter_random));
      if (kind == RouteKind::TagHit) {
        auto m = make(i2np::MessageType::Garlic, 64);
        tunnel::pool::GarlicTag tag{};
        // The first byte tells the 32 tags of a batch apart. The next batch uses the same tags
        // again, after this batch's listeners have been destroyed.
        tag[0] = static_cast<std::uint8_t>(i);
        tag[7] = 0x55;
        // In a garlic message the tag follows the four-byte length, so it is copied to offset 4.
        std::copy(tag.begin(), tag.end(), m.payload.begin() + 4);
        context.register_garlic_tag(listeners.back().message_id, tag);
        messages.push_back(std::move(m));
      } else {
        auto m = make(i2np::MessageType::DeliveryStatus, 12);
        m.message_id = listeners.back().message_id.value();
        messages.push_back(std::move(m));
      }
    }
    // Built before the clock starts and anew for each batch, since the sends below move the
    // messages out.
    std::vector<i2np::Message> bare(kBatch, make(i2np::MessageType::DeliveryStatus, kind == RouteKind::Database ? 64 : 12));
    auto t0 = Clock::now();
    for (std::size_t i = 0; i < kBatch; ++i) {
      ok &= context.route_message(std::move(messages[i])).ok();
      if (kind == RouteKind::Database) {
        auto event = parts.handle.poll_next(cx);
        ok &= event.is_ready() && event.take().has_value();
      } else {
        // For these two kinds a listener and its message were pushed in the same step, so index i
        // names a matching pair.
        auto got = listeners[i].receiver.poll(cx);
        ok &= got.is_ready() && got.take().has_value();
      }
    }
    ours_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    t0 = Clock::now();
    for (std::size_t i = 0; i < kBatch; ++i) {
      ok &= !bare_tx.try_send(std::move(bare[i])).has_value();
      auto next = bare_rx.poll_recv(cx);
      ok &= next.is_ready() && next.take().has_value();
    }
    raw_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    ops += kBatch;
  }
  if (!ok) state.SkipWithError("routing failed");
  state.counters["ours_ns"] = ours_ns / static_cast<double>(ops);
  state.counters["raw_ns"] = raw_ns / static_cast<double>(ops);
  // Cost over cost: 3 means three times as slow as the bare channel, so lower is better.
  state.counters["ratio"] = ours_ns / raw_ns;
  state.counters["goal_max"] = 3;
  static constexpr const char* kLabels[] = {"garlic by tag vs try_send+receive", "listener vs try_send+receive",
                                            "database message vs try_send+receive"};
  state.SetLabel(kLabels[state.range(0)]);
}

tunnel::pool::TunnelPoolParts& shared_pool() {
  static auto parts = tunnel::pool::TunnelPoolContext::create(tunnel::pool::TunnelPoolConfig{"bench"}, &bench_now);
  return parts;
}

// Each thread works through its own handle on one shared context. Unlike in BM_PoolRouteMessage,
// registering the listener is inside the timed loop, so the two results are not directly
// comparable.
void BM_PoolRouteMessageThreads(benchmark::State& state) {
  auto handle = shared_pool().context.handle();
  i2np::Message status;
  status.message_type = i2np::MessageType::DeliveryStatus;
  status.payload.assign(12, 2);
  korvalen_base::task::Context cx(korvalen_base::task::Waker::noop());
  bool ok = true;
  for (auto _ : state) {
    auto listener = handle.insert_listener(&counter_random);
    auto message = status;
    // Routing goes by message id, so the copy gets the id of the listener just inserted before it
    // is sent.
    message.message_id = listener.message_id.value();
    ok &= handle.route_message(std::move(message)).ok();
    auto got = listener.receiver.poll(cx);
    ok &= got.is_ready() && got.take().has_value();
  }
  if (!ok) state.SkipWithError("routing failed");
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("listener hit, threads on one context");
}

BENCHMARK(BM_HopShortRecord);
BENCHMARK(BM_GarlicHandle);
BENCHMARK(BM_RouteLocal);
// Wall time is the measure here, so that waiting between threads shows in the result.
BENCHMARK(BM_RouteLocalThreads)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_PoolSendLoop)->Arg(1024)->Arg(4096)->Arg(16384);
BENCHMARK(BM_PoolRouteMessage)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_PoolRouteMessageThreads)->Threads(4)->UseRealTime();

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
