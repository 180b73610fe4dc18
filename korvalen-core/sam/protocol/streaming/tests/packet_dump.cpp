// Writes the packets our builder makes, and reads packets given to it, for the Python model of
// the streaming packet (packet_model.py).
//
//   packet_dump dump         one line per packet or destination: "<name> <hex>"
//   packet_dump parse <hex>  one JSON object: every field our parser read, and whether the
//                            signature verifies over the zeroed copy

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "korvalen-core/primitives/wire.hpp"
#include "korvalen-core/sam/protocol/streaming/packet/builder.hpp"
#include "korvalen-core/sam/protocol/streaming/packet/packet.hpp"
#include "korvalen-core/sam/protocol/streaming/tests/packet_fixtures.hpp"

namespace {

using namespace korvalen_core::sam::protocol::streaming;
using namespace korvalen_core::sam::protocol::streaming::testing;
using korvalen_core::primitives::wire::put_be16;
using korvalen_core::primitives::wire::put_be32;
using Bytes = std::vector<std::uint8_t>;

// Fixed clock in seconds, used both to date the offline block and as the time handed to
// Packet::parse, so the outcome does not depend on when the tool runs.
constexpr std::uint64_t kNow = 1'800'000'000;

// Each byte becomes exactly two lower-case digits; the zero padding matters because unhex reads in
// pairs, so 0x0a must come out as "0a" and not "a".
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

void line(const char* name, std::span<const std::uint8_t> bytes) { std::printf("%s %s\n", name, hex(bytes).c_str()); }

// Destination with an offline block (long-term key 0x11, transient key 0x33) and a signature by
// the transient key; the builder does not write offline blocks, so it is put together here.
Bytes offline_signed(const korvalen_core::primitives::Destination& from) {
  // The long-term key must be the one behind the destination passed in, since it vouches for the
  // transient key. dump() meets this by passing the destination made from signing_key(0x11).
  const auto long_term = signing_key(0x11);
  const auto transient = signing_key(0x33);
  Bytes block;
  // This time is 1'800'003'600, an hour after the clock parse() uses, and still fits in 32
  // unsigned bits.
  put_be32(block, static_cast<std::uint32_t>(kNow + 3600));
  put_be16(block, 7);
  const auto transient_bytes = transient.public_key().as_bytes();
  block.insert(block.end(), transient_bytes.begin(), transient_bytes.end());
  // The long-term key signs the time, the key type and the transient key, so all three must
  // already be in the block; the signature itself is appended afterwards.
  const auto block_signature = long_term.sign(block);
  block.insert(block.end(), block_signature.begin(), block_signature.end());

  const Bytes payload = {'o', 'f', 'f'};
  // The fixed header is written by hand in wire order, big-endian: four 32-bit words, two single
  // bytes, then flags and option size, 22 bytes in all. The first zero byte is the NACK count, so
  // no NACK words follow it.
  Bytes out;
  put_be32(out, 4321);
  put_be32(out, 1234);
  put_be32(out, 2);
  put_be32(out, 1);
  out.push_back(0);
  out.push_back(0);
  put_be16(out, Flags::kFromIncluded | Flags::kOfflineSignature | Flags::kSignatureIncluded);
  // The size counts the options alone: destination, offline block and 64 signature bytes. The
  // payload is left out, because a reader finds its start from this number.
  put_be16(out, static_cast<std::uint16_t>(from.serialized_len() + block.size() + 64));
  out.insert(out.end(), from.serialized_bytes().begin(), from.serialized_bytes().end());
  out.insert(out.end(), block.begin(), block.end());
  // Zeros hold the signature's place while signing. The payload has to be appended before the sign
  // call, as the signature covers the whole packet in this zeroed form.
  out.resize(out.size() + 64, 0);
  out.insert(out.end(), payload.begin(), payload.end());
  const auto signature = transient.sign(out);
  // The signature is the last option, so its slot starts 64 bytes plus the payload before the end:
  // with the 3-byte payload, 67 bytes back.
  std::copy(signature.begin(), signature.end(), out.end() - static_cast<std::ptrdiff_t>(payload.size() + 64));
  return out;
}

int dump() {
  const auto local_key = signing_key(0x11);
  const auto local = destination_of(local_key);
  const auto remote = destination_of(signing_key(0x22));
  line("local_destination", local.serialized_bytes());
  line("remote_destination", remote.serialized_bytes());

  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  // Replay protection takes the receiver's id, not the signer's, while the included destination
  // and the signing key are both the sender's.
  line("syn", PacketBuilder()
                  .with_send_stream_id(0)
                  .with_recv_stream_id(1234)
                  .with_replay_protection(remote.id())
                  .with_synchronize()
                  .with_from_included(local)
                  .with_signature()
                  .with_payload(hello)
                  .build_and_sign(local_key));
  line("close", PacketBuilder()
                    .with_send_stream_id(4321)
                    .with_recv_stream_id(1234)
                    .with_seq_nro(7)
                    .with_ack_through(5)
                    .with_close()
                    .with_from_included(local)
                    .with_signature()
                    .build_and_sign(local_key));
  line("close_reply", PacketBuilder()
                          .with_send_stream_id(4321)
                          .with_recv_stream_id(1234)
                          .with_seq_nro(0)
                          .with_ack_through(9)
                          .with_close()
                          .with_from_included(local)
                          .with_signature()
                          .build_and_sign(local_key));
  // Runs from 100 to 354, which is 255 entries, the most a one-byte count can express; all lie
  // below the ack_through of 400.
  std::vector<std::uint32_t> nacks;
  for (std::uint32_t n = 100; n < 355; ++n) nacks.push_back(n);
  Bytes chunk(1812);
  // The pattern repeats every 251 bytes rather than 256, so a payload shifted by 256 bytes would
  // not compare equal.
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i % 251);
  // Built without a signature or destination, so parsing it exercises the null fields of the JSON.
  line("nacks", PacketBuilder()
                    .with_send_stream_id(4321)
                    .with_recv_stream_id(1234)
                    .with_seq_nro(3)
                    .with_ack_through(400)
                    .with_nacks(nacks)
                    .with_delay_requested(60'001)
                    .with_payload(chunk)
                    .build());
  line("offline", offline_signed(local));
  return 0;
}

Bytes unhex(const char* text) {
  Bytes out;
  const std::size_t len = std::strlen(text);
  // Comparing i + 1 with len avoids subtracting from an unsigned zero on empty text. A trailing
  // odd digit is dropped: "abc" gives the single byte 0xab.
  for (std::size_t i = 0; i + 1 < len; i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text + i, 2), nullptr, 16)));
  }
  return out;
}

int parse(const char* text) {
  const auto bytes = unhex(text);
  const auto packet = Packet::parse(bytes, kNow);
  // A rejected packet is still a successful run with exit code 0; the caller must read the "ok"
  // field to tell the two apart.
  if (!packet) {
    std::printf("{\"ok\": false}\n");
    return 0;
  }
  // Absent optional fields print as a bare null, which keeps a missing delay distinct from a delay
  // of 0. The temporary strings behind the c_str() pointers live until the whole printf call ends,
  // so the arguments must stay inside this one expression.
  std::printf(
      "{\"ok\": true, \"send_stream_id\": %u, \"recv_stream_id\": %u, \"seq_nro\": %u, \"ack_through\": %u, "
      "\"nacks\": [%s], \"resend_delay\": %u, \"flags\": %u, \"delay\": %s, \"mtu\": %s, \"from\": %s, "
      "\"offline_key\": %s, \"signature\": %s, \"payload\": \"%s\", \"verified\": %s, \"text\": \"%s\"}\n",
      packet->send_stream_id, packet->recv_stream_id, packet->seq_nro, packet->ack_through,
      fmt::format("{}", fmt::join(packet->nacks, ", ")).c_str(), packet->resend_delay, packet->flags.bits(),
      packet->delay ? std::to_string(*packet->delay).c_str() : "null",
      packet->mtu ? std::to_string(*packet->mtu).c_str() : "null",
      packet->from ? fmt::format("\"{}\"", hex(packet->from->serialized_bytes())).c_str() : "null",
      packet->offline_signature ? fmt::format("\"{}\"", hex(packet->offline_signature->as_bytes())).c_str() : "null",
      packet->signature ? fmt::format("\"{}\"", hex(*packet->signature)).c_str() : "null", hex(packet->payload).c_str(),
      verify_signature(bytes, *packet) ? "true" : "false", packet->to_string().c_str());
  return 0;
}

}  // namespace

// Argument counts must match exactly. Anything else prints usage to stderr and returns 2, leaving
// stdout empty for the program reading it.
int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "dump") == 0) return dump();
  if (argc == 3 && std::strcmp(argv[1], "parse") == 0) return parse(argv[2]);
  std::fprintf(stderr, "usage: packet_dump dump | packet_dump parse <hex>\n");
  return 2;
}
