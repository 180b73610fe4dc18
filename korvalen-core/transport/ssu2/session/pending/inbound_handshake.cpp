/*
 * Carries the responder through the SSU2 Noise handshake without touching sockets or timers: the
 * caller passes in bytes and the current time and sends whatever comes back. A TokenRequest is
 * answered with a Retry, a SessionRequest with SessionCreated, and a SessionConfirmed yields the
 * data keys and the first data packet. `on_packet` picks the handler by the current state, and an
 * error from it is final. `noise_` carries the running hash and chaining key from one message to
 * the next, so the order of the mixing calls is part of the protocol and must match the
 * initiator's. `open_token_request` and the free `build_retry` keep no state and work without a
 * handshake object.
 */
#include "korvalen-core/transport/ssu2/session/pending/inbound_handshake.hpp"

#include <algorithm>

#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/transport/ssu2/message/data_packet.hpp"
#include "korvalen-core/transport/ssu2/message/header.hpp"
#include "korvalen-core/transport/ssu2/message/router_keys.hpp"
#include "korvalen-base/log/limited.hpp"

namespace korvalen_core::transport::ssu2 {

namespace {

using crypto::chachapoly::ChaChaPoly;
using crypto::chachapoly::kTagSize;

Error ssu2(error::Ssu2Error e) { return Error(std::move(e)); }

// Decrypts over the ciphertext itself. The span keeps its length, so after success its last
// `kTagSize` bytes are not plaintext and callers cut them off with `plaintext_of`. A buffer too
// short for a tag counts as a failed decryption.
bool open_in_place(HeaderKey key, std::uint64_t nonce, std::span<const std::uint8_t> ad, std::span<std::uint8_t> buffer) {
  if (buffer.size() < kTagSize) return false;
  return static_cast<bool>(ChaChaPoly::with_nonce(key, nonce).decrypt_with_ad_in_place(ad, buffer));
}

// Needs a buffer that `open_in_place` accepted; with fewer than `kTagSize` bytes the subtraction
// would wrap around.
std::span<const std::uint8_t> plaintext_of(std::span<const std::uint8_t> opened) {
  return opened.first(opened.size() - kTagSize);
}

// A copy rather than a view, because callers mix the ciphertext into the hash before they decrypt,
// while decryption needs the hash as it was before that.
std::array<std::uint8_t, 32> hash_copy(const crypto::NoiseState& noise) {
  std::array<std::uint8_t, 32> h;
  std::copy(noise.h().begin(), noise.h().end(), h.begin());
  return h;
}

// Reads big-endian on any platform, so the bytes 00 00 01 02 give 258; `random_u64` reads its
// eight bytes little-endian.
std::uint32_t random_u32(FillRandom fill) {
  std::array<std::uint8_t, 4> bytes;
  fill(bytes);
  return get_u32_be(bytes.data());
}

std::uint64_t random_u64(FillRandom fill) {
  std::array<std::uint8_t, 8> bytes;
  fill(bytes);
  return get_u64_le(bytes.data());
}

// Draws in a fixed order: packet number, then the number `padding_len` maps to a length, then the
// padding bytes. Changing the order changes the packets a repeatable random source produces.
PacketEntropy draw_entropy(FillRandom fill, std::uint32_t now, std::size_t (*padding_len)(std::uint32_t)) {
  PacketEntropy entropy;
  entropy.pkt_num = random_u32(fill);
  entropy.timestamp = now;
  entropy.padding.resize(padding_len(random_u32(fill)));
  fill(entropy.padding);
  return entropy;
}

}  // namespace

#define INBOUND_FIELDS KV("dst_id", dst_id_), KV("src_id", src_id_)

InboundHandshake::InboundHandshake(InboundHandshakeParams params, std::uint64_t token)
    : address_(params.address),
      dst_id_(params.dst_id),
      src_id_(params.src_id),
      intro_key_(params.intro_key),
      static_key_(std::move(params.static_key)),
      noise_(std::move(params.noise)),
      net_id_(params.net_id),
      fill_random_(params.fill_random),
      state_(AwaitingSessionRequest{token}) {}

// Returns nothing on success. The payload is decrypted in place, so the same bytes cannot be
// opened a second time; its blocks are only checked for being well formed and then dropped.
std::optional<Error> open_token_request(HeaderKey intro_key, std::uint64_t dst_id, std::uint64_t src_id,
                                        std::span<std::uint8_t> token_request, std::uint32_t pkt_num) {
  // Guarantees that the header can be split off below and that a whole tag follows it.
  if (token_request.size() < kLongHeaderLen + kTagSize) return ssu2(error::Ssu2Error::Chacha{});
  auto payload = token_request.subspan(kLongHeaderLen);
  if (!open_in_place(intro_key, pkt_num, token_request.first(kLongHeaderLen), payload)) {
    return ssu2(error::Ssu2Error::Chacha{});
  }
  if (!Block::parse_multiple(plaintext_of(payload))) {
    KLOG_WARN_LIMITED(kInboundTarget, "failed to parse message blocks", KV("dst_id", dst_id), KV("src_id", src_id));
    return ssu2(error::Ssu2Error::Malformed{});
  }
  return std::nullopt;
}

std::vector<std::uint8_t> build_retry(const RetryFields& fields, FillRandom fill_random, std::uint32_t now,
                                      std::size_t max_len) {
  auto entropy = draw_entropy(fill_random, now, retry_padding_len);
  // Header, DateTime, Address and the tag; a Padding block adds its 3 bytes and its padding.
  const std::size_t address_len = fields.address.ip().is_v4() ? 6 : 18;
  // DateTime takes 7 bytes and Address 3 plus port and IP. With a 32-byte long header and a
  // 16-byte tag that makes 64 bytes for IPv4 and 76 for IPv6.
  const std::size_t bare = kLongHeaderLen + 7 + 3 + address_len + kTagSize;
  // The comparison comes first because the unsigned subtraction would wrap for a small `max_len`.
  // For IPv4, a `max_len` of 70 leaves 70 - 64 - 3 = 3 bytes of padding.
  const std::size_t room = max_len > bare + 3 ? max_len - bare - 3 : 0;
  if (entropy.padding.size() > room) entropy.padding.resize(room);
  RetryBuilder builder;
  builder.with_dst_id(fields.dst_id)
      .with_src_id(fields.src_id)
      .with_token(fields.token)
      .with_address(fields.address)
      .with_intro_key(fields.intro_key)
      .with_net_id(fields.net_id);
  // At exactly `bare + 3` the block stays, with no padding in it; one byte less and the block has
  // to go as well. `bare` is the smallest Retry built here, whatever `max_len` says.
  if (max_len < bare + 3) builder.without_padding_block();
  return builder.with_entropy(std::move(entropy)).build();
}

InboundHandshake InboundHandshake::awaiting_session_request(InboundHandshakeParams params, std::uint64_t token) {
  return InboundHandshake(std::move(params), token);
}

ErrorOr<InboundHandshake::Created> InboundHandshake::create(InboundHandshakeParams params,
                                                            std::span<std::uint8_t> token_request,
                                                            std::uint32_t pkt_num, std::uint32_t now) {
  if (auto failed = open_token_request(params.intro_key, params.dst_id, params.src_id, token_request, pkt_num)) {
    return err(std::move(*failed));
  }
  // Drawn before the next line moves `params` away.
  const auto token = random_u64(params.fill_random);
  InboundHandshake handshake(std::move(params), token);
  auto retry = handshake.build_retry(handshake.src_id_, token, now);
  KLOG_TRACE(kInboundTarget, "handle `TokenRequest`", KV("dst_id", handshake.dst_id_), KV("src_id", handshake.src_id_),
             KV("pkt_num", pkt_num), KV("token", token));
  return Created{std::move(handshake), std::move(retry)};
}

// The destination is a parameter because a repeated TokenRequest may name another source id than
// the first one; the source id is this side's own `dst_id_`.
std::vector<std::uint8_t> InboundHandshake::build_retry(std::uint64_t dst_id, std::uint64_t token,
                                                        std::uint32_t now) const {
  return ssu2::build_retry(RetryFields{address_, dst_id, dst_id_, token, intro_key_, net_id_}, fill_random_, now);
}

// The numbers follow the order of the alternatives in `State`, so reordering that variant changes
// these texts without a compile error.
std::string InboundHandshake::state_text() const {
  switch (state_.index()) {
    case 0: return "PendingSessionState::AwaitingSessionRequest";
    case 1: return "PendingSessionState::AwaitingSessionConfirmed";
    default: return "PendingSessionState::Poisoned";
  }
}

std::uint64_t InboundHandshake::token() const noexcept {
  const auto* state = std::get_if<AwaitingSessionRequest>(&state_);
  return state != nullptr ? state->token : 0;
}

ErrorOr<InboundHandshake::Step> InboundHandshake::on_packet(std::span<std::uint8_t> datagram, std::uint32_t now,
                                                            UnsupportedTypeLog log) {
  // The handlers work on this local while `state_` is already poisoned. A return path that should
  // let the handshake go on must assign `state_` first; forgetting that ends the handshake at the
  // next datagram.
  State state = std::exchange(state_, PoisonedState{});
  if (auto* s = std::get_if<AwaitingSessionRequest>(&state)) return on_session_request_state(*s, datagram, now, log);
  if (auto* s = std::get_if<AwaitingSessionConfirmed>(&state)) return on_session_confirmed(std::move(*s), datagram, log);
  // Reached after an error and also after success, since completing the handshake does not set a
  // new state.
  KLOG_WARN(kInboundTarget, "inbound session state is poisoned", INBOUND_FIELDS);
  return Step{Poisoned{}};
}

ErrorOr<InboundHandshake::Step> InboundHandshake::on_session_request_state(AwaitingSessionRequest state,
                                                                            std::span<std::uint8_t> datagram,
                                                                            std::uint32_t now,
                                                                            UnsupportedTypeLog log) {
  // Both messages that are welcome in this state have their headers opened with our own intro key
  // alone; SessionConfirmed needs a derived key as well.
  auto reader = HeaderReader::create(datagram, intro_key_);
  if (!reader) return err(std::move(reader).error());
  // Bytes 0-7 arrive unmasked: the socket read the destination id from them.
  auto kind = reader->parse(intro_key_, log);
  if (!kind) return err(std::move(kind).error());
  if (const auto* repeated = kind->get<HeaderKind::TokenRequest>()) {
    if (repeated->net_id != net_id_) return err(ssu2(error::Ssu2Error::NetworkMismatch{}));
    // A duplicated or resent TokenRequest: the same token again, or the initiator, which keeps
    // the first Retry it reads, would present a token we no longer hold.
    KLOG_DEBUG(kInboundTarget, "received unexpected `TokenRequest`", KV("local_dst_id", dst_id_),
               KV("local_src_id", src_id_), KV("remote_src_id", repeated->src_id), KV("pkt_num", repeated->pkt_num),
               KV("token", state.token));
    // Goes to the id named in the repeated packet; `src_id_` keeps the value from the start.
    auto retry = build_retry(repeated->src_id, state.token, now);
    // Puts the token back, so the SessionRequest that answers either Retry is still accepted.
    state_ = state;
    return Step{Send{Ssu2MessageType::Retry, std::move(retry)}};
  }
  if (const auto* request = kind->get<HeaderKind::SessionRequest>()) {
    return on_session_request(*request, state.token, datagram, now);
  }
  KLOG_DEBUG(kInboundTarget, "unexpected message, expected `SessionRequest`", INBOUND_FIELDS, KV("kind", kind->debug()));
  // Any other kind ends the handshake in this state, whereas `on_session_confirmed` ignores what
  // it does not expect.
  return err(ssu2(error::Ssu2Error::UnexpectedMessage{}));
}

ErrorOr<InboundHandshake::Step> InboundHandshake::on_session_request(const HeaderKind::SessionRequest& request,
                                                                      std::uint64_t token,
                                                                      std::span<std::uint8_t> datagram,
                                                                      std::uint32_t now) {
  // Network id, token and length are checked before the first change to `noise_` and before any
  // key agreement is computed.
  if (request.net_id != net_id_) return err(ssu2(error::Ssu2Error::NetworkMismatch{}));
  KLOG_TRACE(kInboundTarget, "handle `SessionRequest`", INBOUND_FIELDS, KV("pkt_num", request.pkt_num),
             KV("token", token), KV("recv_token", request.token));
  if (request.token != token) {
    KLOG_DEBUG(kInboundTarget, "token mismatch", INBOUND_FIELDS, KV("pkt_num", request.pkt_num), KV("token", token),
               KV("recv_token", request.token));
    return err(ssu2(error::Ssu2Error::TokenMismatch{}));
  }
  if (datagram.size() < kEphemeralHeaderLen + kTagSize) return err(ssu2(error::Ssu2Error::Chacha{}));

  const crypto::StaticPublicKey x(request.ephemeral_key);
  noise_.mix_hash(datagram.first(kLongHeaderLen));
  noise_.mix_hash(x);
  // First key agreement, our static key with the initiator's ephemeral key; the result opens the
  // payload of this message.
  auto k1 = noise_.mix_key(static_key_, x);
  if (!k1) return err(ssu2(error::Ssu2Error(k1.error())));
  // Has to be derived now: it depends on the chaining key as it stands after the SessionRequest,
  // and the `mix_key` for `k2` below replaces that.
  const auto created_header_key = derive_header_key(noise_.ck(), kSessionCreatedHeaderLabel);
  const auto ad = hash_copy(noise_);
  auto ciphertext = datagram.subspan(kEphemeralHeaderLen);
  // Must come before the decryption, which overwrites the ciphertext that both sides hash.
  noise_.mix_hash(ciphertext);
  const bool opened = open_in_place(k1->span(), 0, ad, ciphertext);
  *k1 = crypto::SecretBytes<32>();  // wipe the copy now
  if (!opened) return err(ssu2(error::Ssu2Error::Chacha{}));
  // Only the form of the blocks matters here; their contents are not used.
  if (!Block::parse_multiple(plaintext_of(ciphertext))) {
    KLOG_WARN_LIMITED(kInboundTarget, "malformed `SessionRequest` payload", INBOUND_FIELDS);
    return err(ssu2(error::Ssu2Error::Malformed{}));
  }

  crypto::SecretBytes<32> secret;
  fill_random_(secret.span());
  crypto::EphemeralPrivateKey y(secret.span());
  // Second key agreement, between the two ephemeral keys. `k2` encrypts SessionCreated with nonce
  // 0 and is kept for the first part of SessionConfirmed.
  auto k2 = noise_.mix_key(y, x);
  if (!k2) return err(ssu2(error::Ssu2Error(k2.error())));
  // The ids are swapped, since `src_id_` is the remote's and `dst_id_` ours.
  auto packet = SessionCreatedBuilder()
                    .with_dst_id(src_id_)
                    .with_src_id(dst_id_)
                    .with_ephemeral_key(y.public_key())
                    .with_address(address_)
                    .with_net_id(net_id_)
                    .with_entropy(draw_entropy(fill_random_, now, handshake_padding_len))
                    .build();
  // Header and ephemeral key are hashed in the clear, before `encrypt_header` masks them, and the
  // payload after its encryption. `encrypt_payload` takes the hash as associated data, so it must
  // run between these steps.
  noise_.mix_hash(packet.header());
  noise_.mix_hash(packet.ephemeral_key());
  packet.encrypt_payload(k2->span(), 0, noise_.h());
  packet.encrypt_header(intro_key_, created_header_key.span());
  noise_.mix_hash(packet.payload());

  // Holds what the next message needs: our ephemeral key for the last key agreement, the header
  // key from the current chaining key, and `k2`. `noise_` must stay untouched until then, which is
  // why a resend repeats the finished packet instead of building a new one.
  state_ = AwaitingSessionConfirmed{std::move(y), derive_header_key(noise_.ck(), kSessionConfirmedHeaderLabel), *k2};
  return Step{Send{Ssu2MessageType::SessionCreated, std::move(packet).into_bytes()}};
}

ErrorOr<InboundHandshake::Step> InboundHandshake::on_session_confirmed(AwaitingSessionConfirmed state,
                                                                        std::span<std::uint8_t> datagram,
                                                                        UnsupportedTypeLog log) {
  // Taken first, because opening the header and decrypting in place change the bytes; the digest
  // describes the datagram as it arrived.
  const auto digest = crypto::sha256(datagram);
  auto reader = HeaderReader::create(datagram, intro_key_);
  if (!reader) return err(std::move(reader).error());
  // Bytes 0-7 arrive unmasked: the socket read the destination id from them.
  auto kind = reader->parse(state.k_header_2.span(), log);
  const HeaderKind::SessionConfirmed* confirmed = kind ? kind->get<HeaderKind::SessionConfirmed>() : nullptr;
  // A header that does not parse and one of another kind are treated alike: neither ends the
  // handshake.
  if (confirmed == nullptr) {
    // A resent SessionRequest, say, which does not open under this key.
    if (kind) {
      KLOG_DEBUG(kInboundTarget, "unexpected message, expected `SessionConfirmed`", INBOUND_FIELDS,
                 KV("kind", kind->debug()));
    } else {
      KLOG_DEBUG(kInboundTarget, "unexpected message, expected `SessionConfirmed`", INBOUND_FIELDS,
                 KV("kind", kind.error()));
    }
    // Waiting can simply resume, as `noise_` and the keys in `state` have not been used yet.
    state_ = std::move(state);
    return Step{Ignored{}};
  }
  if (confirmed->pkt_num != 0) {
    KLOG_WARN_LIMITED(kInboundTarget, "`SessionConfirmed` contains non-zero packet number", INBOUND_FIELDS,
              KV("pkt_num", confirmed->pkt_num));
    return err(ssu2(error::Ssu2Error::Malformed{}));
  }
  KLOG_TRACE(kInboundTarget, "handle `SessionConfirmed`", INBOUND_FIELDS);
  // Covers the header and the encrypted static key with its tag. With a 16-byte short header that
  // is 16 + 32 + 16 = 64 bytes; a datagram of 70 passes, and its 6 remaining bytes are then
  // refused by `open_in_place` as too short for a tag.
  if (datagram.size() < kShortHeaderLen + 32 + kTagSize) return err(ssu2(error::Ssu2Error::Malformed{}));

  noise_.mix_hash(datagram.first(kShortHeaderLen));
  auto ad = hash_copy(noise_);
  auto static_part = datagram.subspan(kShortHeaderLen, 32 + kTagSize);
  noise_.mix_hash(static_part);
  // Nonce 1, because nonce 0 of this key was spent on the SessionCreated payload. The hash was
  // copied and the ciphertext mixed in beforehand, as for the SessionRequest.
  const bool static_opened = open_in_place(state.cipher_key.span(), 1, ad, static_part);
  // Cleared before the result is looked at, so the key is dropped on failure too.
  state.cipher_key = crypto::SecretBytes<32>();
  if (!static_opened) return err(ssu2(error::Ssu2Error::Chacha{}));
  const crypto::StaticPublicKey remote_static(std::span<const std::uint8_t, 32>(static_part.data(), 32));
  // Third key agreement, our ephemeral key with the remote's static key, which was only learned by
  // decrypting `static_part`.
  auto k3 = noise_.mix_key(state.ephemeral_key, remote_static);
  if (!k3) return err(ssu2(error::Ssu2Error(k3.error())));
  // Copied again because the hash now includes the encrypted static key. The payload itself is not
  // mixed in afterwards: the data keys below come from the chaining key alone.
  ad = hash_copy(noise_);
  auto payload = datagram.subspan(kShortHeaderLen + 32 + kTagSize);
  const bool payload_opened = open_in_place(k3->span(), 0, ad, payload);
  *k3 = crypto::SecretBytes<32>();
  if (!payload_opened) return err(ssu2(error::Ssu2Error::Chacha{}));

  auto blocks = Block::parse_multiple(plaintext_of(payload));
  if (!blocks) {
    KLOG_WARN_LIMITED(kInboundTarget, "failed to parse message blocks of `SessionConfirmed`");
    return err(ssu2(error::Ssu2Error::Malformed{}));
  }
  // The first RouterInfo block counts; other blocks in the message are not used.
  const auto info_block = std::find_if(blocks->begin(), blocks->end(), [](const Block& b) { return b.is<Block::RouterInfo>(); });
  if (info_block == blocks->end()) {
    KLOG_WARN_LIMITED(kInboundTarget, "`SessionConfirmed` doesn't include router info block");
    return err(ssu2(error::Ssu2Error::Malformed{}));
  }
  const auto& info = info_block->get<Block::RouterInfo>()->router_info;
  // Needed to build packets for the remote, starting with the first data packet below.
  const auto remote_intro_key = ssu2_intro_key(info);
  if (!remote_intro_key) {
    KLOG_WARN_LIMITED(kInboundTarget, "router info doesn't contain ssu2 intro key");
    return err(ssu2(error::Ssu2Error::Malformed{}));
  }
  const auto published_static = ssu2_static_key(info);
  // Ties the router info to the peer: the router id reported below comes from `info`, and this
  // comparison links it to the static key used in the handshake.
  if (!published_static || !std::equal(published_static->begin(), published_static->end(), remote_static.bytes().begin())) {
    return err(ssu2(error::Ssu2Error::Malformed{}));
  }

  auto keys = derive_data_keys(noise_.ck());
  // Acknowledges SessionConfirmed, whose packet number was checked to be 0. It uses up packet
  // number 0 under the sending keys `ba`, so later packets under these keys need other numbers.
  auto first = DataMessageBuilder()
                   .with_dst_id(src_id_)
                   .with_pkt_num(0)
                   .with_intro_key(*remote_intro_key)
                   .with_keys(keys.ba)
                   .with_ack(0, 0, std::nullopt)
                   .build();
  // `info` refers into `blocks`, so the id and intro key are taken out here while that is still
  // alive.
  return Step{Complete{info.identity.id(), *remote_intro_key, std::move(keys),
                       std::move(first), digest}};
}

#undef INBOUND_FIELDS

}  // namespace korvalen_core::transport::ssu2
