// The peer that ratchet_check.py talks to over stdin and stdout, one line per step.
//
//   model_peer respond   reads "<static secret> <NS body> <NSR payload> <replies>", opens the NS,
//                        prints "ns_payload", "ns_static" and one "nsr" per reply; then reads
//                        "<ES body> <payload>", opens it as the first ES and prints "es_payload"
//                        and an ES of its own back ("es").
//   model_peer initiate  reads "<static secret> <remote key> <lease set> <payload>" and prints
//                        "ns", a NewSession from destination 07..07 to 09..09 at 1,700,000,000 s;
//                        reads "<NSR body> <payload>", prints "nsr_payload" and the first ES.
//   model_peer tagsets   prints the entries and NextKey blocks of tag sets 0 to 4 of one
//                        direction, with the keys of every DH ratchet.
// Bodies carry the 4-byte garlic length; every value is hex.

#include <cstdio>
#include <iostream>
#include <random>
#include <sstream>
#include <string>

#include "korvalen-core/crypto/tests/hex_bytes.hpp"
#include "korvalen-core/destination/session/context.hpp"
#include "korvalen-core/destination/session/inbound.hpp"
#include "korvalen-core/destination/session/outbound.hpp"

using namespace korvalen_core;
using namespace korvalen_core::destination::session;
using korvalen_core::crypto::testing::from_hex;
using korvalen_core::crypto::testing::to_hex;

namespace {

// The generator is static and has a fixed seed, so every run yields the same byte sequence. All
// callers draw from that one sequence: adding, dropping or reordering a call changes all key
// material drawn after it.
void seeded_fill(std::span<std::uint8_t> out) {
  static std::mt19937_64 generator(2024);
  for (auto& b : out) b = static_cast<std::uint8_t>(generator());
}

// Puts the message size in front, high byte first: 300 bytes give 00 00 01 2c and then the
// message.
std::vector<std::uint8_t> with_length(std::span<const std::uint8_t> message) {
  std::vector<std::uint8_t> out;
  const auto n = static_cast<std::uint32_t>(message.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

// Reads the 8 bytes after the length as a little-endian number. The loop runs down from byte 11,
// so byte 4 ends up lowest: 01 02 and six zero bytes give 0x0201. The body must hold at least 12
// bytes, which both callers check first.
std::uint64_t tag_of(std::span<const std::uint8_t> body) {
  std::uint64_t tag = 0;
  for (int i = 11; i >= 4; --i) tag = (tag << 8) | body[i];
  return tag;
}

// Never returns, as std::exit ends the process with status 1. T only lets callers write `return
// fail<T>(...)` whatever their return type is, even one without a default constructor.
template <class T>
T fail(const char* what) {
  std::fprintf(stderr, "model_peer: %s\n", what);
  std::exit(1);
}

crypto::StaticPrivateKey secret_of(const std::string& hex) {
  const auto bytes = from_hex(hex);
  if (bytes.size() != 32) return fail<crypto::StaticPrivateKey>("secret must be 32 bytes");
  return crypto::StaticPrivateKey(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

DestinationId some_destination(std::uint8_t fill_byte) {
  std::array<std::uint8_t, 32> hash;
  hash.fill(fill_byte);
  return DestinationId::from(hash);
}

// Each reply brings receive tags of its own, and all of them are collected, so the ES read
// afterwards may answer any of the replies. The tag in its body picks the entry needed to open it.
int respond() {
  std::string secret, ns, nsr_payload;
  int replies = 0;
  std::cin >> secret >> ns >> nsr_payload >> replies;
  RatchetKeyContext context(secret_of(secret));
  const auto body = from_hex(ns);
  auto opened = context.decrypt_new_session(body);
  if (!opened) return fail<int>("NS does not open");
  std::cout << "ns_payload " << to_hex(opened->payload) << "\n";
  std::cout << "ns_static " << to_hex(opened->remote_static_key.bytes()) << "\n";
  // Moves out of `opened`, so the payload and static key have to be printed before this.
  InboundRatchetSession inbound(std::move(opened).value());
  std::vector<TagSetEntry> receive;
  for (int i = 0; i < replies; ++i) {
    auto reply = inbound.create_new_session_reply(from_hex(nsr_payload), seeded_fill);
    if (!reply) return fail<int>("NSR not built");
    std::cout << "nsr " << to_hex(with_length(reply->message)) << std::endl;
    for (auto& entry : reply->receive_tags) receive.push_back(std::move(entry));
  }
  std::string es, es_payload;
  std::cin >> es >> es_payload;
  const auto es_body = from_hex(es);
  if (es_body.size() < 12) return fail<int>("ES too short");
  const auto tag = tag_of(es_body);
  // Points into `receive`, which must not grow from here on, as a reallocation would leave the
  // pointer dangling.
  const TagSetEntry* entry = nullptr;
  for (const auto& candidate : receive) {
    if (candidate.tag == tag) entry = &candidate;
  }
  if (!entry) return fail<int>("ES tag unknown");
  auto established = inbound.handle_existing_session(tag, *entry, es_body);
  if (!established) return fail<int>("ES does not open");
  std::cout << "es_payload " << to_hex(established->payload) << "\n";
  // Here es_payload is what stdin supplied along with the ES, sealed under an entry of the new
  // send tag set; the "es_payload" line printed above is what the incoming ES held.
  auto send_entry = established->send.next_entry();
  std::cout << "es " << to_hex(with_length(seal_existing_session(*send_entry, from_hex(es_payload)))) << std::endl;
  return 0;
}

int initiate() {
  std::string secret, remote_key, lease_set, payload;
  std::cin >> secret >> remote_key >> lease_set >> payload;
  RatchetKeyContext context(secret_of(secret));
  const auto key_bytes = from_hex(remote_key);
  const crypto::StaticPublicKey remote(std::span<const std::uint8_t, 32>(key_bytes.data(), 32));
  auto created = context.create_new_session(some_destination(7), some_destination(9), remote, from_hex(lease_set),
                                            from_hex(payload), std::chrono::seconds(1700000000), seeded_fill);
  if (!created) return fail<int>("NS not built");
  std::cout << "ns " << to_hex(with_length(created->message)) << std::endl;
  std::string nsr, es_payload;
  std::cin >> nsr >> es_payload;
  const auto nsr_body = from_hex(nsr);
  if (nsr_body.size() < 12) return fail<int>("NSR too short");
  // The reply tags come from the chaining key that building the NewSession left in
  // `created->state`. The NSR's tag is looked up among them, because opening the reply takes the
  // matching entry as well as the state.
  auto reply_tags = create_nsr_tag_set(created->state.chaining_key.span());
  auto collected = collect_tag_entries(reply_tags, 0, kNsrTagsPerNewSession);
  const auto tag = tag_of(nsr_body);
  for (const auto& entry : collected.entries) {
    if (entry.tag != tag) continue;
    auto opened = handle_new_session_reply(created->state, entry, nsr_body);
    if (!opened) return fail<int>("NSR does not open");
    std::cout << "nsr_payload " << to_hex(opened->payload) << "\n";
    auto send_entry = opened->send.next_entry();
    std::cout << "es " << to_hex(with_length(seal_existing_session(*send_entry, from_hex(es_payload)))) << std::endl;
    return 0;
  }
  return fail<int>("NSR tag unknown");
}

// next_entry() advances the set it is called on, so callers pass a throwaway copy; printing from
// the real set would use up three of its entries.
void print_entries(const char* side, TagSet& copy) {
  for (int i = 0; i < 3; ++i) {
    auto entry = copy.next_entry();
    std::cout << "entry " << side << " " << entry->tag_set_id << " " << entry->tag_index << " "
              << to_hex(entry->tag_bytes()) << " " << to_hex(entry->key.span()) << "\n";
  }
}

void print_block(const char* what, const NextKeyKind& kind) {
  std::cout << "block " << what << " " << debug(kind);
  const auto& key = std::visit([](const auto& k) -> const std::optional<crypto::StaticPublicKey>& { return k.public_key; }, kind);
  std::cout << " key=" << (key ? to_hex(key->bytes()) : std::string("none")) << "\n";
}

// Both keys are dereferenced, so the set must already have been through a DH ratchet; tagsets()
// calls this only after one.
void print_state(const char* side, const TagSet& t) {
  const auto& s = t.key_state();
  std::cout << "ratchet " << side << " " << t.tag_set_id() << " " << to_hex(s.private_key->bytes()) << " "
            << to_hex(s.remote_key->bytes()) << "\n";
}

// Plays both ends of one direction in a single process. The two sets start from the same root, key
// and start index and must be advanced in step. Each round prints entries, runs until a NextKey is
// due and then ratchets both ends.
int tagsets() {
  std::array<std::uint8_t, 32> root, key;
  seeded_fill(root);
  seeded_fill(key);
  std::cout << "init " << to_hex(root) << " " << to_hex(key) << "\n";
  constexpr std::uint16_t kStart = 2;
  TagSet send(root, key, kStart);
  TagSet receive(root, key, kStart);
  for (int ratchet = 0; ratchet < 4; ++ratchet) {
    TagSet copy = send;
    print_entries("send", copy);
    std::optional<NextKeyKind> block;
    // Both ends take an entry per turn so that their indexes stay equal. next_key() gives an empty
    // optional until a block is due, which keeps the loop going; the outer dereference only
    // unwraps the result.
    while (!block) {
      send.next_entry();
      receive.next_entry();
      block = *send.next_key(seeded_fill);
    }
    print_block("forward", *block);
    // The receiving end answers the forward block with a reverse one, and the sending end needs
    // that answer for its own ratchet, so the two calls cannot be swapped.
    auto reply = receive.handle_next_key(*block, seeded_fill);
    print_block("reverse", **reply);
    if (!send.handle_next_key(**reply, seeded_fill)) return fail<int>("ratchet failed");
    print_state("send", send);
    print_state("receive", receive);
  }
  // The loop prints entries before each ratchet, so the set reached by the fourth one still has to
  // be printed here.
  TagSet copy = send;
  print_entries("send", copy);
  return 0;
}

}  // namespace

// Without an argument the mode is empty, matches nothing and ends in the usage text with status 2,
// distinct from the 1 that fail() uses.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "respond") return respond();
  if (mode == "initiate") return initiate();
  if (mode == "tagsets") return tagsets();
  std::fprintf(stderr, "usage: model_peer respond|initiate|tagsets\n");
  return 2;
}
