#pragma once
// The initiator's side of the NewSessionReply: the tag set under which replies to one NewSession
// arrive, and the opening of a reply into the two tag sets of the new session.

#include <cstdint>
#include <span>
#include <vector>

#include "korvalen-core/destination/session/log_limiter.hpp"
#include "korvalen-core/destination/session/context.hpp"
#include "korvalen-core/destination/session/tag_set.hpp"

namespace korvalen_core::destination::session {

// Replies to one NewSession may arrive under the first 16 tags of its reply tag set.
inline constexpr std::size_t kNsrTagsPerNewSession = 16;
inline constexpr std::size_t kMinNewSessionReplyLen = 60;
inline constexpr std::size_t kNewSessionReplyOverhead = 8 + 32 + 16 + 16;

// The reply tag set of a NewSession with chaining key `ck` (the responder derives the same).
TagSet create_nsr_tag_set(std::span<const std::uint8_t, 32> ck);

struct OpenedSessionReply {
  std::vector<std::uint8_t> payload;
  TagSet send;
  TagSet receive;
};

// Opens `message` (the garlic body with its 4-byte length) that arrived under `entry`, a tag of
// `state`'s reply tag set. Changes nothing on failure: Malformed when shorter than 60 bytes,
// Chacha when a section does not authenticate, InvalidKey when X25519 refuses the key.
Result<OpenedSessionReply, SessionError> handle_new_session_reply(const NewSessionState& state,
                                                                  const TagSetEntry& entry,
                                                                  std::span<const std::uint8_t> message,
                                                                  std::uint16_t next_key_start = kDefaultNextKeyStart,
                                                                  SessionLog* log = nullptr);

}  // namespace korvalen_core::destination::session
