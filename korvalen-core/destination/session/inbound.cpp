/*
 * Answers one opened NewSession with up to sixteen replies, each derived afresh from the same
 * saved chaining key and hash, and waits for the remote to pick one. Each reply's receive tags are
 * mapped to its index, so the tag on the first ExistingSession tells which pair of tag sets the
 * remote chose. That pair leaves with the result and the session becomes Poisoned, after which
 * neither operation succeeds. Both operations do their fallible work before they change the state.
 */
#include "korvalen-core/destination/session/inbound.hpp"

#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/crypto/elligator2.hpp"
#include "korvalen-core/crypto/hkdf.hpp"
#include "korvalen-core/destination/session/outbound.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_core::destination::session {

namespace {
constexpr std::string_view kTarget = "korvalen::destination::session::inbound";
using crypto::chachapoly::ChaChaPoly;
}  // namespace

// The range sets how many entries are drawn, not where drawing starts: (0, 4096) takes the next
// 4,096 from wherever the set stands and leaves it advanced by that many.
CollectedTags collect_tag_entries(TagSet& tag_set, std::uint16_t begin, std::uint16_t end) {
  CollectedTags out;
  if (end <= begin) return out;
  out.entries.reserve(end - begin);
  for (std::uint32_t i = begin; i < end; ++i) {
    auto entry = tag_set.next_entry();
    if (!entry) break;  // only a tag set near its end; callers pass fresh ones
    out.tags.insert(entry->tag);
    out.entries.push_back(std::move(*entry));
  }
  return out;
}

InboundRatchetSession::InboundRatchetSession(DecryptedNewSession new_session, std::uint16_t next_key_start)
    : chaining_key_(new_session.chaining_key),
      handshake_hash_(new_session.handshake_hash),
      remote_ephemeral_(new_session.remote_ephemeral_key),
      remote_static_(new_session.remote_static_key),
      next_key_start_(next_key_start),
      state_(AwaitingNewSessionReplyTransmit{}) {}

// Poisoned also gives 0, so this count alone doesn't tell a finished session from an unanswered
// one.
std::size_t InboundRatchetSession::replies_sent() const noexcept {
  const auto* sent = std::get_if<NewSessionReplySent>(&state_);
  return sent ? sent->replies.size() : 0;
}

std::string InboundRatchetSession::state_debug() const {
  // The numbers follow the order of the alternatives in State; reordering the variant means
  // reordering these cases.
  switch (state_.index()) {
    case 0: return "InboundSessionState::AwaitingNewSessionReplyTransmit ";
    case 1: return "InboundSessionState::NewSessionReplySent ";
    default: return "InboundSessionState::Poisoned ";
  }
}

Result<InboundRatchetSession::Reply, SessionError> InboundRatchetSession::create_new_session_reply(
    std::span<const std::uint8_t> payload, crypto::RandomFill fill) {
  if (std::holds_alternative<Poisoned>(state_)) {
    KLOG_WARN(kTarget, "invalid state for NSR", KV("state", state_debug()));
    return err(SessionError::InvalidState);
  }
  if (replies_sent() >= kMaxRepliesPerSession) {
    KLOG_WARN(kTarget, "too many NSRs for one NS", KV("replies", replies_sent()));
    return err(SessionError::InvalidState);
  }
  if (std::holds_alternative<NewSessionReplySent>(state_)) KLOG_DEBUG(kTarget, "send another NSR");

  auto ephemeral = crypto::elligator2::random_key_pair(fill);
  // Every reply is derived from the NewSession's state; the reply tag set is made once.
  std::optional<TagSet> fresh_reply_tags;
  if (std::holds_alternative<AwaitingNewSessionReplyTransmit>(state_)) {
    fresh_reply_tags.emplace(create_nsr_tag_set(chaining_key_.span()));
  }
  // Works on a copy, so a failure further down uses up no reply tag; the advanced copy is stored
  // at the end.
  TagSet probe = fresh_reply_tags ? *fresh_reply_tags : std::get<NewSessionReplySent>(state_).reply_tag_set;
  auto reply_entry = probe.next_entry();
  if (!reply_entry) return err(SessionError::InvalidState);
  KLOG_TRACE(kTarget, "garlic tag for NSR", KV("garlic_tag", reply_entry->tag));
  const auto tag = reply_entry->tag_bytes();

  // Copies again, since the next reply must start from the same NewSession values and not from
  // this reply's results.
  Key32 h = handshake_hash_;
  Key32 ck = chaining_key_;
  mix_hash(h, tag);
  mix_hash(h, ephemeral.public_key.bytes());
  // The key from this first agreement is not used, but its change to `ck` feeds the second one,
  // whose key authenticates the empty section.
  if (auto ee = mix_key(ck, ephemeral.private_key, remote_ephemeral_); !ee) return err(ee.error());
  auto k = mix_key(ck, ephemeral.private_key, remote_static_);
  if (!k) return err(k.error());
  auto key_tag = ChaChaPoly(k->span()).encrypt_with_ad_detached(h.span(), {});
  if (!key_tag) return err(SessionError::Chacha);
  // The payload below is sealed with this hash as associated data, which ties it to the key
  // section's tag.
  mix_hash(h, *key_tag);

  Key32 kab;
  Key32 kba;
  crypto::hkdf::derive_pair(ck.span(), {}, {}, kab.span(), kba.span());
  // The second derived key is for sending and the first for receiving; the initiator has to assign
  // them the other way round.
  TagSet send(ck.span(), kba.span(), next_key_start_);
  TagSet receive(ck.span(), kab.span(), next_key_start_);
  Key32 payload_key;
  crypto::hkdf::derive(kba.span(), {}, label("AttachPayloadKDF"), payload_key.span());
  std::vector<std::uint8_t> sealed(payload.begin(), payload.end());
  if (!ChaChaPoly(payload_key.span()).encrypt_with_ad(h.span(), sealed)) return err(SessionError::Chacha);

  Reply reply;
  reply.message.reserve(kNewSessionReplyOverhead + payload.size());
  reply.message.insert(reply.message.end(), tag.begin(), tag.end());
  reply.message.insert(reply.message.end(), ephemeral.representative.begin(), ephemeral.representative.end());
  reply.message.insert(reply.message.end(), key_tag->begin(), key_tag->end());
  reply.message.insert(reply.message.end(), sealed.begin(), sealed.end());
  // Advances `receive` before it is stored, so its next entry follows the 4,096 announced here.
  auto collected = collect_tag_entries(receive, 0, kReplyReceiveTags);

  // From here on nothing returns an error, which is what keeps a failed call from changing the
  // session.
  if (fresh_reply_tags) state_ = NewSessionReplySent{std::move(*fresh_reply_tags), {}, {}};
  auto& sent = std::get<NewSessionReplySent>(state_);
  sent.reply_tag_set = std::move(probe);
  // Entries are not erased while the state lasts, so the size is the next free index: 0 for the
  // first reply, 15 for the last.
  const std::uint64_t index = sent.replies.size();
  for (const auto& entry : collected.entries) sent.tag_to_reply[entry.tag] = index;
  sent.replies.emplace(index, std::make_pair(std::move(send), std::move(receive)));
  reply.receive_tags = std::move(collected.entries);
  return reply;
}

Result<InboundRatchetSession::Established, SessionError> InboundRatchetSession::handle_existing_session(
    std::uint64_t tag, const TagSetEntry& entry, std::span<const std::uint8_t> message, SessionLog* log) {
  auto* sent = std::get_if<NewSessionReplySent>(&state_);
  if (!sent) {
    if (auto suppressed = admit(log, SessionLine::UnexpectedExistingSession)) {
      KLOG_WARN(kTarget, "invalid state for ES", KV("state", state_debug()), KV("suppressed", *suppressed));
    }
    return err(SessionError::InvalidState);
  }
  const auto reply = sent->tag_to_reply.find(tag);
  if (reply == sent->tag_to_reply.end()) return err(SessionError::UnknownTag);
  const auto tag_sets = sent->replies.find(reply->second);
  if (tag_sets == sent->replies.end()) return err(SessionError::UnknownTag);
  // Opened before anything is moved out of the state, so a forged message under a known tag leaves
  // the other replies usable.
  auto payload = open_existing_session(entry, message);
  if (!payload) return err(payload.error());

  const std::uint64_t chosen = reply->second;
  Established out{std::move(payload).value(), std::move(tag_sets->second.first), std::move(tag_sets->second.second),
                  {}};
  // With three replies and the second one answered, the 4,096 tags of the first and of the third
  // are listed for the caller to drop.
  for (const auto& [other_tag, index] : sent->tag_to_reply) {
    if (index != chosen) out.discarded_tags.push_back(other_tag);
  }
  // Destroys the reply maps, so `sent`, `reply` and `tag_sets` must not be used after this line.
  state_ = Poisoned{};
  return out;
}

}  // namespace korvalen_core::destination::session
