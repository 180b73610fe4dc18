/*
 * Turns the answer to a tunnel build into one outcome per hop, in two stages. First
 * inbound_reply_records or outbound_reply_records checks the message that carried the answer and
 * returns the raw record bytes; then read_reply_records opens them with the hops' reply keys. Both
 * stages report failure as an outcome list, which needs at least one hop. No state is kept between
 * calls, so the hops passed in must still hold the record indexes, keys and session hashes set
 * when the request was built.
 */
#include "korvalen-core/tunnel/hop/build_reply.hpp"

#include <algorithm>

#include "korvalen-core/crypto/chacha20.hpp"
#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/error/invariant.hpp"
#include "korvalen-core/i2np/garlic.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_core::tunnel::hop {

namespace {

constexpr std::string_view kTarget = "korvalen::tunnel::pending";
// Room for the count byte, one hop's record and the fake one.
constexpr std::size_t kMinInboundReplyLen = 1 + 2 * kRecordLen;  // 437
// Leaves at least 235 bytes after the 12 skipped ones, so the copy to decrypt starts inside the
// payload.
constexpr std::size_t kMinGarlicReplyLen = 247;
constexpr std::size_t kGarlicCiphertextOffset = 12;
// A 218-byte record less its 16-byte Poly1305 tag.
constexpr std::size_t kReplyCleartextLen = 202;

// Marks the last hop for a reply that is unusable as a whole and leaves the others at NoAnswer.
// front() is valid because no_answers doesn't accept an empty path.
Result<std::vector<std::uint8_t>, OutcomeList> failed(const std::deque<TunnelHop>& hops) {
  auto outcomes = no_answers(hops);
  outcomes.front().second = error::TunnelError(error::TunnelError::InvalidMessage{});
  return err(std::move(outcomes));
}

}  // namespace

// Hops A, B, C give entries C, B, A. read_reply_records takes hops from the back in the same
// order, so its loop counter is also the index into this list.
OutcomeList no_answers(const std::deque<TunnelHop>& hops) {
  if (hops.empty()) error::invariant_failed("tunnel to exist");
  OutcomeList outcomes;
  outcomes.reserve(hops.size());
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) outcomes.emplace_back(it->router_id(), NoAnswer{});
  return outcomes;
}

Result<std::vector<std::uint8_t>, OutcomeList> inbound_reply_records(const std::deque<TunnelHop>& hops,
                                                                     const LocalRecord& local_record,
                                                                     ids::TunnelId tunnel_id,
                                                                     const i2np::Message& reply) {
  const auto direction = debug(TunnelDirection::Inbound);
  if (reply.message_type != i2np::MessageType::ShortTunnelBuild) {
    KLOG_WARN(kTarget, "invalid build message reply", KV("tunnel_id", tunnel_id), KV("direction", direction),
              KV("message_type", i2np::debug(reply.message_type)));
    return failed(hops);
  }
  const auto& payload = reply.payload;
  // Whole records only: 873 bytes pass as 1 + 4 * 218, 874 do not. This also keeps each subspan
  // below in range.
  if (payload.size() < kMinInboundReplyLen || (payload.size() - 1) % kRecordLen != 0) {
    KLOG_WARN(kTarget, "tunnel build record is too short", KV("tunnel", tunnel_id), KV("direction", direction));
    return failed(hops);
  }
  const std::span<const std::uint8_t> records(payload.data() + 1, payload.size() - 1);
  std::optional<std::span<const std::uint8_t>> fake;
  for (std::size_t at = 0; at < records.size(); at += kRecordLen) {
    const auto record = records.subspan(at, kRecordLen);
    // The shuffle moved the fake record and LocalRecord keeps no position, so it is found by its
    // prefix; the first match is taken.
    if (std::equal(local_record.prefix.begin(), local_record.prefix.end(), record.begin())) {
      fake = record;
      break;
    }
  }
  if (!fake) {
    KLOG_WARN(kTarget, "fake local record not found in tunnel build reply", KV("tunnel", tunnel_id),
              KV("direction", direction));
    return failed(hops);
  }
  // The request laid each hop's keystream over this record in advance, and a hop applying its own
  // again cancels it. After the whole path the bytes must therefore hash to the digest taken
  // before layering.
  if (crypto::sha256(*fake) != local_record.digest) {
    KLOG_WARN(kTarget, "fake local record has been modified", KV("tunnel", tunnel_id), KV("direction", direction));
    return failed(hops);
  }
  // The count byte stays in front, since read_reply_records expects it there.
  return payload;
}

Result<std::vector<std::uint8_t>, OutcomeList> outbound_reply_records(const std::deque<TunnelHop>& hops,
                                                                      ids::TunnelId tunnel_id,
                                                                      const i2np::Message& reply) {
  // A bare reply goes out unread; its length is checked in read_reply_records.
  if (reply.message_type == i2np::MessageType::OutboundTunnelBuildReply) return reply.payload;
  if (reply.message_type != i2np::MessageType::Garlic) {
    KLOG_WARN(kTarget, "invalid build message reply", KV("tunnel_id", tunnel_id),
              KV("direction", debug(TunnelDirection::Outbound)), KV("message_type", i2np::debug(reply.message_type)));
    return failed(hops);
  }
  if (hops.empty()) error::invariant_failed("tunnel to exist");
  const auto& endpoint = hops.back();
  if (reply.payload.size() < kMinGarlicReplyLen) {
    KLOG_WARN(kTarget, "tunnel build record is too short", KV("tunnel", tunnel_id),
              KV("direction", debug(TunnelDirection::Outbound)));
    return failed(hops);
  }
  // Decryption works in place and the reply is const, so it runs on a copy.
  std::vector<std::uint8_t> cleartext(reply.payload.begin() + kGarlicCiphertextOffset, reply.payload.end());
  {
    const auto key = endpoint.session().garlic_key();
    const auto tag = endpoint.session().garlic_tag();
    crypto::chachapoly::ChaChaPoly cipher(key.span());
    // The tag is the associated data, so a message sealed under another key or tag fails here.
    auto opened = cipher.decrypt_with_ad(tag, cleartext);
    if (!opened.ok()) {
      KLOG_WARN(kTarget, "failed to decrypt tunnel build reply garlic message", KV("router_id", endpoint.router_id()),
                KV("error", opened.error().debug()));
      return failed(hops);
    }
  }
  const auto garlic = i2np::garlic::GarlicMessage::parse(cleartext);
  if (!garlic) {
    KLOG_WARN(kTarget, "malformed garlic message as tunnel build reply", KV("tunnel_id", tunnel_id));
    return failed(hops);
  }
  // The first clove of the right type wins; other blocks are passed over.
  for (const auto& block : garlic->blocks) {
    const auto* clove = std::get_if<i2np::garlic::block::GarlicClove>(&block);
    if (clove != nullptr && clove->message_type == i2np::MessageType::OutboundTunnelBuildReply) {
      return std::vector<std::uint8_t>(clove->message_body.begin(), clove->message_body.end());
    }
  }
  KLOG_WARN(kTarget, "garlic messge didn't contain valid tunnel reply", KV("tunnel_id", tunnel_id));
  return failed(hops);
}

Result<RecordsRead, OutcomeList> read_reply_records(std::deque<TunnelHop> hops, std::vector<std::uint8_t> records,
                                                    std::size_t num_records, ids::TunnelId tunnel_id,
                                                    TunnelDirection direction) {
  const auto direction_name = debug(direction);
  // Built before the loop, which empties hops.
  auto outcomes = no_answers(hops);
  // Four records make 873 bytes. The check keeps each slot below num_records within the buffer.
  const std::size_t expected = num_records * kRecordLen + 1;
  if (records.size() != expected) {
    KLOG_WARN(kTarget, "malformed tunnel build reply", KV("tunnel", tunnel_id), KV("direction", direction_name),
              KV("expected_size", expected), KV("actual_size", records.size()));
    outcomes.front().second = error::TunnelError(error::TunnelError::InvalidMessage{});
    return err(std::move(outcomes));
  }
  const auto slot = [&](std::size_t j) { return std::span(records).subspan(1 + j * kRecordLen, kRecordLen); };

  RecordsRead read;
  const std::size_t n = hops.size();
  for (std::size_t entry = 0; entry < n; ++entry) {
    // Backwards, because a hop's reply also carries the layers of the hops after it; those must be
    // off before it can be opened.
    TunnelHop hop = std::move(hops.back());
    hops.pop_back();
    const std::size_t r = hop.record_index();
    if (r >= num_records) error::invariant_failed("record to lie in the message");
    const auto& reply_key = *hop.keys().reply_key;
    // Opening shortens the vector by the tag, so a copy is used and the slots keep their size.
    std::vector<std::uint8_t> record(slot(r).begin(), slot(r).end());
    auto cipher = crypto::chachapoly::ChaChaPoly::with_nonce(reply_key.span(), r);
    // The session hash covers the sealed request, which ties the answer to that request. The nonce
    // is the slot number, as for the layers.
    auto opened = cipher.decrypt_with_ad(hop.session().hash, record);
    if (!opened.ok() || record.size() != kReplyCleartextLen) {
      KLOG_DEBUG(kTarget, "failed to decrypt build record", KV("router_id", hop.router_id()), KV("tunnel_id", tunnel_id),
                 KV("hop_tunnel_id", hop.tunnel_id()),
                 KV("error", opened.ok() ? std::string("InvalidData") : opened.error().debug()));
      // Reading stops here. With hops A, B, C, if C accepted and B's record fails, the list is C
      // Accepted, B InvalidMessage, A NoAnswer.
      outcomes[entry].second = error::TunnelError(error::TunnelError::InvalidMessage{});
      return err(std::move(outcomes));
    }
    const std::uint8_t reply = record[kReplyCleartextLen - 1];
    // A rejecting hop's layer must come off too, or the records of earlier hops would not open.
    for (std::size_t j = 0; j < num_records; ++j) {
      if (j != r) apply_record_layer(reply_key.span(), j, slot(j));
    }
    if (reply == 0) {
      KLOG_TRACE(kTarget, "tunnel accepted", KV("tunnel_id", tunnel_id), KV("hop_tunnel_id", hop.tunnel_id()),
                 KV("direction", direction_name));
      outcomes[entry].second = Accepted{};
      // Added at the front because the loop runs backwards: C, then B, gives B, C. The hop is
      // moved only after its key has done its work above.
      read.accepted.push_front(std::move(hop));
    } else {
      KLOG_DEBUG(kTarget, "tunnel rejected", KV("tunnel_id", tunnel_id), KV("hop_tunnel_id", hop.tunnel_id()),
                 KV("direction", direction_name), KV("reason", static_cast<unsigned>(reply)));
      outcomes[entry].second = error::TunnelError(error::TunnelError::TunnelRejected{reply});
    }
  }
  // Rejections still return a successful result, so callers must look at this flag.
  read.all_accepted = read.accepted.size() == n;
  read.outcomes = std::move(outcomes);
  return read;
}

}  // namespace korvalen_core::tunnel::hop
