// Runs our initiator against the test responder with fixed keys, ephemerals, paddings, packet
// numbers and timestamps, builds Data packets with every block kind both ways, and prints every
// input and output as "name value" lines for the independent model (ssu2_model.py).
//
// With the argument "accept" it instead reads the model's own Retry, SessionCreated and Data
// packets ("name hex" lines on stdin), feeds them to the same initiator and to our Data packet
// reader, and prints what they made of them.

#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "korvalen-core/transport/ssu2/message/data_packet.hpp"
#include "korvalen-core/transport/ssu2/session/active/ack.hpp"
#include "korvalen-core/transport/ssu2/session/pending/inbound_handshake.hpp"
#include "korvalen-core/transport/ssu2/session/pending/outbound_handshake.hpp"
#include "korvalen-core/transport/ssu2/tests/fixtures.hpp"
#include "korvalen-core/transport/ssu2/tests/forwarded.hpp"
#include "korvalen-core/transport/ssu2/tests/test_bytes.hpp"
#include "korvalen-core/transport/ssu2/tests/test_responder.hpp"

using namespace korvalen_core;
using namespace korvalen_core::transport::ssu2;

namespace {

// An empty value prints as "-", so each line keeps two whitespace-separated fields, the shape
// accept() relies on when it reads pairs.
void put(std::string_view name, std::span<const std::uint8_t> bytes) {
  fmt::print("{} {}\n", name, bytes.empty() ? std::string("-") : testing::to_hex(bytes));
}
// Prints in decimal, while byte values print in hex.
void put_u64(std::string_view name, std::uint64_t v) { fmt::print("{} {}\n", name, v); }

// Errors go to stderr so that stdout holds only "name value" lines. The result is always 1, which
// lets callers end with "return fail(...)".
int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

const auto kAliceAddress = *korvalen_base::net::SocketAddr::parse("192.0.2.7:9151");
// kDstId is the id Alice addresses Bob by and kSrcId is her own, so packets travelling to Alice
// carry kSrcId as their destination.
constexpr std::uint64_t kDstId = 0x8877665544332211;
constexpr std::uint64_t kSrcId = 0x0123456789abcdef;
constexpr std::uint8_t kNetId = 2;
// The clock for every datagram Alice receives, 10 seconds after the timestamp in her TokenRequest
// (1'700'000'040).
constexpr std::uint32_t kNow = 1'700'000'050;

// The fixed inputs of both routers' keys and of Alice's side of the handshake. start() and print()
// read the same members, so the printed inputs are the ones used. step_of() builds an instance of
// its own, so construction must give the same keys each time.
struct Alice {
  testing::TestRouter alice = testing::make_router(11);
  testing::TestRouter bob = testing::make_router(12);
  PacketEntropy token_request{0x3a3b3c3d, 1'700'000'040, std::vector<std::uint8_t>(27, 0)};
  std::array<std::uint8_t, 32> x = testing::key_of(70);
  std::uint32_t session_request_pkt = 0x51525354;
  std::vector<std::uint8_t> session_request_padding = testing::pattern_bytes(45, 0x21);

  Alice() {
    // Replaces the 27 zero bytes with 0xe0 to 0xfa; more than 32 bytes would wrap past 0xff.
    for (std::size_t i = 0; i < token_request.padding.size(); ++i) token_request.padding[i] = static_cast<std::uint8_t>(0xe0 + i);
  }

  // Each call returns a new initiator with the same inputs, so dump(), dump_responder() and
  // accept() all begin from the same state.
  OutboundHandshake start() const {
    return OutboundHandshake(
        OutboundHandshakeParams{primitives::RouterId::from(bob.info.identity.hash()), kDstId, kSrcId,
                                initial_noise_state(bob.static_key.public_key()), alice.static_key,
                                bob.static_key.public_key(), bob.intro_key, alice.intro_key, alice.bytes, kNetId},
        token_request, SessionRequestEntropy{crypto::EphemeralPrivateKey(x), session_request_pkt, session_request_padding});
  }

  void print() const {
    put("alice_static", alice.static_key.bytes());
    put("alice_intro", alice.intro_key);
    put("bob_static", bob.static_key.bytes());
    put("bob_intro", bob.intro_key);
    put("alice_router_info", alice.bytes);
    put_u64("net_id", kNetId);
    put_u64("dst_id", kDstId);
    put_u64("src_id", kSrcId);
    put_u64("tr_pkt_num", token_request.pkt_num);
    put_u64("tr_timestamp", token_request.timestamp);
    put("tr_padding", token_request.padding);
    put("x_priv", x);
    put_u64("sr_pkt_num", session_request_pkt);
    put("sr_padding", session_request_padding);
    put_u64("now", kNow);
  }
};

// Each datagram as the socket forwards it to the session.
std::optional<OutboundHandshake::Step> step_of(OutboundHandshake& h, std::vector<std::uint8_t> d) {
  // Only the two intro keys are needed here. They match the caller's because Alice is built from
  // constants.
  static const Alice keys;
  d = testing::forwarded(std::move(d), keys.alice.intro_key, keys.bob.intro_key, kSrcId);
  auto step = h.on_packet(d, kNow);
  // The reason is already on stderr when this returns nullopt, so callers just return 1.
  if (!step) {
    std::fprintf(stderr, "initiator refused a datagram: %s\n", step.error().debug().c_str());
    return std::nullopt;
  }
  return std::move(*step);
}

// Shared by both modes, so the keys have the same names in each. The ab keys protect packets from
// Alice to Bob, the ba keys those from Bob to Alice.
void put_keys(const DataPhaseKeys& keys) {
  put("k_ab_data", keys.ab.cipher_key.span());
  put("k_ab_header", keys.ab.header_key.span());
  put("k_ba_data", keys.ba.cipher_key.span());
  put("k_ba_header", keys.ba.header_key.span());
}

// The responder's random draws, served in the order it makes them.
std::vector<std::uint8_t> scripted_random;
// Takes its bytes from the front of the script. The callback has no context argument, which is why
// the script is a namespace-level variable. A request for more bytes than remain aborts, so a
// responder that draws too much cannot go on with unscripted values.
void fill_scripted(std::span<std::uint8_t> out) {
  if (scripted_random.size() < out.size()) std::abort();
  std::copy_n(scripted_random.begin(), out.size(), out.begin());
  scripted_random.erase(scripted_random.begin(), scripted_random.begin() + static_cast<std::ptrdiff_t>(out.size()));
}
// Most significant byte first: 0x01020304 is queued as 01 02 03 04.
void script_u32_be(std::uint32_t v) {
  std::array<std::uint8_t, 4> b;
  put_u32_be(b.data(), v);
  scripted_random.insert(scripted_random.end(), b.begin(), b.end());
}
// Queues three draws: packet number, padding length, padding bytes. A padding of 27 bytes is
// queued as 26, since the responder adds 1. The padding must not be empty, because size() - 1
// would wrap, and the size less 1 must fit under the responder's mask.
void script_entropy(const PacketEntropy& e) {
  script_u32_be(e.pkt_num);
  script_u32_be(static_cast<std::uint32_t>(e.padding.size() - 1));  // padding length 1 + (r & mask)
  scripted_random.insert(scripted_random.end(), e.padding.begin(), e.padding.end());
}

// The same handshake with our responder as Bob, its random draws scripted to the test
// responder's inputs; only its own connection id differs (the TokenRequest's destination id).
int dump_responder(const Alice& a, const testing::ResponderInputs& inputs) {
  // The script carries no labels, so the order of the inserts below is the contract: token, Retry
  // entropy, ephemeral key, SessionCreated entropy. A draw added or moved in the responder has to
  // be added or moved here too, or later draws receive the wrong bytes.
  scripted_random.clear();
  std::array<std::uint8_t, 8> token;
  // The token is queued least significant byte first: 0x0102030405060708 becomes 08 07 06 05 04 03
  // 02 01.
  put_u64_le(token.data(), inputs.token);
  scripted_random.insert(scripted_random.end(), token.begin(), token.end());
  script_entropy(inputs.retry);
  scripted_random.insert(scripted_random.end(), inputs.ephemeral_key.begin(), inputs.ephemeral_key.end());
  script_entropy(inputs.session_created);

  // A second, fresh initiator, since the one in dump() has already finished its handshake.
  auto alice = a.start();
  auto token_request = alice.take_token_request();
  auto reader = HeaderReader::create(token_request, a.bob.intro_key);
  if (!reader || reader->dst_id() != kDstId) return fail("responder: token request header");
  auto kind = reader->parse(a.bob.intro_key);
  if (!kind || !kind->get<HeaderKind::TokenRequest>()) return fail("responder: token request kind");
  // The responder's time is passed in, as its random draws are: the Retry timestamp here, then the
  // SessionCreated timestamp, then kNow. This keeps its packets independent of the real clock.
  auto created = InboundHandshake::create(
      InboundHandshakeParams{kAliceAddress, kDstId, kind->get<HeaderKind::TokenRequest>()->src_id, a.bob.intro_key,
                             a.bob.static_key, initial_noise_state(a.bob.static_key.public_key()), kNetId,
                             &fill_scripted},
      token_request, kind->get<HeaderKind::TokenRequest>()->pkt_num, inputs.retry.timestamp);
  if (!created) return fail("responder refused the token request: " + created.error().debug());
  put("inb_retry", created->retry);
  auto& bob = created->handshake;
  // Hands one datagram to the responder and returns the packet it answers with, whether the
  // handshake goes on (Send) or ends (Complete). A refusal and an outcome without a packet both
  // give nullopt, which the caller reports.
  auto send_of = [&](std::vector<std::uint8_t> d, std::uint32_t now) -> std::optional<std::vector<std::uint8_t>> {
    // The id itself is not used; each datagram goes through a HeaderReader before on_packet, as
    // the token request did above.
    if (auto reader = HeaderReader::create(d, a.bob.intro_key)) (void)reader->dst_id();
    auto step = bob.on_packet(d, now);
    if (!step) return std::nullopt;
    if (auto* send = std::get_if<InboundHandshake::Send>(&*step)) return send->packet;
    if (auto* done = std::get_if<InboundHandshake::Complete>(&*step)) return done->first_data_packet;
    return std::nullopt;
  };
  auto sr = step_of(alice, created->retry);
  if (!sr) return 1;
  // std::get throws unless the initiator answered with a packet, so an unexpected outcome cannot
  // pass unnoticed.
  auto session_created = send_of(std::get<OutboundHandshake::Send>(*sr).packet, inputs.session_created.timestamp);
  if (!session_created) return fail("responder refused the session request");
  put("inb_session_created", *session_created);
  auto sc = step_of(alice, *session_created);
  if (!sc) return 1;
  auto first = send_of(std::get<OutboundHandshake::Send>(*sc).packet, kNow);
  if (!first) return fail("responder refused the session confirmed");
  put("inb_first_ack", *first);
  return 0;
}

// One Data packet per block kind, from Alice to Bob, and a few from Bob to Alice.
void dump_data_packets(const Alice& a, const DataPhaseKeys& keys) {
  const auto fragment = testing::pattern_bytes(1200, 0x31);
  const auto message = *i2np::Message::serialize_short(
      i2np::Message{i2np::MessageType::DatabaseStore, 0xa1b2c3d4, std::chrono::seconds(1'700'000'060),
                    testing::pattern_bytes(300, 0x12)});
  const std::vector<AckRange> ranges{{1, 2}, {2, 3}, {255, 0}};
  put("msg_i2np", message);
  put("msg_fragment", fragment);

  // Returns a new builder for each packet, so no block carries over into the next one. Direction
  // decides the connection id, the intro key and the key set together; to_alice below swaps all
  // three.
  auto to_bob = [&](std::uint32_t pkt) {
    DataMessageBuilder b;
    b.with_dst_id(kDstId).with_pkt_num(pkt).with_intro_key(a.bob.intro_key).with_keys(keys.ab);
    return b;
  };
  auto to_alice = [&](std::uint32_t pkt) {
    DataMessageBuilder b;
    b.with_dst_id(kSrcId).with_pkt_num(pkt).with_intro_key(a.alice.intro_key).with_keys(keys.ba);
    return b;
  };
  put("data_i2np", to_bob(1).with_i2np(message).build());
  put("data_first_fragment",
      to_bob(2).with_first_fragment(i2np::MessageType::Garlic, 0x0badcafe, 1'700'000'070, fragment).build());
  // Uses the message id of the first fragment above, with fragment number 1 and the last flag
  // unset; the next packet is number 2 with the flag set and only 600 bytes.
  put("data_follow_on", to_bob(3).with_follow_on_fragment(0x0badcafe, 1, false, std::span(fragment).first(1200)).build());
  put("data_follow_on_last", to_bob(4).with_follow_on_fragment(0x0badcafe, 2, true, std::span(fragment).first(600)).build());
  put("data_ack_only", to_bob(5).with_ack(7, 3, std::nullopt).build());
  put("data_ack_ranges", to_bob(6).with_ack(1000, 5, std::span<const AckRange>(ranges)).build());
  put("data_termination",
      to_bob(7).with_termination(error::TerminationReason::Kind::InvalidRouterInfo, 1234).build());
  // No block is added, so this shows what the builder makes of an empty message.
  put("data_empty", to_bob(8).build());
  // Two blocks in one packet, and a packet number with four different bytes, so its byte order
  // shows in the output.
  put("data_i2np_ack",
      to_bob(0x01020304).with_i2np(message).with_ack(9, 0, std::span<const AckRange>(ranges).first(1)).build());
  put("data_to_alice_ack", to_alice(1).with_ack(3, 3, std::nullopt).build());
  put("data_to_alice_termination",
      to_alice(2).with_termination(error::TerminationReason::ssu2_handshake_error(2), 7).build());

  // Packets 7, 4 and 3 are left out, so the received numbers form three runs, 10 to 8, 6 to 5 and
  // 2 to 0, with two gaps for the ack block to describe.
  AckManager acks;
  for (std::uint32_t p : {10u, 9u, 8u, 6u, 5u, 2u, 1u, 0u}) acks.register_pkt(p);
  const auto info = acks.ack_info();
  std::vector<std::uint8_t> block;
  // When the manager reports no ranges, the block is written with an empty list.
  write_ack_block(block, info.ack_through, info.num_acks, info.ranges.value_or(std::vector<AckRange>{}));
  put("ack_example_block", block);
}

// Prints the inputs first, then each packet as the handshake produces it. The Data packets come
// after the handshake because they need its keys, and the run with our own responder comes last.
int dump() {
  Alice a;
  a.print();
  auto inputs = testing::default_responder_inputs(13);
  // Eight different bytes, so the token's byte order can be seen in the packets.
  inputs.token = 0x0102030405060708;
  put_u64("token", inputs.token);
  put_u64("bob_id", inputs.bob_id);
  put("y_priv", inputs.ephemeral_key);
  put_u64("retry_pkt_num", inputs.retry.pkt_num);
  put_u64("retry_timestamp", inputs.retry.timestamp);
  put("retry_padding", inputs.retry.padding);
  put_u64("sc_pkt_num", inputs.session_created.pkt_num);
  put_u64("sc_timestamp", inputs.session_created.timestamp);
  put("sc_padding", inputs.session_created.padding);
  put_u64("first_ack_pkt_num", inputs.first_ack_pkt_num);
  fmt::print("alice_address {}\n", kAliceAddress.to_string());

  auto alice = a.start();
  testing::TestResponder bob(a.bob, kAliceAddress, inputs);
  auto token_request = alice.take_token_request();
  put("token_request", token_request);
  auto retry = bob.on_datagram(token_request);
  if (!retry) return fail("responder: " + bob.last_error());
  put("retry", *retry);
  auto sr = step_of(alice, *retry);
  if (!sr) return 1;
  auto session_request = std::get<OutboundHandshake::Send>(*sr).packet;
  put("session_request", session_request);
  auto created = bob.on_datagram(session_request);
  if (!created) return fail("responder: " + bob.last_error());
  put("session_created", *created);
  auto sc = step_of(alice, *created);
  if (!sc) return 1;
  auto confirmed = std::get<OutboundHandshake::Send>(*sc).packet;
  put("session_confirmed", confirmed);
  auto first_ack = bob.on_datagram(confirmed);
  if (!first_ack) return fail("responder: " + bob.last_error());
  put("first_ack", *first_ack);
  // The responder's first Data packet is what completes the handshake for Alice; the data phase
  // keys are available only from this step.
  auto done = step_of(alice, *first_ack);
  if (!done) return 1;
  auto* complete = std::get_if<OutboundHandshake::Complete>(&*done);
  if (complete == nullptr) return fail("handshake did not complete");
  put_keys(complete->keys);
  dump_data_packets(a, complete->keys);
  // The exit status covers this second run too: it can be 1 after all the lines above were
  // printed.
  return dump_responder(a, inputs);
}

// Feeds the model's packets, in the order they come, and prints what the initiator and our Data
// packet reader made of them.
int accept() {
  Alice a;
  // Starts from the same inputs as dump(). The TokenRequest is taken and dropped, as the answers
  // come from stdin.
  auto alice = a.start();
  (void)alice.take_token_request();
  put("alice_router_info", a.alice.bytes);
  std::optional<DataPhaseKeys> keys;
  std::string name, hex;
  while (std::cin >> name >> hex) {
    auto bytes = testing::from_hex(hex);
    // These names go to the initiator; any other name is treated as a Data packet.
    if (name == "retry" || name == "session_created" || name == "first_ack" || name == "stray") {
      auto handed = testing::forwarded(bytes, a.alice.intro_key, a.bob.intro_key, kSrcId);
      auto step = alice.on_packet(handed, kNow);
      // A refusal is printed as a result and the loop goes on with the same initiator, so one
      // input can hold both bad and good packets.
      if (!step) {
        fmt::print("{}_error {}\n", name, step.error().debug());
        continue;
      }
      if (auto* send = std::get_if<OutboundHandshake::Send>(&*step)) put(name + "_answer", send->packet);
      if (std::holds_alternative<OutboundHandshake::Ignored>(*step)) fmt::print("{}_ignored -\n", name);
      if (auto* complete = std::get_if<OutboundHandshake::Complete>(&*step)) {
        put_keys(complete->keys);
        put("first_ack_payload", complete->first_pkt.payload);
        // Moved only after put_keys has printed them; from here on Data packets can be opened.
        keys = std::move(complete->keys);
      }
      continue;
    }
    // Unlike a refused packet, this ends the run, since nothing can be opened without keys.
    if (!keys) return fail("data before the handshake completed");
    // Only packets from Bob to Alice can be opened here: Alice's intro key and the ba keys.
    auto opened = open_data_packet(bytes, a.alice.intro_key, keys->ba);
    if (!opened) {
      fmt::print("{}_error {}\n", name, opened.error().debug());
      continue;
    }
    auto blocks = Block::parse_multiple(opened->payload);
    if (!blocks) {
      fmt::print("{}_blocks_error -\n", name);
      continue;
    }
    fmt::print("{}_pkt_num {}\n", name, opened->pkt_num);
    for (const auto& block : *blocks) fmt::print("{}_block {}\n", name, block.debug());
  }
  // The status tells only whether the handshake completed; refused packets show up in the output
  // alone.
  return keys ? 0 : fail("the handshake never completed");
}

}  // namespace

// Any argument other than "accept" is ignored and the vectors are dumped.
int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "accept") return accept();
  return dump();
}
