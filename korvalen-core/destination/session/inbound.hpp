#pragma once
// The responder's half of a ratchet handshake: from an opened NewSession it builds the
// NewSessionReply messages (one per payload sent before the remote answers, each with its own
// ephemeral key and ExistingSession tag sets) and opens the first ExistingSession.

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "korvalen-core/destination/session/context.hpp"
#include "korvalen-core/destination/session/tag_set.hpp"

namespace korvalen_core::destination::session {

// Receive tags announced by each NewSessionReply, and how many replies one NewSession gets.
inline constexpr std::uint16_t kReplyReceiveTags = 4096;
inline constexpr std::size_t kMaxRepliesPerSession = 16;

struct CollectedTags {
  std::set<std::uint64_t> tags;
  std::vector<TagSetEntry> entries;
};
// Draws `end - begin` entries of `tag_set` in order.
CollectedTags collect_tag_entries(TagSet& tag_set, std::uint16_t begin, std::uint16_t end);

class InboundRatchetSession {
 public:
  explicit InboundRatchetSession(DecryptedNewSession new_session,
                                 std::uint16_t next_key_start = kDefaultNextKeyStart);

  struct Reply {
    std::vector<std::uint8_t> message;  // without the garlic length
    std::vector<TagSetEntry> receive_tags;
  };
  // A NewSessionReply carrying `payload` (garlic blocks). InvalidState after 16 replies or on a
  // poisoned session; a failure leaves the session as it was.
  Result<Reply, SessionError> create_new_session_reply(std::span<const std::uint8_t> payload, crypto::RandomFill fill);

  struct Established {
    std::vector<std::uint8_t> payload;
    TagSet send;
    TagSet receive;
    // Receive tags of the other replies, which the remote will never use now.
    std::vector<std::uint64_t> discarded_tags;
  };
  // Opens the first ExistingSession (the garlic body with its length) under `entry`, found for
  // `tag`. UnknownTag or Chacha leave the session as it was; InvalidState before any reply.
  Result<Established, SessionError> handle_existing_session(std::uint64_t tag, const TagSetEntry& entry,
                                                            std::span<const std::uint8_t> message,
                                                            SessionLog* log = nullptr);

  std::size_t replies_sent() const noexcept;
  const crypto::StaticPublicKey& remote_static_key() const noexcept { return remote_static_; }
  // "InboundSessionState::NewSessionReplySent " and so on.
  std::string state_debug() const;

 private:
  struct AwaitingNewSessionReplyTransmit {};
  struct NewSessionReplySent {
    TagSet reply_tag_set;
    std::map<std::uint64_t, std::pair<TagSet, TagSet>> replies;  // reply index -> (send, receive)
    std::unordered_map<std::uint64_t, std::uint64_t> tag_to_reply;
  };
  struct Poisoned {};
  using State = std::variant<AwaitingNewSessionReplyTransmit, NewSessionReplySent, Poisoned>;

  Key32 chaining_key_;
  Key32 handshake_hash_;
  crypto::StaticPublicKey remote_ephemeral_;
  crypto::StaticPublicKey remote_static_;
  std::uint16_t next_key_start_;
  State state_;
};

}  // namespace korvalen_core::destination::session
