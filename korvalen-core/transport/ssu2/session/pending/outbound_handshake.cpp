/*
 * Runs the initiator's side of the SSU2 handshake, one datagram at a time: Retry gives
 * SessionRequest, SessionCreated gives SessionConfirmed, and the first Data packet that
 * authenticates gives the data phase keys. `on_packet` takes the state out, leaving
 * `PoisonedState`, and the handler must store a state again if the handshake is to go on. `noise_`
 * runs through all the steps, and its hash and chaining key must change in the same order as the
 * responder's. For that reason the handlers leave `noise_` untouched until they have accepted a
 * datagram's header.
 */
#include "korvalen-core/transport/ssu2/session/pending/outbound_handshake.hpp"

#include <algorithm>

#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/transport/ssu2/message/header.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_core::transport::ssu2 {

namespace {

using crypto::chachapoly::ChaChaPoly;
using crypto::chachapoly::kTagSize;

Error ssu2(error::Ssu2Error e) { return Error(std::move(e)); }

// Opens `buffer` (ciphertext and tag) in place.
bool open_in_place(HeaderKey key, std::uint64_t nonce, std::span<const std::uint8_t> ad, std::span<std::uint8_t> buffer) {
  // A buffer without room for the tag cannot be opened. A true result also tells callers that at
  // least `kTagSize` bytes were there.
  if (buffer.size() < kTagSize) return false;
  return static_cast<bool>(ChaChaPoly::with_nonce(key, nonce).decrypt_with_ad_in_place(ad, buffer));
}

}  // namespace

#define OUTBOUND_FIELDS KV("router_id", router_id_), KV("dst_id", dst_id_), KV("src_id", src_id_)

// `token_request_` is built from members rather than from `params`, so `dst_id_`, `src_id_`,
// `net_id_` and `remote_intro_key_` must be declared before it in the class: members are
// initialized in order of declaration, whatever the order of this list.
OutboundHandshake::OutboundHandshake(OutboundHandshakeParams params, const PacketEntropy& token_request,
                                     SessionRequestEntropy session_request)
    : router_id_(std::move(params.router_id)),
      dst_id_(params.dst_id),
      src_id_(params.src_id),
      noise_(std::move(params.noise)),
      remote_intro_key_(params.remote_intro_key),
      local_intro_key_(params.local_intro_key),
      net_id_(params.net_id),
      token_request_(build_token_request(dst_id_, src_id_, net_id_, remote_intro_key_, token_request)),
      state_(AwaitingRetry{std::move(params.local_static_key), params.remote_static_key,
                           std::move(params.local_router_info), std::move(session_request)}) {}

// The case numbers are positions in the `State` variant, so reordering its alternatives means
// changing them here too.
std::string OutboundHandshake::state_text() const {
  switch (state_.index()) {
    case 0: return "PendingSessionState::AwaitingRetry { .. }";
    case 1: return "PendingSessionState::AwaitingSessionCreated { .. }";
    case 2: return "PendingSessionState::AwaitingFirstAck";
    default: return "PendingSessionState::Poisoned";
  }
}

ErrorOr<OutboundHandshake::Step> OutboundHandshake::on_packet(std::span<std::uint8_t> datagram, std::uint32_t now,
                                                              UnsupportedTypeLog log) {
  // Each early error return below thus leaves the handshake poisoned without further code. For
  // example, a Retry with another network id returns `NetworkMismatch`, and the next datagram gets
  // `Poisoned`.
  State state = std::exchange(state_, PoisonedState{});
  if (auto* s = std::get_if<AwaitingRetry>(&state)) return on_retry(std::move(*s), datagram, now, log);
  if (auto* s = std::get_if<AwaitingSessionCreated>(&state)) return on_session_created(std::move(*s), datagram, log);
  if (auto* s = std::get_if<AwaitingFirstAck>(&state)) return on_first_ack(std::move(*s), datagram, log);
  KLOG_WARN(kOutboundTarget, "outbound session state is poisoned", OUTBOUND_FIELDS);
  return Step{Poisoned{}};
}

// Accepts a Retry and answers it with the SessionRequest. Unlike the later handlers it never puts
// its state back, so a datagram that is not a valid Retry ends the handshake.
ErrorOr<OutboundHandshake::Step> OutboundHandshake::on_retry(AwaitingRetry state, std::span<std::uint8_t> datagram,
                                                              std::uint32_t now, UnsupportedTypeLog log) {
  auto reader = HeaderReader::create(datagram, remote_intro_key_);
  if (!reader) return err(std::move(reader).error());
  // Bytes 0-7 arrive unmasked: the socket read the destination id from them.
  auto kind = reader->parse(remote_intro_key_, log);
  if (!kind) return err(std::move(kind).error());
  const auto* retry = kind->get<HeaderKind::Retry>();
  if (retry == nullptr) {
    KLOG_WARN(kOutboundTarget, "unexpected message, expected `Retry`", OUTBOUND_FIELDS, KV("kind", kind->debug()));
    return err(ssu2(error::Ssu2Error::UnexpectedMessage{}));
  }
  if (retry->net_id != net_id_) return err(ssu2(error::Ssu2Error::NetworkMismatch{}));
  KLOG_TRACE(kOutboundTarget, "handle `Retry`", OUTBOUND_FIELDS, KV("pkt_num", retry->pkt_num),
             KV("token", retry->token));
  // The packet number is the nonce and the unmasked long header the associated data, so the header
  // must be parsed first. The opened payload is not read; opening it serves to authenticate the
  // Retry and its token.
  if (!open_in_place(remote_intro_key_, retry->pkt_num, datagram.first(kLongHeaderLen),
                     datagram.subspan(kLongHeaderLen))) {
    return err(ssu2(error::Ssu2Error::Chacha{}));
  }

  auto& entropy = state.session_request;
  // Mixes our ephemeral key with the remote's static key; `k` then encrypts the SessionRequest
  // payload.
  auto k = noise_.mix_key(entropy.ephemeral_key, state.remote_static_key);
  if (!k) return err(ssu2(error::Ssu2Error(k.error())));

  std::array<std::uint8_t, 8> token;
  // The token is the last 8 bytes of the 32-byte header, 24 to 31. Copying them raw returns them
  // exactly as they came, with no byte order to consider.
  std::copy_n(datagram.begin() + 24, 8, token.begin());
  auto packet = SessionRequestBuilder()
                    .with_dst_id(dst_id_)
                    .with_src_id(src_id_)
                    .with_token_bytes(token)
                    .with_ephemeral_key(entropy.ephemeral_key.public_key())
                    .with_net_id(net_id_)
                    .with_entropy(PacketEntropy{entropy.pkt_num, now, std::move(entropy.padding)})
                    .build();
  // The header and ephemeral key are hashed in the clear, and the resulting hash is the associated
  // data of the payload. Masking the header earlier would put bytes into the hash that differ from
  // those the responder hashes after unmasking. The payload is hashed last, as ciphertext, ready
  // for the next message.
  noise_.mix_hash(packet.header());
  noise_.mix_hash(packet.ephemeral_key());
  packet.encrypt_payload(k->span(), 0, noise_.h());
  packet.encrypt_header(remote_intro_key_, remote_intro_key_);
  noise_.mix_hash(packet.payload());

  // The ephemeral key is kept for two more steps: opening the SessionCreated needs it. The
  // remote's static key is no longer needed and goes with the old state.
  state_ = AwaitingSessionCreated{std::move(entropy.ephemeral_key), std::move(state.local_static_key),
                                  std::move(state.local_router_info)};
  return Step{Send{Ssu2MessageType::SessionRequest, std::move(packet).into_bytes()}};
}

ErrorOr<OutboundHandshake::Step> OutboundHandshake::on_session_created(AwaitingSessionCreated state,
                                                                        std::span<std::uint8_t> datagram,
                                                                        UnsupportedTypeLog log) {
  // Depends on the chaining key as `on_retry` left it. Deriving it does not change `noise_`, so it
  // can be repeated for each datagram until the right one comes.
  const auto header_key = derive_header_key(noise_.ck(), kSessionCreatedHeaderLabel);
  auto reader = HeaderReader::create(datagram, remote_intro_key_);
  if (!reader) return err(std::move(reader).error());
  // Bytes 0-7 arrive unmasked: the socket read the destination id from them.
  auto kind = reader->parse(header_key.span(), log);
  if (!kind) {
    // A resent Retry, say: it cannot be read with the SessionCreated key.
    KLOG_DEBUG(kOutboundTarget, "unexpected message, expected `SessionCreated`", OUTBOUND_FIELDS,
               KV("kind", kind.error()));
    // Restoring the state keeps the handshake alive for the real SessionCreated; `noise_` has not
    // been changed at this point.
    state_ = std::move(state);
    return Step{Ignored{}};
  }
  const auto* created = kind->get<HeaderKind::SessionCreated>();
  if (created == nullptr) {
    KLOG_DEBUG(kOutboundTarget, "unexpected message, expected `SessionCreated`", OUTBOUND_FIELDS,
               KV("kind", kind->debug()));
    state_ = std::move(state);
    return Step{Ignored{}};
  }
  if (created->net_id != net_id_) return err(ssu2(error::Ssu2Error::NetworkMismatch{}));
  KLOG_TRACE(kOutboundTarget, "handle `SessionCreated`", OUTBOUND_FIELDS);

  // Has the type of a static key although it is the remote's ephemeral one; both `mix_key` calls
  // below take it in this form.
  const crypto::StaticPublicKey remote_ephemeral(created->ephemeral_key);
  // From here on `noise_` changes and cannot be wound back, so every later failure is an error and
  // not `Ignored`.
  noise_.mix_hash(datagram.first(kLongHeaderLen));
  noise_.mix_hash(remote_ephemeral);
  auto k = noise_.mix_key(state.ephemeral_key, remote_ephemeral);
  if (!k) return err(ssu2(error::Ssu2Error(k.error())));
  // The payload was sealed with the hash as it stood before its own ciphertext was mixed in, so
  // that value is copied before the next `mix_hash` replaces it.
  const std::array<std::uint8_t, 32> ad = [&] {
    std::array<std::uint8_t, 32> h;
    std::copy(noise_.h().begin(), noise_.h().end(), h.begin());
    return h;
  }();
  auto ciphertext = datagram.subspan(kEphemeralHeaderLen);
  // Must come before the opening, which overwrites the ciphertext in place.
  noise_.mix_hash(ciphertext);
  if (!open_in_place(k->span(), 0, ad, ciphertext)) return err(ssu2(error::Ssu2Error::Chacha{}));

  // Taken before the second `mix_key` below changes the chaining key. The responder has to unmask
  // this header before it can learn our static key, so the mask cannot depend on that later mix.
  const auto confirmed_key = derive_header_key(noise_.ck(), kSessionConfirmedHeaderLabel);
  auto packet = SessionConfirmedBuilder()
                    .with_dst_id(dst_id_)
                    .with_static_key(state.local_static_key.public_key())
                    .with_router_info(state.local_router_info)
                    .build();
  noise_.mix_hash(packet.header());
  // Nonce 1, because nonce 0 was used with this same `k` for the SessionCreated payload. The
  // encrypted static key is then hashed, which binds the payload that follows to it.
  packet.encrypt_static_key(k->span(), 1, noise_.h());
  noise_.mix_hash(packet.static_key_part());
  auto k2 = noise_.mix_key(state.local_static_key, remote_ephemeral);
  if (!k2) return err(ssu2(error::Ssu2Error(k2.error())));
  // `k2` is a new key, so its nonce starts at 0 again. The payload is not mixed into the hash
  // afterwards, since the data keys below come from the chaining key alone.
  packet.encrypt_payload(k2->span(), 0, noise_.h());
  packet.encrypt_header(remote_intro_key_, confirmed_key.span());

  state_ = AwaitingFirstAck{derive_data_keys(noise_.ck())};
  return Step{Send{Ssu2MessageType::SessionConfirmed, std::move(packet).into_bytes()}};
}

// Waits for proof that the responder has the same keys. Datagrams that are of another kind or do
// not authenticate are ignored and the state is kept.
ErrorOr<OutboundHandshake::Step> OutboundHandshake::on_first_ack(AwaitingFirstAck state,
                                                                  std::span<std::uint8_t> datagram,
                                                                  UnsupportedTypeLog log) {
  const auto& receive = state.keys.ba;
  auto reader = HeaderReader::create(datagram, local_intro_key_);
  if (!reader) return err(std::move(reader).error());
  // Bytes 0-7 arrive unmasked: the socket read the destination id from them.
  auto kind = reader->parse(receive.header_key.span(), log);
  // Null both when the header did not parse and when it is of another kind; the two differ only in
  // what is logged.
  const HeaderKind::Data* data = kind ? kind->get<HeaderKind::Data>() : nullptr;
  if (data == nullptr) {
    if (kind) {
      KLOG_DEBUG(kOutboundTarget, "unexpected message, expected `Data`", OUTBOUND_FIELDS, KV("kind", kind->debug()));
    } else {
      KLOG_DEBUG(kOutboundTarget, "unexpected message, expected `Data`", OUTBOUND_FIELDS, KV("kind", kind.error()));
    }
    state_ = std::move(state);
    return Step{Ignored{}};
  }
  // A Data header can be produced by chance; only a payload that authenticates completes.
  const std::uint32_t pkt_num = data->pkt_num;
  if (!open_in_place(receive.cipher_key.span(), pkt_num, datagram.first(kShortHeaderLen),
                     datagram.subspan(kShortHeaderLen))) {
    KLOG_DEBUG(kOutboundTarget, "first data packet does not authenticate", OUTBOUND_FIELDS, KV("pkt_num", pkt_num));
    state_ = std::move(state);
    return Step{Ignored{}};
  }
  KLOG_TRACE(kOutboundTarget, "handle `Data` (first ack)", OUTBOUND_FIELDS);
  // The length cannot underflow, because the opening above succeeds only with a full tag after the
  // header. With a 16-byte header and a 16-byte tag, a datagram of 100 bytes leaves 68.
  const auto payload = datagram.subspan(kShortHeaderLen, datagram.size() - kShortHeaderLen - kTagSize);
  // No state is stored, so the handshake stays poisoned after completion. The payload is copied
  // because `datagram` is the caller's memory.
  return Step{Complete{std::move(state.keys), ReceivedDataPacket{pkt_num, {payload.begin(), payload.end()}}}};
}

#undef OUTBOUND_FIELDS

}  // namespace korvalen_core::transport::ssu2
