#pragma once
// An established ratchet session with one remote destination: ExistingSession messages both
// ways, the DH ratchets announced in NextKey blocks, a window of registered receive tags that
// each authenticated message moves on, the expiry of old receive tags and, for a session we
// started, the NewSessionReplies that arrive after our first ExistingSession.
//
// The session owns every tag it registered in the garlic tag map and removes them all when it
// is dropped.
//
// The receive window follows the highest tag index that authenticated: lost messages do not
// use up the window, so after any run of losses the sender's next tag is still registered.
// Tags further than a window below that index go, which bounds what a session holds.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvalen-core/destination/session/context.hpp"
#include "korvalen-core/destination/session/handshake.hpp"
#include "korvalen-core/destination/session/outbound.hpp"
#include "korvalen-core/destination/session/tag_map.hpp"
#include "korvalen-core/destination/session/tag_set.hpp"
#include "korvalen-core/i2np/garlic.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_core::destination::session {

// Receive tags registered per tag set, and the old tag set's extra tags at a receive ratchet.
inline constexpr std::uint16_t kReceiveWindow = 4096;
inline constexpr std::size_t kRatchetTopUpTags = 128;
// Old receive tag sets kept for late messages; a remote that ratchets faster than they expire
// makes the oldest go at once.
inline constexpr std::size_t kMaxOldTagSets = 2;
inline constexpr auto kOldTagLifetime = std::chrono::seconds(180);

using TagEntries = std::unordered_map<std::uint64_t, TagSetEntry>;
// session tag -> (NS index, entry)
using NsrTagTable = std::unordered_map<std::uint64_t, std::pair<std::uint64_t, TagSetEntry>>;
using NewSessionStates = std::map<std::uint64_t, NewSessionState>;

struct EncryptedMessage {
  TagCoordinates coordinates;
  std::vector<std::uint8_t> message;  // without the garlic length
};

struct DecryptedMessage {
  TagCoordinates coordinates;
  std::vector<std::uint8_t> payload;  // garlic blocks
};

template <class R>
class RatchetSession {
 public:
  using Instant = typename R::Instant;

  struct LateNsrRecord {
    NsrTagTable nsr_tags;
    NewSessionStates ns_states;
    Instant created;
  };

  struct Parts {
    DestinationId local;
    DestinationId remote;
    GarlicTagMap garlic_tags;
    TagSet send;
    TagSet receive;
    TagEntries tag_entries;  // already registered in the garlic tag map
    std::optional<LateNsrRecord> late_nsr;
    // Shared with the destination's other sessions; a session without one keeps its own.
    std::shared_ptr<SessionLog> log = nullptr;
  };

  explicit RatchetSession(Parts parts) : state_(std::make_unique<State>(std::move(parts))) {}
  RatchetSession(RatchetSession&&) noexcept = default;
  RatchetSession& operator=(RatchetSession&& other) noexcept {
    if (this != &other) {
      release_tags();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~RatchetSession() { release_tags(); }

  // An ExistingSession with the blocks of `builder`, and the NextKey blocks that are due.
  // SessionTerminated once the send direction cannot go on (tags exhausted, or its ratchet
  // failed): the remote must be reached with a new NewSession.
  Result<EncryptedMessage, SessionError> encrypt(i2np::garlic::GarlicMessageBuilder builder) {
    auto& s = *state_;
    auto entry = s.send.next_entry();
    if (!entry) {
      KLOG_WARN(kTarget, "`TagSet` ran out of tags", KV("local", s.local), KV("remote", s.remote));
      return err(SessionError::SessionTerminated);
    }
    KLOG_TRACE(kTarget, "send ES", KV("local", s.local), KV("remote", s.remote), KV("garlic_tag", entry->tag));
    auto forward = s.send.next_key(&R::fill_random);
    if (!forward) return err(SessionError::SessionTerminated);
    if (*forward) {
      KLOG_DEBUG(kTarget, "send forward `NextKey` block", KV("local", s.local), KV("remote", s.remote),
                 KV("kind", debug(**forward)));
      builder = std::move(builder).with_next_key(**forward);
    }
    // The answer to the remote's key rides on every message until the remote uses the tag set
    // it completes: one lost message must not stall the ratchet.
    if (s.reverse) {
      KLOG_DEBUG(kTarget, "send reverse `NextKey` block", KV("local", s.local), KV("remote", s.remote),
                 KV("kind", debug(s.reverse->kind)));
      builder = std::move(builder).with_next_key(s.reverse->kind);
    }
    auto payload = std::move(builder).build();
    if (!payload) return err(SessionError::Malformed);
    return EncryptedMessage{{entry->tag_set_id, entry->tag_index}, seal_existing_session(*entry, *payload)};
  }

  // `message` is the garlic body with its length; `tag` its session tag. A message that does
  // not authenticate changes nothing.
  Result<DecryptedMessage, SessionError> decrypt(std::uint64_t tag, std::span<const std::uint8_t> message) {
    auto& s = *state_;
    KLOG_TRACE(kTarget, "received ES", KV("local", s.local), KV("remote", s.remote), KV("garlic_tag", tag),
               KV("len", message.size()));
    const auto found = s.tag_entries.find(tag);
    if (found == s.tag_entries.end()) return late_new_session_reply(tag, message);
    auto plaintext = open_existing_session(found->second, message);
    if (!plaintext) return err(plaintext.error());

    const TagSetEntry entry = std::move(found->second);
    s.tag_entries.erase(found);
    {
      auto map = s.garlic_tags.lock();
      map.remove(tag, s.remote);
      if (entry.tag_set_id == s.receive.tag_set_id()) {
        advance_receive_window(map, entry.tag_index);
        // The remote sends under the newest tag set: the old ones only wait for late messages.
        for (auto& retired : s.expiry) retired.chain.reset();
      } else {
        keep_retired_window(map, entry.tag_set_id, entry.tag_index);
      }
    }
    if (s.reverse && entry.tag_set_id == s.reverse->confirmed_by) s.reverse.reset();

    auto parsed = i2np::garlic::GarlicMessage::parse(*plaintext);
    if (!parsed) {
      if (auto suppressed = s.log->admit(SessionLine::MalformedGarlic)) {
        KLOG_WARN(kTarget, "malformed garlic message", KV("local", s.local), KV("remote", s.remote),
                  KV("suppressed", *suppressed));
      }
      return err(SessionError::Malformed);
    }
    // One block per direction and message, as senders write them: each receive ratchet costs
    // a fresh window of tags.
    bool forward_seen = false;
    bool reverse_seen = false;
    for (const auto& block : parsed->blocks) {
      const auto* next_key = std::get_if<i2np::garlic::block::NextKey>(&block);
      if (!next_key) continue;
      bool& seen = std::holds_alternative<i2np::garlic::ForwardKey>(next_key->kind) ? forward_seen : reverse_seen;
      if (seen) {
        KLOG_DEBUG(kTarget, "ignored extra `NextKey` block", KV("local", s.local), KV("remote", s.remote),
                   KV("kind", debug(next_key->kind)));
        continue;
      }
      seen = true;
      if (auto handled = handle_next_key(next_key->kind); !handled) return err(handled.error());
    }
    return DecryptedMessage{{entry.tag_set_id, entry.tag_index}, std::move(plaintext).value()};
  }

  // Removes receive tags kept 180 seconds past their tag set's ratchet, and the late-reply
  // tags 180 seconds after the first ExistingSession.
  void prune_tag_sets() {
    auto& s = *state_;
    if (s.late_nsr && s.late_nsr->created.elapsed() >= kOldTagLifetime) {
      auto map = s.garlic_tags.lock();
      for (const auto& [tag, unused] : s.late_nsr->nsr_tags) map.remove(tag, s.remote);
      s.late_nsr.reset();
    }
    while (!s.expiry.empty() && s.expiry.front().at.elapsed() >= kOldTagLifetime) {
      auto map = s.garlic_tags.lock();
      for (const auto tag : s.expiry.front().tags) {
        if (s.tag_entries.erase(tag) > 0) map.remove(tag, s.remote);
      }
      s.expiry.pop_front();
    }
  }

  // Drops the session and every tag it registered.
  void destroy() && {
    if (state_) KLOG_INFO(kTarget, "destroy session", KV("local", state_->local), KV("remote", state_->remote));
    release_tags();
    state_.reset();
  }

  const DestinationId& local() const noexcept { return state_->local; }
  const DestinationId& remote() const noexcept { return state_->remote; }
  // The answer to the remote's NextKey still waiting for the remote to use it.
  std::optional<NextKeyKind> pending_reverse_next_key() const {
    if (!state_->reverse) return std::nullopt;
    return state_->reverse->kind;
  }
  std::size_t registered_tags() const noexcept {
    return state_->tag_entries.size() + (state_->late_nsr ? state_->late_nsr->nsr_tags.size() : 0);
  }
  std::size_t receive_window() const noexcept {
    std::size_t n = 0;
    for (const auto& [tag, entry] : state_->tag_entries) n += entry.tag_set_id == state_->receive.tag_set_id() ? 1 : 0;
    return n;
  }
  const TagSet& send_tag_set() const noexcept { return state_->send; }
  const TagSet& receive_tag_set() const noexcept { return state_->receive; }
  bool has_late_nsr_record() const noexcept { return state_->late_nsr.has_value(); }

 private:
  static constexpr std::string_view kTarget = "korvalen::destination::session";

  // A receive tag set replaced by a DH ratchet: its registered tags, queued for expiry at `at`.
  // Until the remote has our answer to its NextKey it goes on sending under this tag set, so
  // while `chain` is kept each message under it registers the next tag and restarts the wait.
  struct Retired {
    Instant at;
    std::vector<std::uint64_t> tags;
    std::uint16_t tag_set_id;
    std::optional<TagSet> chain;
  };

  struct PendingReverse {
    NextKeyKind kind;
    std::uint16_t confirmed_by;  // the receive tag set whose first message ends the resending
  };

  struct State {
    explicit State(Parts parts)
        : local(std::move(parts.local)),
          remote(std::move(parts.remote)),
          garlic_tags(std::move(parts.garlic_tags)),
          send(std::move(parts.send)),
          receive(std::move(parts.receive)),
          tag_entries(std::move(parts.tag_entries)),
          late_nsr(std::move(parts.late_nsr)),
          log(parts.log ? std::move(parts.log) : SessionLog::create<R>()) {}
    DestinationId local;
    DestinationId remote;
    GarlicTagMap garlic_tags;
    TagSet send;
    TagSet receive;
    TagEntries tag_entries;
    std::optional<LateNsrRecord> late_nsr;
    std::shared_ptr<SessionLog> log;
    std::deque<Retired> expiry;
    std::optional<PendingReverse> reverse;
    // (index, tag) of the receive tag set's entries in the order drawn, and the highest index
    // that authenticated under it.
    std::deque<std::pair<std::uint16_t, std::uint64_t>> receive_order = initial_order(tag_entries, receive);
    std::optional<std::uint16_t> receive_highest;
  };

  static std::deque<std::pair<std::uint16_t, std::uint64_t>> initial_order(const TagEntries& entries,
                                                                          const TagSet& receive) {
    std::deque<std::pair<std::uint16_t, std::uint64_t>> order;
    for (const auto& [tag, entry] : entries) {
      if (entry.tag_set_id == receive.tag_set_id()) order.emplace_back(entry.tag_index, tag);
    }
    std::sort(order.begin(), order.end());
    return order;
  }

  // Draws one more receive tag, as every authenticated message does, and then as many as keep a
  // whole window registered beyond `index`; forgets the unused tags a window below the highest
  // index seen.
  void advance_receive_window(GarlicTagMap::Locked& map, std::uint16_t index) {
    auto& s = *state_;
    const std::uint16_t highest = s.receive_highest ? std::max(*s.receive_highest, index) : index;
    s.receive_highest = highest;
    const std::uint32_t wanted_next = std::uint32_t{highest} + 1 + kReceiveWindow;
    bool drew = false;
    while (!drew || s.receive.next_index() < wanted_next) {
      auto next = s.receive.next_entry();
      if (!next) {
        if (!drew) {
          KLOG_DEBUG(kTarget, "receive tag set ran out of tags", KV("local", s.local), KV("remote", s.remote));
        }
        break;
      }
      drew = true;
      s.receive_order.emplace_back(next->tag_index, next->tag);
      register_entry(map, std::move(*next));
    }
    while (!s.receive_order.empty() && std::uint32_t{s.receive_order.front().first} + kReceiveWindow < highest) {
      const auto tag = s.receive_order.front().second;
      s.receive_order.pop_front();
      const auto found = s.tag_entries.find(tag);
      if (found == s.tag_entries.end() || found->second.tag_set_id != s.receive.tag_set_id()) continue;
      s.tag_entries.erase(found);
      map.remove(tag, s.remote);
    }
  }

  void register_entry(GarlicTagMap::Locked& map, TagSetEntry entry) {
    map.insert(entry.tag, state_->remote);
    const auto tag = entry.tag;
    state_->tag_entries.insert_or_assign(tag, std::move(entry));
  }

  // Whether a ForwardKey starts a new receive tag set, by the receive tag set's key state.
  bool starts_receive_ratchet(const i2np::garlic::ForwardKey& forward) const {
    const auto& key_state = state_->receive.key_state();
    const bool has_key = forward.public_key.has_value();
    switch (key_state.kind) {
      case KeyStateKind::Uninitialized:
        return has_key && forward.reverse_requested && forward.key_id == 0;
      case KeyStateKind::Active:
        if (has_key && !forward.reverse_requested) return key_state.send_key_id < forward.key_id && forward.key_id <= kMaxKeyId;
        if (!has_key && forward.reverse_requested) return key_state.recv_key_id < forward.key_id && forward.key_id <= kMaxKeyId;
        return false;
      default:
        return false;
    }
  }

  Result<void, SessionError> handle_next_key(const NextKeyKind& kind) {
    auto& s = *state_;
    KLOG_DEBUG(kTarget, "handle `NextKey` block", KV("local", s.local), KV("remote", s.remote), KV("kind", debug(kind)));
    if (std::holds_alternative<i2np::garlic::ReverseKey>(kind)) {
      KLOG_TRACE(kTarget, "handle reverse key", KV("local", s.local), KV("remote", s.remote), KV("kind", debug(kind)));
      auto result = s.send.handle_next_key(kind, &R::fill_random, s.log.get());
      if (!result) return err(result.error());
      return Ok{};
    }
    const auto& forward = std::get<i2np::garlic::ForwardKey>(kind);
    if (!starts_receive_ratchet(forward)) {
      KLOG_TRACE(kTarget, "receive tag set already ratcheted", KV("local", s.local), KV("remote", s.remote),
                 KV("kind", debug(kind)));
      auto result = s.receive.handle_next_key(kind, &R::fill_random, s.log.get());
      if (!result) return err(result.error());
      return Ok{};
    }
    KLOG_TRACE(kTarget, "ratchet receive tag set", KV("local", s.local), KV("remote", s.remote), KV("kind", debug(kind)));
    // Keep the old tag set a while for messages still under way: a few more of its tags, then
    // all its tags expire together.
    TagSet before = s.receive;
    auto result = s.receive.handle_next_key(kind, &R::fill_random, s.log.get());
    if (!result) return err(result.error());
    {
      auto map = s.garlic_tags.lock();
      for (std::size_t i = 0; i < kRatchetTopUpTags; ++i) {
        auto old = before.next_entry();
        if (!old) break;
        register_entry(map, std::move(*old));
      }
      std::vector<std::uint64_t> old_tags;
      old_tags.reserve(s.tag_entries.size());
      for (const auto& [tag, entry] : s.tag_entries) old_tags.push_back(tag);
      // Older retired tag sets are no longer what the remote sends under.
      for (auto& retired : s.expiry) retired.chain.reset();
      s.expiry.push_back(Retired{R::now(), std::move(old_tags), before.tag_set_id(), std::move(before)});
      while (s.expiry.size() > kMaxOldTagSets) {
        for (const auto tag : s.expiry.front().tags) {
          if (s.tag_entries.erase(tag) > 0) map.remove(tag, s.remote);
        }
        s.expiry.pop_front();
      }
    }
    {
      auto map = s.garlic_tags.lock();
      s.receive_order.clear();
      s.receive_highest.reset();
      for (std::uint32_t i = 0; i < kReceiveWindow; ++i) {
        auto entry = s.receive.next_entry();
        if (!entry) break;
        s.receive_order.emplace_back(entry->tag_index, entry->tag);
        register_entry(map, std::move(*entry));
      }
    }
    if (*result) s.reverse = PendingReverse{**result, s.receive.tag_set_id()};
    return Ok{};
  }

  // A message under a retired tag set whose chain is kept: one more of its tags is registered
  // in place of the one used, and as many as keep the few top-up tags beyond `index`, and its
  // expiry starts again, so a remote that has not yet heard our answer to its NextKey keeps a
  // window that losses do not use up.
  void keep_retired_window(GarlicTagMap::Locked& map, std::uint16_t tag_set_id, std::uint16_t index) {
    auto& s = *state_;
    auto it = std::find_if(s.expiry.begin(), s.expiry.end(),
                           [&](const Retired& r) { return r.chain && r.tag_set_id == tag_set_id; });
    if (it == s.expiry.end()) return;
    Retired retired = std::move(*it);
    s.expiry.erase(it);
    const std::uint32_t wanted_next = std::uint32_t{index} + 1 + kRatchetTopUpTags;
    bool drew = false;
    while (!drew || retired.chain->next_index() < wanted_next) {
      auto next = retired.chain->next_entry();
      if (!next) break;
      drew = true;
      retired.tags.push_back(next->tag);
      register_entry(map, std::move(*next));
    }
    retired.at = R::now();
    s.expiry.push_back(std::move(retired));
  }

  Result<DecryptedMessage, SessionError> late_new_session_reply(std::uint64_t tag, std::span<const std::uint8_t> message) {
    auto& s = *state_;
    auto unknown = [&](SessionError error) -> Result<DecryptedMessage, SessionError> {
      if (auto suppressed = s.log->admit(SessionLine::UnknownTag)) {
        KLOG_WARN(kTarget, "`TagSetEntry` doesn't exist and failed to handle as NSR", KV("local", s.local),
                  KV("remote", s.remote), KV("garlic_tag", tag), KV("error", debug(error)),
                  KV("suppressed", *suppressed));
      }
      return err(SessionError::InvalidState);
    };
    if (!s.late_nsr) return unknown(SessionError::UnknownTag);
    const auto found = s.late_nsr->nsr_tags.find(tag);
    if (found == s.late_nsr->nsr_tags.end()) return unknown(SessionError::UnknownTag);
    const auto ns_state = s.late_nsr->ns_states.find(found->second.first);
    if (ns_state == s.late_nsr->ns_states.end()) return unknown(SessionError::UnknownTag);
    auto opened = handle_new_session_reply(ns_state->second, found->second.second, message, kDefaultNextKeyStart,
                                           s.log.get());
    if (!opened) return unknown(opened.error());
    KLOG_DEBUG(kTarget, "late NSR message", KV("garlic_tag", tag));
    const TagCoordinates coordinates{found->second.second.tag_set_id, found->second.second.tag_index};
    s.late_nsr->nsr_tags.erase(found);
    s.garlic_tags.lock().remove(tag, s.remote);
    return DecryptedMessage{coordinates, std::move(opened->payload)};
  }

  void release_tags() {
    if (!state_) return;
    auto map = state_->garlic_tags.lock();
    for (const auto& [tag, entry] : state_->tag_entries) map.remove(tag, state_->remote);
    if (state_->late_nsr) {
      for (const auto& [tag, entry] : state_->late_nsr->nsr_tags) map.remove(tag, state_->remote);
    }
  }

  std::unique_ptr<State> state_;
};

}  // namespace korvalen_core::destination::session
