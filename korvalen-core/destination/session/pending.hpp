#pragma once
// A session whose NewSession / NewSessionReply handshake is still running, in either role:
//   - inbound: a NewSession arrived; every payload we send is one more NewSessionReply, until
//     the remote's first ExistingSession answers one of them;
//   - outbound: we sent a NewSession; every payload is one more NewSession until a reply
//     arrives, and the next payload after it is our first ExistingSession.
// Completing the handshake hands back the established session. The states of at most 16
// NewSessions are kept: one more, to a remote that does not answer (one-way datagrams), replaces
// the oldest beyond the first 8, so the first 8 (a burst may reach the remote out of order) and
// the newest stay. At most 16 NewSessionReplies are sent
// per NewSession (the initiator holds 16 reply tags for each); a further payload fails with
// InvalidState.
//
// The pending session owns the tags it registered and removes the ones it still holds when it
// is dropped; the established session takes over those it keeps.

#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "korvalen-core/destination/session/context.hpp"
#include "korvalen-core/destination/session/inbound.hpp"
#include "korvalen-core/destination/session/outbound.hpp"
#include "korvalen-core/destination/session/session.hpp"
#include "korvalen-core/destination/session/tag_map.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_core::destination::session {

inline constexpr std::size_t kMaxNewSessionsPerSession = 16;

template <class R>
class PendingRatchetSession {
 public:
  using Instant = typename R::Instant;
  using Session = RatchetSession<R>;

  struct Decrypted {
    TagCoordinates coordinates;
    std::vector<std::uint8_t> payload;
    std::optional<Session> established;
  };
  struct Encrypted {
    std::vector<std::uint8_t> message;  // without the garlic length
    std::optional<Session> established;
    std::optional<TagCoordinates> coordinates;  // of the first ExistingSession
  };

  // The responder's side, from an opened NewSession; no tag registered yet.
  // `log`: shared with the destination's other sessions; without one the session keeps its own.
  static PendingRatchetSession inbound(DestinationId local, DestinationId remote, DecryptedNewSession new_session,
                                       GarlicTagMap garlic_tags, std::uint16_t next_key_start = kDefaultNextKeyStart,
                                       std::shared_ptr<SessionLog> log = nullptr) {
    PendingRatchetSession pending(std::move(local), std::move(remote), std::move(garlic_tags), nullptr, std::move(log));
    pending.state_ = InboundActive{InboundRatchetSession(std::move(new_session), next_key_start), {}};
    return pending;
  }

  // The initiator's side after its first NewSession: registers the 16 reply tags of it.
  static PendingRatchetSession outbound(DestinationId local, DestinationId remote, crypto::StaticPublicKey remote_key,
                                        std::shared_ptr<const RatchetKeyContext> key_context,
                                        NewSessionState first, GarlicTagMap garlic_tags,
                                        std::uint16_t next_key_start = kDefaultNextKeyStart,
                                        std::shared_ptr<SessionLog> log = nullptr) {
    PendingRatchetSession pending(std::move(local), std::move(remote), std::move(garlic_tags), std::move(key_context),
                                  std::move(log));
    AwaitingNsr state{{}, {}, remote_key, next_key_start};
    pending.register_nsr_tags(state.nsr_tags, 0, first.chaining_key);
    state.ns_states.emplace(0, std::move(first));
    pending.state_ = std::move(state);
    return pending;
  }

  PendingRatchetSession(PendingRatchetSession&&) noexcept = default;
  PendingRatchetSession& operator=(PendingRatchetSession&& other) noexcept {
    if (this != &other) {
      release_tags();
      core_ = std::move(other.core_);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~PendingRatchetSession() { release_tags(); }

  // `message` is the garlic body with its length, `tag` its session tag. A message that does
  // not open changes nothing.
  Result<Decrypted, SessionError> decrypt(std::uint64_t tag, std::span<const std::uint8_t> message) {
    auto& c = *core_;
    if (auto* inbound = std::get_if<InboundActive>(&state_)) {
      KLOG_TRACE(kTarget, "ES received", KV("local", c.local), KV("remote", c.remote));
      const auto found = inbound->es_tags.find(tag);
      if (found == inbound->es_tags.end()) {
        if (auto suppressed = c.log->admit(SessionLine::UnknownTag)) {
          KLOG_WARN(kTarget, "`TagSetEntry` doesn't exist for ES", KV("local", c.local), KV("remote", c.remote),
                    KV("garlic_tag", tag), KV("suppressed", *suppressed));
        }
        return err(SessionError::InvalidState);
      }
      auto opened = inbound->session.handle_existing_session(tag, found->second, message, c.log.get());
      if (!opened) return err(opened.error());
      const TagCoordinates coordinates{found->second.tag_set_id, found->second.tag_index};
      TagEntries entries = std::move(inbound->es_tags);
      state_ = Poisoned{};
      {
        // The remote answered this reply; the other replies' tags will never be used.
        auto map = c.garlic_tags.lock();
        entries.erase(tag);
        map.remove(tag, c.remote);
        for (const auto discarded : opened->discarded_tags) {
          if (entries.erase(discarded) > 0) map.remove(discarded, c.remote);
        }
        if (auto next = opened->receive.next_entry()) {
          map.insert(next->tag, c.remote);
          const auto next_tag = next->tag;
          entries.insert_or_assign(next_tag, std::move(*next));
        }
      }
      Session session(typename Session::Parts{c.local, c.remote, c.garlic_tags, std::move(opened->send),
                                              std::move(opened->receive), std::move(entries), std::nullopt, c.log});
      return Decrypted{coordinates, std::move(opened->payload), std::move(session)};
    }
    if (auto* awaiting = std::get_if<AwaitingNsr>(&state_)) {
      KLOG_DEBUG(kTarget, "NSR received", KV("local", c.local), KV("remote", c.remote));
      auto opened = open_reply(awaiting->nsr_tags, awaiting->ns_states, tag, message, awaiting->next_key_start);
      if (!opened) return err(opened.error());
      TagEntries receive_tags;
      {
        auto map = c.garlic_tags.lock();
        for (std::uint32_t i = 0; i < kReceiveWindow; ++i) {
          auto entry = opened->second.receive.next_entry();
          map.insert(entry->tag, c.remote);
          const auto entry_tag = entry->tag;
          receive_tags.insert_or_assign(entry_tag, std::move(*entry));
        }
      }
      state_ = AwaitingEsTransmit{std::move(opened->second.send), std::move(opened->second.receive),
                                  std::move(awaiting->ns_states), std::move(awaiting->nsr_tags),
                                  std::move(receive_tags), awaiting->remote_key};
      return Decrypted{opened->first, std::move(opened->second.payload), std::nullopt};
    }
    if (auto* awaiting = std::get_if<AwaitingEsTransmit>(&state_)) {
      KLOG_DEBUG(kTarget, "NSR received while waiting to send ES", KV("local", c.local), KV("remote", c.remote));
      auto opened = open_reply(awaiting->nsr_tags, awaiting->ns_states, tag, message, kDefaultNextKeyStart);
      if (!opened) return err(opened.error());
      return Decrypted{opened->first, std::move(opened->second.payload), std::nullopt};
    }
    KLOG_WARN(kTarget, "session state has been poisoned", KV("local", c.local), KV("remote", c.remote));
    return err(SessionError::InvalidState);
  }

  // `lease_set` goes only into a further NewSession.
  Result<Encrypted, SessionError> encrypt(std::span<const std::uint8_t> lease_set, std::span<const std::uint8_t> payload) {
    auto& c = *core_;
    if (auto* inbound = std::get_if<InboundActive>(&state_)) {
      KLOG_TRACE(kTarget, "send NSR", KV("local", c.local), KV("remote", c.remote));
      auto blocks = build_data_clove_payload(c.remote, payload, R::time_since_epoch(), &R::fill_random);
      if (!blocks) return err(blocks.error());
      auto reply = inbound->session.create_new_session_reply(*blocks, &R::fill_random);
      if (!reply) return err(reply.error());
      {
        auto map = c.garlic_tags.lock();
        for (auto& entry : reply->receive_tags) {
          map.insert(entry.tag, c.remote);
          const auto entry_tag = entry.tag;
          inbound->es_tags.insert_or_assign(entry_tag, std::move(entry));
        }
      }
      return Encrypted{std::move(reply->message), std::nullopt, std::nullopt};
    }
    if (auto* awaiting = std::get_if<AwaitingNsr>(&state_)) {
      KLOG_DEBUG(kTarget, "send another NS", KV("local", c.local), KV("remote", c.remote));
      auto created = c.key_context->create_new_session(c.local, c.remote, awaiting->remote_key, lease_set, payload,
                                                       R::time_since_epoch(), &R::fill_random);
      if (!created) return err(created.error());
      // A remote that never answers (one-way datagrams) still gets every payload, while at most
      // 16 NewSessions are kept with their reply tags: the first 8 (a responder answers the first
      // it got, and a burst of them may reach it out of order) and the newest (one that answers
      // only the newest it got).
      if (awaiting->ns_states.size() >= kMaxNewSessionsPerSession) {
        if (auto suppressed = c.log->admit(SessionLine::NewSessionsWithoutReply)) {
          KLOG_DEBUG(kTarget, "too many NS without a reply, forgetting the second oldest", KV("local", c.local),
                     KV("remote", c.remote), KV("sent", awaiting->ns_states.size()), KV("suppressed", *suppressed));
        }
        forget_new_session(*awaiting,
                           std::next(awaiting->ns_states.begin(), kMaxNewSessionsPerSession / 2)->first);
      }
      const std::uint64_t index = awaiting->ns_states.empty() ? 0 : awaiting->ns_states.rbegin()->first + 1;
      register_nsr_tags(awaiting->nsr_tags, index, created->state.chaining_key);
      awaiting->ns_states.emplace(index, std::move(created->state));
      return Encrypted{std::move(created->message), std::nullopt, std::nullopt};
    }
    if (auto* awaiting = std::get_if<AwaitingEsTransmit>(&state_)) {
      auto blocks = build_data_clove_payload(c.remote, payload, R::time_since_epoch(), &R::fill_random);
      if (!blocks) return err(blocks.error());
      auto entry = awaiting->send.next_entry();
      if (!entry) {
        KLOG_WARN(kTarget, "`TagSet` ran out of tags", KV("local", c.local), KV("remote", c.remote));
        return err(SessionError::InvalidState);
      }
      KLOG_TRACE(kTarget, "send first ES message", KV("local", c.local), KV("remote", c.remote),
                 KV("garlic_tag", entry->tag));
      auto message = seal_existing_session(*entry, *blocks);
      AwaitingEsTransmit done = std::move(*awaiting);
      state_ = Poisoned{};
      Session session(typename Session::Parts{
          c.local, c.remote, c.garlic_tags, std::move(done.send), std::move(done.receive), std::move(done.receive_tags),
          typename Session::LateNsrRecord{std::move(done.nsr_tags), std::move(done.ns_states), R::now()}, c.log});
      return Encrypted{std::move(message), std::move(session), TagCoordinates{entry->tag_set_id, entry->tag_index}};
    }
    KLOG_WARN(kTarget, "invalid session state", KV("local", c.local), KV("remote", c.remote), KV("state", state_name()));
    return err(SessionError::InvalidState);
  }

  // "PendingSessionState::InboundActive" and so on.
  std::string_view state_name() const noexcept {
    switch (state_.index()) {
      case 0: return "PendingSessionState::InboundActive";
      case 1: return "PendingSessionState::AwaitingNsr";
      case 2: return "PendingSessionState::AwaitingEsTransmit";
      default: return "PendingSessionState::Poisoned";
    }
  }
  const DestinationId& local() const noexcept { return core_->local; }
  const DestinationId& remote() const noexcept { return core_->remote; }
  Instant created() const noexcept { return core_->created; }
  std::size_t registered_tags() const noexcept {
    return std::visit([](const auto& s) { return registered(s); }, state_);
  }

 private:
  static constexpr std::string_view kTarget = "korvalen::destination::session";

  struct InboundActive {
    InboundRatchetSession session;
    TagEntries es_tags;
  };
  struct AwaitingNsr {
    NewSessionStates ns_states;
    NsrTagTable nsr_tags;
    crypto::StaticPublicKey remote_key;
    std::uint16_t next_key_start;
  };
  struct AwaitingEsTransmit {
    TagSet send;
    TagSet receive;
    NewSessionStates ns_states;
    NsrTagTable nsr_tags;
    TagEntries receive_tags;
    crypto::StaticPublicKey remote_key;
  };
  struct Poisoned {};
  using State = std::variant<InboundActive, AwaitingNsr, AwaitingEsTransmit, Poisoned>;

  struct Core {
    DestinationId local;
    DestinationId remote;
    GarlicTagMap garlic_tags;
    std::shared_ptr<const RatchetKeyContext> key_context;
    Instant created;
    std::shared_ptr<SessionLog> log;
  };

  PendingRatchetSession(DestinationId local, DestinationId remote, GarlicTagMap garlic_tags,
                        std::shared_ptr<const RatchetKeyContext> key_context, std::shared_ptr<SessionLog> log)
      : core_(std::make_unique<Core>(Core{std::move(local), std::move(remote), std::move(garlic_tags),
                                          std::move(key_context), R::now(),
                                          log ? std::move(log) : SessionLog::create<R>()})),
        state_(Poisoned{}) {}

  static std::size_t registered(const InboundActive& s) { return s.es_tags.size(); }
  static std::size_t registered(const AwaitingNsr& s) { return s.nsr_tags.size(); }
  static std::size_t registered(const AwaitingEsTransmit& s) { return s.nsr_tags.size() + s.receive_tags.size(); }
  static std::size_t registered(const Poisoned&) { return 0; }

  void register_nsr_tags(NsrTagTable& table, std::uint64_t ns_index, const Key32& chaining_key) {
    auto tag_set = create_nsr_tag_set(chaining_key.span());
    auto map = core_->garlic_tags.lock();
    for (std::size_t i = 0; i < kNsrTagsPerNewSession; ++i) {
      auto entry = tag_set.next_entry();
      map.insert(entry->tag, core_->remote);
      const auto tag = entry->tag;
      table.insert_or_assign(tag, std::make_pair(ns_index, std::move(*entry)));
    }
  }

  // Drops one NewSession's state and the reply tags registered for it.
  void forget_new_session(AwaitingNsr& awaiting, std::uint64_t ns_index) {
    awaiting.ns_states.erase(ns_index);
    auto map = core_->garlic_tags.lock();
    for (auto it = awaiting.nsr_tags.begin(); it != awaiting.nsr_tags.end();) {
      if (it->second.first != ns_index) {
        ++it;
        continue;
      }
      map.remove(it->first, core_->remote);
      it = awaiting.nsr_tags.erase(it);
    }
  }

  // Opens a reply under one of the reply tags; the tag is spent only when the reply opens.
  Result<std::pair<TagCoordinates, OpenedSessionReply>, SessionError> open_reply(NsrTagTable& table,
                                                                                  const NewSessionStates& states,
                                                                                  std::uint64_t tag,
                                                                                  std::span<const std::uint8_t> message,
                                                                                  std::uint16_t next_key_start) {
    auto& c = *core_;
    const auto found = table.find(tag);
    if (found == table.end()) {
      if (auto suppressed = c.log->admit(SessionLine::UnknownTag)) {
        KLOG_WARN(kTarget, "`TagSetEntry` doesn't exist for NSR", KV("local", c.local), KV("remote", c.remote),
                  KV("garlic_tag", tag), KV("suppressed", *suppressed));
      }
      return err(SessionError::InvalidState);
    }
    const auto state = states.find(found->second.first);
    // Every reply tag was registered together with its NewSession's state.
    if (state == states.end()) return err(SessionError::InvalidState);
    auto opened = handle_new_session_reply(state->second, found->second.second, message, next_key_start, c.log.get());
    if (!opened) return err(opened.error());
    const TagCoordinates coordinates{found->second.second.tag_set_id, found->second.second.tag_index};
    table.erase(found);
    c.garlic_tags.lock().remove(tag, c.remote);
    return std::make_pair(coordinates, std::move(opened).value());
  }

  void release_tags() {
    if (!core_) return;
    auto map = core_->garlic_tags.lock();
    auto drop = [&](const auto& table) {
      for (const auto& [tag, unused] : table) map.remove(tag, core_->remote);
    };
    if (auto* s = std::get_if<InboundActive>(&state_)) drop(s->es_tags);
    if (auto* s = std::get_if<AwaitingNsr>(&state_)) drop(s->nsr_tags);
    if (auto* s = std::get_if<AwaitingEsTransmit>(&state_)) {
      drop(s->nsr_tags);
      drop(s->receive_tags);
    }
  }

  std::unique_ptr<Core> core_;
  State state_;
};

}  // namespace korvalen_core::destination::session
