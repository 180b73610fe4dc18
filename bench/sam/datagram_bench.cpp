// The SAM bridge's datagram path against what it cannot avoid, in the same run, in alternating
// batches; "ratio" is the baseline's time over ours (1.0: we add nothing):
//   - a 1 KiB repliable datagram made and opened (make_datagram, then on_datagram into the
//     client channel) against one Ed25519 sign and verify of 1 KiB, goal >= 0.8;
//   - a client datagram from the UDP buffer onto a session's channel (parse_datagram with the
//     server's destination cache, the payload copied into the command, offered and taken)
//     against base64-decoding its destination alone, goal >= 0.5;
//   - a 1 KiB raw datagram from the destination's messages to the client channel
//     (on_inbound_message: the payload inflated, handed to the datagram manager, offered and
//     taken) against the gzip inflate alone, goal >= 0.8.
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/crypto/against_raw.hpp"

#include "korvalen-base/task/channel.hpp"
#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/i2cp/payload/payload.hpp"
#include "korvalen-core/sam/inbound/inbound.hpp"
#include "korvalen-core/sam/parser/datagram.hpp"
#include "korvalen-core/sam/protocol/datagram/datagram_manager.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"

namespace {

using namespace korvalen_core;
using namespace korvalen_core::sam::protocol::datagram;
using Bytes = std::vector<std::uint8_t>;

// Times `ours` and `baseline` in alternating batches and reports the ratio with its goal.
template <class Ours, class Baseline>
void against(benchmark::State& state, Ours&& ours, Baseline&& baseline, double goal_min, const char* label,
             int batch = 32) {
  const auto [ours_ns, baseline_ns] = korvalen_bench::in_turns(state, ours, baseline, batch);
  const double ops = static_cast<double>(state.iterations()) * batch;
  state.counters["ours_ns"] = ours_ns / ops;
  state.counters["baseline_ns"] = baseline_ns / ops;
  state.counters["ratio"] = baseline_ns / ours_ns;
  state.counters["goal_min"] = goal_min;
  state.SetLabel(label);
}

struct Session {
  explicit Session(sam::parser::SessionKind kind) {
    auto [tx, rx] = korvalen_base::task::channel<ClientDatagramItem>(1024);
    client = std::move(rx);
    manager = std::make_unique<DatagramManager>(destination, std::move(tx), sam::parser::Options{{"PORT", "7777"}},
                                                signing, kind);
  }
  crypto::SigningPrivateKey signing = crypto::SigningPrivateKey::random();
  primitives::Destination destination = primitives::Destination::from_verifying_key(signing.public_key());
  korvalen_base::task::Receiver<ClientDatagramItem> client;
  std::unique_ptr<DatagramManager> manager;
};

void BM_RepliableMakeAndOpenVsSignVerify(benchmark::State& state) {
  Session sender(sam::parser::SessionKind::Datagram);
  Session receiver(sam::parser::SessionKind::Datagram);
  const Bytes payload(1024, 0x5a);
  bool ok = true;
  const auto signature = sender.signing.sign(payload);
  against(
      state,
      [&] {
        auto body = sender.manager->make_datagram(payload);
        ok &= receiver.manager->on_datagram(protocol::Protocol::Datagram, 1, 2, std::move(body)).ok();
        auto item = receiver.client.try_recv();
        ok &= static_cast<bool>(item);
        benchmark::DoNotOptimize(item);
      },
      [&] {
        auto signed_bytes = sender.signing.sign(payload);
        benchmark::DoNotOptimize(signed_bytes);
        ok &= sender.signing.public_key().verify(payload, signature).ok();
      },
      0.8, "make_datagram + on_datagram 1 KiB vs Ed25519 sign + verify 1 KiB", 8);
  if (!ok) state.SkipWithError("datagram refused");
}
BENCHMARK(BM_RepliableMakeAndOpenVsSignVerify);

// What the server hands a session for one client datagram.
struct SendDatagram {
  primitives::Destination destination;
  Bytes datagram;
};

void BM_ClientDatagramToSessionVsBase64(benchmark::State& state) {
  const auto signing = crypto::SigningPrivateKey::random();
  const auto remote = primitives::Destination::from_verifying_key(signing.public_key());
  const std::string text = crypto::base64_encode(remote.serialized_bytes());
  std::string header = "3.0 session-1 " + text + "\n";
  Bytes udp_buffer(header.begin(), header.end());
  udp_buffer.insert(udp_buffer.end(), 1024, 0x42);
  auto [tx, rx] = korvalen_base::task::channel<SendDatagram>(256);
  sam::parser::DestinationCache cache;
  bool ok = true;
  against(
      state,
      [&] {
        auto parsed = sam::parser::parse_datagram(udp_buffer, &cache);
        ok &= parsed.has_value();
        if (!parsed) return;
        ok &= !tx.try_send(SendDatagram{std::move(parsed->destination), Bytes(parsed->payload.begin(), parsed->payload.end())});
        auto taken = rx.try_recv();
        benchmark::DoNotOptimize(taken);
      },
      [&] {
        auto decoded = crypto::base64_decode(text);
        benchmark::DoNotOptimize(decoded);
      },
      0.5, "client datagram to the session's channel vs base64_decode of its destination");
  if (!ok) state.SkipWithError("datagram refused");
}
BENCHMARK(BM_ClientDatagramToSessionVsBase64);

void BM_RawDatagramToClientVsInflate(benchmark::State& state) {
  using R = korvalen_runtime::runtime::AsyncRuntime;
  Session session(sam::parser::SessionKind::Anonymous);
  sam::inbound::InboundLines<R> lines;
  Bytes data(1024);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + i / 7);
  std::vector<Bytes> messages{
      *i2cp::payload::I2cpPayloadBuilder{data, 0, 0, protocol::Protocol::Anonymous}.build<R>()};
  bool ok = true;
  against(
      state,
      [&] {
        sam::inbound::on_inbound_message<R>(
            messages, *session.manager, "s1", [](i2cp::payload::I2cpPayload&&) -> ErrorOr<void> { return Ok{}; },
            lines);
        auto item = session.client.try_recv();
        ok &= item && item.value().second.size() == data.size();
        benchmark::DoNotOptimize(item);
      },
      [&] {
        auto inflated = R::gzip_decompress(messages[0], sam::inbound::kMaxInboundPayload);
        benchmark::DoNotOptimize(inflated);
      },
      0.8, "raw datagram from the destination's messages to the client channel vs gzip inflate");
  if (!ok) state.SkipWithError("datagram lost");
}
BENCHMARK(BM_RawDatagramToClientVsInflate);

}  // namespace

BENCHMARK_MAIN();
