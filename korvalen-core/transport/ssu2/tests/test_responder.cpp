/*
 * Runs Bob's half of one handshake: on_datagram finds a datagram's kind and passes it to a
 * handler, which opens it and builds the reply. The handlers share noise_, whose hash and chaining
 * key must go through the same steps in the same order as Alice's. on_session_request leaves
 * session_created_ and pending_key_ for on_session_confirmed, which sets keys_ once its checks
 * have passed. A refusal goes through fail() and yields no reply.
 */
#include "korvalen-core/transport/ssu2/tests/test_responder.hpp"

#include <algorithm>

#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/transport/ssu2/message/header.hpp"
#include "korvalen-core/transport/ssu2/message/router_keys.hpp"

namespace korvalen_core::transport::ssu2::testing {

namespace {

using crypto::chachapoly::ChaChaPoly;

// Decrypts in place and returns false if authentication fails. The buffer ends with the 16-byte
// tag. Its ciphertext is gone afterwards, so callers that hash it do so first.
bool open(std::span<const std::uint8_t, 32> key, std::uint64_t nonce, std::span<const std::uint8_t> ad,
          std::span<std::uint8_t> buffer) {
  return static_cast<bool>(ChaChaPoly::with_nonce(key, nonce).decrypt_with_ad_in_place(ad, buffer));
}

PacketEntropy entropy(std::uint8_t seed, std::size_t padding, std::uint32_t ts) {
  PacketEntropy e;
  // seed % 15 keeps the sum within 32 bits: seed 16 gives 0x10000000 + 15632 + 1.
  e.pkt_num = 0x10000000u * (seed % 15) + seed * 977u + 1;
  e.timestamp = ts;
  for (std::size_t i = 0; i < padding; ++i) e.padding.push_back(static_cast<std::uint8_t>(seed * 3 + i));
  return e;
}

}  // namespace

ResponderInputs default_responder_inputs(std::uint8_t seed) {
  ResponderInputs in;
  for (std::size_t i = 0; i < 32; ++i) in.ephemeral_key[i] = static_cast<std::uint8_t>(seed * 13 + i * 7 + 5);
  in.retry = entropy(seed, 1 + seed % 64, 1'700'000'100);
  in.session_created = entropy(static_cast<std::uint8_t>(seed + 1), 1 + (seed * 7) % 128, 1'700'000'101);
  in.first_ack_pkt_num = 0;
  return in;
}

// bob is kept by reference and must outlive the responder.
TestResponder::TestResponder(const TestRouter& bob, korvalen_base::net::SocketAddr alice_address,
                             ResponderInputs inputs)
    : bob_(bob),
      alice_address_(alice_address),
      inputs_(std::move(inputs)),
      noise_(initial_noise_state(bob.static_key.public_key())) {}

std::optional<std::vector<std::uint8_t>> TestResponder::fail(std::string why) {
  last_error_ = std::move(why);
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> TestResponder::on_datagram(std::vector<std::uint8_t> d) {
  // Reading a header unmasks it in place, so the kind is found on a copy and the handler gets the
  // bytes as they came.
  auto copy = d;
  auto reader = HeaderReader::create(copy, bob_.intro_key);
  if (!reader) return fail("short");
  (void)reader->dst_id();
  auto kind = reader->parse(bob_.intro_key);
  if (kind && kind->get<HeaderKind::TokenRequest>()) return on_token_request(d);
  if (kind && kind->get<HeaderKind::SessionRequest>()) return on_session_request(d);
  // A SessionConfirmed header is masked with a key from the handshake, so the intro key doesn't
  // reveal its kind; whatever isn't recognised goes here.
  return on_session_confirmed(d);
}

std::optional<std::vector<std::uint8_t>> TestResponder::on_token_request(std::vector<std::uint8_t>& d) {
  auto reader = HeaderReader::create(d, bob_.intro_key);
  (void)reader->dst_id();
  auto kind = reader->parse(bob_.intro_key);
  // Needs no null check: on_datagram has already parsed the same bytes to this kind with the same
  // key.
  const auto* request = kind->get<HeaderKind::TokenRequest>();
  if (d[13] != 2) return fail("token request header");
  if (!open(bob_.intro_key, request->pkt_num, std::span(d).first(kLongHeaderLen), std::span(d).subspan(kLongHeaderLen))) {
    return fail("token request payload");
  }
  // SessionCreated and the first ack are addressed with this id, so a TokenRequest has to come
  // first.
  alice_id_ = request->src_id;
  return RetryBuilder()
      .with_dst_id(request->src_id)
      .with_src_id(inputs_.bob_id)
      .with_token(inputs_.token)
      .with_address(alice_address_)
      .with_intro_key(bob_.intro_key)
      .with_net_id(inputs_.net_id)
      .with_entropy(inputs_.retry)
      .build();
}

std::optional<std::vector<std::uint8_t>> TestResponder::on_session_request(std::vector<std::uint8_t>& d) {
  ++session_requests_;
  // noise_ is already past this message, and mixing it in twice would break the SessionConfirmed
  // that follows.
  if (session_created_) return session_created_;  // a resend: the same answer
  auto reader = HeaderReader::create(d, bob_.intro_key);
  (void)reader->dst_id();
  auto kind = reader->parse(bob_.intro_key);
  const auto* request = kind->get<HeaderKind::SessionRequest>();
  if (request->token != inputs_.token) return fail("token");
  const crypto::StaticPublicKey x(request->ephemeral_key);
  noise_.mix_hash(std::span(d).first(32));
  noise_.mix_hash(x);
  auto k = noise_.mix_key(bob_.static_key, x);
  if (!k) return fail("session request dh");
  std::array<std::uint8_t, 32> ad;
  // The payload is authenticated against the hash before its own ciphertext, so h is saved before
  // the next mix changes it.
  std::copy(noise_.h().begin(), noise_.h().end(), ad.begin());
  noise_.mix_hash(std::span(d).subspan(kEphemeralHeaderLen));
  if (!open(k->span(), 0, ad, std::span(d).subspan(kEphemeralHeaderLen))) return fail("session request payload");
  alice_ephemeral_ = x;

  // Derived here because the mix_key for SessionCreated below replaces the chaining key.
  const auto header_key = derive_header_key(noise_.ck(), kSessionCreatedHeaderLabel);
  crypto::EphemeralPrivateKey y(inputs_.ephemeral_key);
  auto packet = SessionCreatedBuilder()
                    .with_dst_id(alice_id_)
                    .with_src_id(inputs_.bob_id)
                    .with_ephemeral_key(y.public_key())
                    .with_address(alice_address_)
                    .with_net_id(inputs_.net_id)
                    .with_entropy(inputs_.session_created)
                    .build();
  noise_.mix_hash(packet.header());
  noise_.mix_hash(packet.ephemeral_key());
  auto k2 = noise_.mix_key(y, x);
  if (!k2) return fail("session created dh");
  packet.encrypt_payload(k2->span(), 0, noise_.h());
  // SSU2 draws the header masks from the end of the packet, so the payload is encrypted first. The
  // header was hashed above while still plain.
  packet.encrypt_header(bob_.intro_key, header_key.span());
  noise_.mix_hash(packet.payload());
  session_created_ = std::move(packet).into_bytes();
  // Nonce 0 of this key went to the payload above; nonce 1 opens Alice's static key in
  // SessionConfirmed.
  pending_key_ = *k2;
  return session_created_;
}

std::optional<std::vector<std::uint8_t>> TestResponder::on_session_confirmed(std::vector<std::uint8_t>& d) {
  if (!session_created_) return fail("no session created yet");
  if (keys_) {
    // Resent SessionConfirmed: acknowledge again.
    return first_ack_;
  }
  const auto header_key = derive_header_key(noise_.ck(), kSessionConfirmedHeaderLabel);
  auto reader = HeaderReader::create(d, bob_.intro_key);
  (void)reader->dst_id();
  auto kind = reader->parse(header_key.span());
  if (!kind || !kind->get<HeaderKind::SessionConfirmed>()) return fail("not a session confirmed");
  // Byte 13 holds the fragment number and the total, so 1 means fragment 0 of 1.
  if (kind->get<HeaderKind::SessionConfirmed>()->pkt_num != 0 || d[13] != 1) return fail("confirmed header");
  // Header, 32-byte key with its tag, and at least the payload's tag: below 80 bytes the size
  // arithmetic further down would wrap.
  if (d.size() < 16 + 48 + 16) return fail("confirmed short");
  noise_.mix_hash(std::span(d).first(16));
  std::array<std::uint8_t, 32> ad;
  std::copy(noise_.h().begin(), noise_.h().end(), ad.begin());
  noise_.mix_hash(std::span(d).subspan(16, 48));
  if (!open(pending_key_.span(), 1, ad, std::span(d).subspan(16, 48))) return fail("static key part");
  const crypto::StaticPublicKey alice_static(std::span<const std::uint8_t, 32>(d.data() + 16, 32));
  crypto::EphemeralPrivateKey y(inputs_.ephemeral_key);
  auto k = noise_.mix_key(y, alice_static);
  if (!k) return fail("confirmed dh");
  std::copy(noise_.h().begin(), noise_.h().end(), ad.begin());
  if (!open(k->span(), 0, ad, std::span(d).subspan(64))) return fail("confirmed payload");
  // A 500-byte datagram leaves 420 bytes of blocks between offset 64 and the tag.
  auto blocks = Block::parse_multiple(std::span(d).subspan(64, d.size() - 64 - 16));
  if (!blocks || blocks->empty() || !(*blocks)[0].is<Block::RouterInfo>()) return fail("router info block");
  const auto& info = (*blocks)[0].get<Block::RouterInfo>()->router_info;
  auto intro = ssu2_intro_key(info);
  if (!intro) return fail("router info doesn't contain ssu2 intro key");
  auto published_static = ssu2_static_key(info);
  // Ties the handshake to the router info: the key Alice used must be the one it publishes.
  if (!published_static || !std::equal(published_static->begin(), published_static->end(), alice_static.bytes().begin())) {
    return fail("static key differs from the router info");
  }
  alice_intro_key_ = *intro;
  confirmed_blocks_ = std::move(*blocks);
  keys_ = derive_data_keys(noise_.ck());
  // Acknowledges packet 0, the number SessionConfirmed was checked to carry.
  first_ack_ = DataMessageBuilder()
                   .with_dst_id(alice_id_)
                   .with_pkt_num(inputs_.first_ack_pkt_num)
                   .with_intro_key(alice_intro_key_)
                   .with_keys(keys_->ba)
                   .with_ack(0, 0, std::nullopt)
                   .build();
  return first_ack_;
}

}  // namespace korvalen_core::transport::ssu2::testing
