/*
 * Holds established sessions and unfinished handshakes in two tables keyed by remote, and moves a
 * remote to the first when sending or receiving completes its handshake. Sending tries the active
 * table, then the pending one, then starts a NewSession with a key that must have been added
 * beforehand. Receiving finds the remote by garlic tag and takes an unknown tag for a NewSession.
 * Decrypted blocks either become cloves for the caller or change the session's entry and arm a
 * timer. Those timers produce messages inside poll_next, so the owner has to keep polling.
 */
#pragma once
// A destination's ratchet sessions with every remote destination: garlic bodies out (starting
// handshakes where needed) and in (to cloves), the delivery of our lease set until each remote
// acknowledges it, the acknowledgements remotes ask for, and the expiry of what went idle. As a
// stream it yields the messages it sends on its own and the ends of established sessions.
//
// Every garlic message comes from a stranger until it authenticates: NewSessions are checked for
// replays and their date before any X25519 work, their sender must own the static key it used,
// and what strangers can make us hold (pending sessions, their tags, acknowledgements, log lines)
// is bounded and counted.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

#include "korvalen-core/crypto/elligator2.hpp"
#include "korvalen-core/destination/session/context.hpp"
#include "korvalen-core/destination/session/pending.hpp"
#include "korvalen-core/destination/session/replay_filter.hpp"
#include "korvalen-core/destination/session/session.hpp"
#include "korvalen-core/destination/session/tag_map.hpp"
#include "korvalen-core/i2np/database/store.hpp"
#include "korvalen-core/i2np/garlic.hpp"
#include "korvalen-core/primitives/lease_set.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/log/rate_limit.hpp"
#include "korvalen-base/task/poll.hpp"
#include "korvalen-base/task/waker.hpp"

namespace korvalen_core::destination::session {

// One clove of a decrypted garlic message, owned.
struct OwnedGarlicClove {
  i2np::MessageType message_type = i2np::MessageType::Data;
  primitives::MessageId message_id;
  Duration expiration{0};
  i2np::garlic::OwnedGarlicDeliveryInstructions delivery_instructions;
  std::vector<std::uint8_t> message_body;
};

// Made by the manager's timers inside poll_next; what encrypt builds goes straight back to its
// caller and not through the stream.
struct SendMessage {
  DestinationId destination_id;
  std::vector<std::uint8_t> message;  // garlic body: u32 length, then the encrypted message
};
// Queued by remove_session, which decrypt and encrypt_established also call when a session reports
// that it has terminated.
struct SessionTerminated {
  DestinationId destination_id;
};
using SessionManagerEvent = std::variant<SendMessage, SessionTerminated>;

// Gives ordinary traffic time to carry a new lease set; an explicit store goes out when no message
// has carried it by then.
inline constexpr auto kLeaseSetStoreDelay = std::chrono::seconds(5);
// Requests that arrive within this second share one Ack, and an outgoing data message may take
// them along first.
inline constexpr auto kExplicitAckDelay = std::chrono::seconds(1);
inline constexpr auto kMaintenanceInterval = std::chrono::seconds(120);
inline constexpr auto kPendingSessionLifetime = std::chrono::seconds(300);
// Works together with kIdleLeaseSetLimit: maintain drops an established session when both limits
// are exceeded.
inline constexpr auto kIdleReceiveLimit = std::chrono::seconds(600);
inline constexpr auto kIdleLeaseSetLimit = std::chrono::seconds(480);
inline constexpr auto kManagerCloveLifetime = std::chrono::seconds(8);
// A NewSession's date may lag our clock this much, or lead it this much.
inline constexpr auto kNewSessionMaxAge = std::chrono::minutes(5);
inline constexpr auto kNewSessionMaxLead = std::chrono::minutes(2);
// Covers the whole span in which a date is accepted. A NewSession dated 2 minutes ahead stays
// acceptable until 5 minutes after its date, 7 minutes in all, so this must grow if either limit
// above does.
inline constexpr auto kReplayWindow = std::chrono::minutes(7);
inline constexpr std::size_t kReplayFilterCapacity = 65536;
inline constexpr std::size_t kMaxInboundPending = 1024;
// Room for 64 replies of 4,096 receive tags each, over all inbound pending sessions together.
inline constexpr std::size_t kMaxInboundPendingTags = 262144;
inline constexpr std::size_t kMaxLeaseSetTags = 64;
// Acknowledgements owed to one remote; beyond, further requests are dropped until the next Ack.
inline constexpr std::size_t kMaxPendingAcks = 4096;

// What the manager refused or dropped because of remote input.
struct SessionManagerCounters {
  std::uint64_t replayed_new_sessions = 0;
  std::uint64_t stale_new_sessions = 0;
  std::uint64_t new_sessions_over_cap = 0;
  std::uint64_t replies_over_tag_cap = 0;
  std::uint64_t unbound_static_keys = 0;
  std::uint64_t dropped_ack_requests = 0;
  // Counts lines held back by the manager's own limits; those of the shared SessionLog are in its
  // total_suppressed().
  std::uint64_t suppressed_log_lines = 0;
};

template <class R>
class RatchetSessionManager {
 public:
  using Instant = typename R::Instant;
  using Session = RatchetSession<R>;
  using Pending = PendingRatchetSession<R>;

  // What the manager tracks for one established remote besides the keys: when it was last heard,
  // what we owe it and what it still has to acknowledge.
  struct ActiveRatchetSession {
    Session session;
    // Moves forward only when a message decrypts, so garbage under a known tag doesn't keep a
    // session alive.
    Instant last_received;
    Instant last_lease_set_sent;
    // As a set, it gives repeated requests in one message a single place, because they carry the
    // same coordinates.
    std::set<TagCoordinates> pending_acks;
    std::deque<TagCoordinates> lease_set_tags;  // newest last, at most kMaxLeaseSetTags
    // Present while the remote has yet to acknowledge the current lease set. It is empty after the
    // handshake, whose messages were already built with the lease set, and is filled by
    // set_local_lease_set.
    std::optional<std::vector<std::uint8_t>> lease_set;
    // Keeps a remote to one running acknowledgement timer, however many requests it sends.
    bool ack_timer_armed = false;
  };

  RatchetSessionManager(DestinationId local, crypto::StaticPrivateKey private_key, std::vector<std::uint8_t> lease_set,
                        std::uint16_t next_key_start = kDefaultNextKeyStart)
      : destination_id_(std::move(local)),
        key_context_(std::make_shared<const RatchetKeyContext>(std::move(private_key))),
        lease_set_(std::move(lease_set)),
        next_key_start_(next_key_start),
        replays_(std::make_unique<EphemeralKeyFilter>(kReplayFilterCapacity, kReplayWindow, &R::fill_random)),
        maintenance_timer_(R::timer(kMaintenanceInterval)),
        started_(R::now()),
        session_log_(SessionLog::create<R>()) {}

  RatchetSessionManager(RatchetSessionManager&&) noexcept = default;
  RatchetSessionManager& operator=(RatchetSessionManager&&) noexcept = default;

  // Ready with an event, ready with nothing at the end of the stream, or pending.
  korvalen_base::task::Poll<std::optional<SessionManagerEvent>> poll_next(korvalen_base::task::Context& cx) {
    using korvalen_base::task::Pending;
    // Queued events go out one per call, ahead of the timers; the caller polls again after a ready
    // result to get the rest.
    if (!events_.empty()) {
      auto event = std::move(events_.front());
      events_.pop_front();
      return std::optional<SessionManagerEvent>(std::move(event));
    }
    // Loops because a fired timer may have nothing to send, its session being gone or the lease
    // set already carried. Stopping at the first such timer would return without the set having
    // been polled to pending, and later timers might not wake the task.
    for (;;) {
      auto fired = lease_set_timers_.poll_next(cx);
      if (fired.is_pending()) break;
      auto remote = fired.take();
      if (!remote) return std::optional<SessionManagerEvent>();
      if (auto message = explicit_lease_set_store(*remote)) return std::optional<SessionManagerEvent>(std::move(*message));
    }
    for (;;) {
      auto fired = ack_timers_.poll_next(cx);
      if (fired.is_pending()) break;
      auto remote = fired.take();
      if (!remote) return std::optional<SessionManagerEvent>();
      if (auto message = explicit_ack(*remote)) return std::optional<SessionManagerEvent>(std::move(*message));
    }
    if (maintenance_timer_.poll(cx).is_ready()) {
      maintain();
      // The new timer is polled at once so that it registers this task; otherwise nothing would
      // wake the task for the next round.
      maintenance_timer_ = R::timer(kMaintenanceInterval);
      (void)maintenance_timer_.poll(cx);
    }
    // Saved for timers added between polls: the timer sets have not seen those yet, so wake() has
    // to bring the task back here.
    waker_ = cx.waker();
    return Pending;
  }

  // The garlic body for `payload` to `remote`.
  Result<std::vector<std::uint8_t>, SessionError> encrypt(const DestinationId& remote,
                                                         std::vector<std::uint8_t> payload) {
    if (payload.size() > kMaxPayload) return err(SessionError::Malformed);
    // An established session comes first, even if a newer handshake with the same remote is
    // pending.
    if (auto found = active_.find(remote); found != active_.end()) return encrypt_established(found, payload);
    if (auto found = pending_.find(remote); found != pending_.end()) {
      auto& pending = found->second;
      // Checked before the reply is built, since an inbound pending session registers a full batch
      // of tags per reply. At 258,048 tags one more reply just fits (262,144); above that it is
      // refused.
      if (is_inbound(pending) && inbound_pending_tags() + kReplyReceiveTags > kMaxInboundPendingTags) {
        ++counters_.replies_over_tag_cap;
        warn_limited(reply_cap_log_, "too many tags held by inbound pending sessions, not replying", remote);
        return err(SessionError::InvalidState);
      }
      auto message = pending.encrypt(lease_set_, payload);
      if (!message) return err(message.error());
      // Sending can complete a handshake too. `pending` refers into the map, so it must not be
      // used after the erase.
      if (message->established) {
        KLOG_INFO(kTarget, "new session started", KV("local", destination_id_), KV("remote", remote));
        auto session = std::move(*message->established);
        pending_.erase(found);
        install(remote, std::move(session));
      }
      return with_length(message->message);
    }
    // Without a key there is nothing to agree with, so add_remote_destination has to come before
    // the first message to an unknown remote.
    const auto key = remote_keys_.find(remote);
    if (key == remote_keys_.end()) {
      KLOG_WARN(kTarget, "public key for remote destination doesn't exist", KV("local", destination_id_),
                KV("remote", remote));
      return err(SessionError::InvalidState);
    }
    auto created = key_context_->create_new_session(destination_id_, remote, key->second, lease_set_, payload,
                                                    R::time_since_epoch(), &R::fill_random);
    if (!created) return err(created.error());
    auto message = with_length(created->message);
    // Stored after the NewSession has been built, so a failure above leaves no pending entry
    // behind.
    pending_.insert_or_assign(remote, Pending::outbound(destination_id_, remote, key->second, key_context_,
                                                        std::move(created->state), garlic_tags_, next_key_start_,
                                                        session_log_));
    return message;
  }

  // The cloves of one garlic message (its body, length first) in block order.
  Result<std::vector<OwnedGarlicClove>, SessionError> decrypt(std::span<const std::uint8_t> body,
                                                             primitives::MessageId message_id = {}) {
    const auto tag = i2np::garlic::GarlicMessage::garlic_tag(body);
    if (!tag) return err(SessionError::Malformed);
    KLOG_TRACE(kTarget, "garlic message", KV("local", destination_id_), KV("message_id", message_id),
               KV("garlic_tag", *tag));
    // The tag sits in the 8 bytes after the length. A NewSession has the start of its ephemeral
    // key there, which is why a miss is a normal case and not an error.
    const auto remote = garlic_tags_.lookup(*tag);
    if (!remote) {
      KLOG_TRACE(kTarget, "session key not found, assume new session", KV("local", destination_id_),
                 KV("garlic_tag", *tag));
      return decrypt_new_session(body);
    }
    if (auto found = active_.find(*remote); found != active_.end()) {
      auto opened = found->second.session.decrypt(*tag, body);
      if (!opened) {
        // Other errors leave the session in place, so one damaged message can't end it.
        if (opened.error() == SessionError::SessionTerminated) remove_session(*remote);
        return err(opened.error());
      }
      found->second.last_received = R::now();
      return handle_payload(opened->payload, *remote, opened->coordinates);
    }
    if (auto found = pending_.find(*remote); found != pending_.end()) {
      auto opened = found->second.decrypt(*tag, body);
      if (!opened) return err(opened.error());
      if (opened->established) {
        KLOG_INFO(kTarget, "new session started", KV("local", destination_id_), KV("remote", *remote));
        auto session = std::move(*opened->established);
        pending_.erase(found);
        // Must come before handle_payload: an acknowledgement request in this same message needs
        // the active entry to exist.
        install(*remote, std::move(session));
      }
      return handle_payload(opened->payload, *remote, opened->coordinates);
    }
    warn_limited(no_session_log_, "destination for garlic tag doesn't exist", *remote, KV("garlic_tag", *tag));
    return err(SessionError::InvalidState);
  }

  // Gives each active session its own copy to deliver. Data messages carry it from now on, and the
  // timer covers sessions that send nothing; pending sessions read lease_set_ when they next
  // encrypt.
  void set_local_lease_set(std::vector<std::uint8_t> lease_set) {
    KLOG_TRACE(kTarget, "local lease set updated", KV("local", destination_id_), KV("num_session", active_.size()));
    lease_set_ = std::move(lease_set);
    for (auto& [remote, entry] : active_) {
      entry.lease_set = lease_set_;
      // An Ack of an earlier delivery says nothing about this lease set.
      entry.lease_set_tags.clear();
      // A second update within the delay adds another timer, which is harmless:
      // explicit_lease_set_store sends nothing once a message has carried the lease set.
      lease_set_timers_.push(TimerFor{R::timer(kLeaseSetStoreDelay), remote});
    }
    wake();
  }

  // Replaces an earlier key for later handshakes; sessions that exist already are left as they
  // are.
  void add_remote_destination(const DestinationId& remote, const crypto::StaticPublicKey& key) {
    remote_keys_.insert_or_assign(remote, key);
  }

  // Ends the established session with `remote`; its SessionTerminated comes at the next poll.
  void remove_session(const DestinationId& remote) {
    KLOG_DEBUG(kTarget, "remove active session", KV("destination_id", remote));
    const auto found = active_.find(remote);
    if (found == active_.end()) return;
    // The session is told to end before its entry goes, as everywhere in this class where an
    // active session is dropped.
    std::move(found->second.session).destroy();
    // `remote` is used again after this line, so a caller must pass an id that is not the key
    // inside the erased entry.
    active_.erase(found);
    events_.push_back(SessionTerminated{remote});
  }

  // Drops the established session with `remote` when nothing has come from it for `silence`
  // while our messages to it went unanswered: a remote that restarted has lost the session's
  // keys and drops everything sent under them, so the next message starts a new session. No
  // SessionTerminated: the streams to the remote end by their own timeouts or go on over the
  // new session. True when a session was dropped.
  bool reset_silent_session(const DestinationId& remote, Duration silence) {
    // Only the silence is measured here: with a limit of 30 s, a session last heard 20 s ago
    // stays. Whether our messages went unanswered is for the caller to know.
    const auto found = active_.find(remote);
    if (found == active_.end() || found->second.last_received.elapsed() < silence) return false;
    KLOG_DEBUG(kTarget, "resetting session with silent remote", KV("local", destination_id_), KV("remote", remote));
    std::move(found->second.session).destroy();
    active_.erase(found);
    return true;
  }

  const DestinationId& destination_id() const noexcept { return destination_id_; }
  const GarlicTagMap& garlic_tags() const noexcept { return garlic_tags_; }
  const SessionManagerCounters& counters() const noexcept { return counters_; }
  // Null when there is no established session; otherwise the pointer holds until that entry is
  // erased, and growth of the map doesn't move it.
  const ActiveRatchetSession* active_session(const DestinationId& remote) const {
    const auto found = active_.find(remote);
    return found == active_.end() ? nullptr : &found->second;
  }
  const Pending* pending_session(const DestinationId& remote) const {
    const auto found = pending_.find(remote);
    return found == pending_.end() ? nullptr : &found->second;
  }
  std::size_t active_count() const noexcept { return active_.size(); }
  std::size_t pending_count() const noexcept { return pending_.size(); }
  std::size_t inbound_pending_count() const {
    return static_cast<std::size_t>(
        std::count_if(pending_.begin(), pending_.end(), [](const auto& p) { return is_inbound(p.second); }));
  }
  // Summed anew on each call, so there is no running total to keep in step when pending sessions
  // reply, expire or complete. The cost is a walk over the whole table.
  std::size_t inbound_pending_tags() const {
    std::size_t n = 0;
    for (const auto& [remote, pending] : pending_) n += is_inbound(pending) ? pending.registered_tags() : 0;
    return n;
  }

 private:
  static constexpr std::string_view kTarget = "korvalen::destination::session";
  // 65,471 bytes. Larger payloads are refused as Malformed before any session is touched.
  static constexpr std::size_t kMaxPayload = 0xffff - 64;

  // Yields the remote and not a pointer to its entry, because the session may be replaced or gone
  // when the timer fires; the handlers look it up again.
  struct TimerFor {
    using Output = DestinationId;
    typename R::Timer timer;
    DestinationId remote;
    korvalen_base::task::Poll<DestinationId> poll(korvalen_base::task::Context& cx) {
      if (timer.poll(cx).is_pending()) return korvalen_base::task::Pending;
      return remote;
    }
  };

  using ActiveMap = std::unordered_map<DestinationId, ActiveRatchetSession>;

  // Compares the state's text, so the string must change along with the pending session's own name
  // for it. If they differ, the caps on inbound sessions and tags count nothing.
  static bool is_inbound(const Pending& pending) {
    return pending.state_name() == "PendingSessionState::InboundActive";
  }
  // The same dependence on text as above; a mismatch here would stop simultaneous handshakes from
  // being resolved.
  static bool awaits_reply(const Pending& pending) {
    return pending.state_name() == "PendingSessionState::AwaitingNsr";
  }

  // Puts the length in front, high byte first: 300 bytes (0x12c) give 00 00 01 2c and then the
  // message. The length does not count its own 4 bytes.
  static std::vector<std::uint8_t> with_length(std::span<const std::uint8_t> message) {
    std::vector<std::uint8_t> out(4 + message.size());
    const auto n = static_cast<std::uint32_t>(message.size());
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    std::copy(message.begin(), message.end(), out.begin() + 4);
    return out;
  }

  static std::uint32_t random_u32() { return static_cast<std::uint32_t>(R::random_u64()); }
  // Counted from the epoch, unlike the timers and idle checks, because the remote has to compare
  // it with its own clock.
  static Duration clove_expiration() { return R::time_since_epoch() + kManagerCloveLifetime; }

  template <class... Fields>
  void warn_limited(korvalen_base::log::RateLimit& limit, std::string_view message, const DestinationId& remote,
                    Fields&&... fields) {
    // A held-back line is still counted, and the next admitted line of the same limit reports how
    // many were held back.
    const auto admitted = limit.admit(started_.elapsed());
    if (!admitted) {
      ++counters_.suppressed_log_lines;
      return;
    }
    KLOG_WARN(kTarget, message, KV("local", destination_id_), KV("remote", remote), std::forward<Fields>(fields)...,
              KV("suppressed", *admitted));
  }
  // For lines that name no remote, since most of what strangers send fails before the sender is
  // known.
  void warn_limited_local(korvalen_base::log::RateLimit& limit, std::string_view message) {
    const auto admitted = limit.admit(started_.elapsed());
    if (!admitted) {
      ++counters_.suppressed_log_lines;
      return;
    }
    KLOG_WARN(kTarget, message, KV("id", destination_id_), KV("suppressed", *admitted));
  }

  void wake() {
    // Takes the waker out, so several timers armed between two polls wake the task once; the next
    // pending poll stores a new one.
    if (waker_) std::move(*std::exchange(waker_, std::nullopt)).wake();
  }

  // A completed handshake; an earlier established session of the remote goes with its tags.
  void install(const DestinationId& remote, Session session) {
    // A remote that restarts its handshake can still have an old session here, and emplace would
    // keep that one in place of the new.
    if (auto found = active_.find(remote); found != active_.end()) {
      std::move(found->second.session).destroy();
      active_.erase(found);
    }
    const auto now = R::now();
    // Both times start at now, so a session that has just been set up doesn't count as idle at the
    // next maintenance.
    active_.emplace(remote, ActiveRatchetSession{std::move(session), now, now, {}, {}, std::nullopt, false});
  }

  Result<std::vector<std::uint8_t>, SessionError> encrypt_established(typename ActiveMap::iterator found,
                                                                      std::span<const std::uint8_t> payload) {
    auto& entry = found->second;
    // A copy on purpose: remove_session below erases the entry that holds the key and uses the id
    // afterwards.
    const auto remote = found->first;
    // The Data message has its own 4-byte length inside the clove, apart from the one with_length
    // puts around the encrypted message.
    std::vector<std::uint8_t> data(4 + payload.size());
    const auto n = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) data[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    std::copy(payload.begin(), payload.end(), data.begin() + 4);
    const auto remote_hash = remote.to_bytes();
    const auto local_hash = destination_id_.to_bytes();
    auto builder = i2np::garlic::GarlicMessageBuilder{}.with_garlic_clove(
        i2np::MessageType::Data, primitives::MessageId(random_u32()), clove_expiration(),
        i2np::garlic::DeliveryInstructions::destination(remote_hash), data);
    // Owed acknowledgements ride along with data. Their timer stays armed, and explicit_ack then
    // finds the set empty.
    if (!entry.pending_acks.empty()) {
      KLOG_TRACE(kTarget, "add pending acks", KV("local", destination_id_), KV("remote", remote),
                 KV("acks", entry.pending_acks.size()));
      std::vector<TagCoordinates> acks(entry.pending_acks.begin(), entry.pending_acks.end());
      entry.pending_acks.clear();
      builder = std::move(builder).with_ack(std::move(acks));
    }
    std::vector<std::uint8_t> store;
    // Stays true for message after message until an Ack clears the entry's lease set, so a lost
    // message needs no resend of its own. Read once here, so that the bookkeeping below matches
    // what was built.
    const bool carries_lease_set = entry.lease_set.has_value();
    if (carries_lease_set) {
      auto built = lease_set_store(*entry.lease_set, local_hash);
      if (!built) return err(SessionError::Malformed);
      store = std::move(*built);
      builder = std::move(builder)
                    .with_garlic_clove(i2np::MessageType::DatabaseStore, primitives::MessageId(random_u32()),
                                       clove_expiration(), i2np::garlic::DeliveryInstructions::local(), store)
                    .with_ack_request();
    }
    auto message = entry.session.encrypt(std::move(builder));
    if (!message) {
      // After this call `entry` and `found` refer to an erased element, so nothing but the error
      // may be used.
      if (message.error() == SessionError::SessionTerminated) remove_session(remote);
      return err(message.error());
    }
    if (carries_lease_set) {
      // The remote's Ack will name these coordinates, which are known only after encryption.
      remember_lease_set_tag(entry, message->coordinates);
      entry.last_lease_set_sent = R::now();
    }
    return with_length(message->message);
  }

  static std::optional<std::vector<std::uint8_t>> lease_set_store(std::span<const std::uint8_t> lease_set,
                                                                  std::span<const std::uint8_t, 32> key) {
    auto built = i2np::database::DatabaseStoreBuilder(
                     key, i2np::database::DatabaseStoreKind{i2np::database::DatabaseStoreKind::LeaseSet2{
                              std::vector<std::uint8_t>(lease_set.begin(), lease_set.end())}})
                     .build();
    if (!built) return std::nullopt;
    return std::move(built).value();
  }

  // Remembers the newest 64 messages that carried the lease set. The 65th pushes out the first,
  // and a late Ack for that one no longer counts as delivery.
  static void remember_lease_set_tag(ActiveRatchetSession& entry, TagCoordinates coordinates) {
    entry.lease_set_tags.push_back(coordinates);
    while (entry.lease_set_tags.size() > kMaxLeaseSetTags) entry.lease_set_tags.pop_front();
  }

  std::optional<SendMessage> explicit_lease_set_store(const DestinationId& remote) {
    const auto found = active_.find(remote);
    if (found == active_.end()) return std::nullopt;
    auto& entry = found->second;
    // Remembered tags mean that a message has carried the lease set since it was set, and an empty
    // lease set means that the remote has acknowledged it. Either way there is nothing to send.
    if (!entry.lease_set_tags.empty() || !entry.lease_set) return std::nullopt;
    KLOG_DEBUG(kTarget, "send explicit database store for local lease set", KV("local", destination_id_),
               KV("remote", remote));
    const auto local_hash = destination_id_.to_bytes();
    auto store = lease_set_store(lease_set_, local_hash);
    if (!store) return std::nullopt;
    auto builder = i2np::garlic::GarlicMessageBuilder{}
                       .with_garlic_clove(i2np::MessageType::DatabaseStore, primitives::MessageId(random_u32()),
                                          clove_expiration(), i2np::garlic::DeliveryInstructions::local(), *store)
                       .with_ack_request();
    auto message = entry.session.encrypt(std::move(builder));
    if (!message) return std::nullopt;
    remember_lease_set_tag(entry, message->coordinates);
    return SendMessage{remote, with_length(message->message)};
  }

  std::optional<SendMessage> explicit_ack(const DestinationId& remote) {
    const auto found = active_.find(remote);
    if (found == active_.end()) return std::nullopt;
    auto& entry = found->second;
    // Cleared before the early returns, so that the next request can arm a new timer even if
    // nothing is sent now.
    entry.ack_timer_armed = false;
    i2np::garlic::GarlicMessageBuilder builder;
    if (!entry.pending_acks.empty()) {
      KLOG_TRACE(kTarget, "send explicit ack", KV("local", destination_id_), KV("remote", remote),
                 KV("acks", entry.pending_acks.size()));
      std::vector<TagCoordinates> acks(entry.pending_acks.begin(), entry.pending_acks.end());
      entry.pending_acks.clear();
      builder = std::move(builder).with_ack(std::move(acks));
    } else if (!entry.session.pending_reverse_next_key()) {
      return std::nullopt;
    }
    auto message = entry.session.encrypt(std::move(builder));
    if (!message) return std::nullopt;
    return SendMessage{remote, with_length(message->message)};
  }

  // Lifetimes are checked only when this runs, so they are lower bounds. A pending session made at
  // one round is 240 s old two rounds later and stays; it goes at the third, at about 360 s.
  void maintain() {
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.created().elapsed() > kPendingSessionLifetime) {
        KLOG_INFO(kTarget, "purging expired pending session", KV("local", destination_id_), KV("remote", it->first));
        it = pending_.erase(it);  // its tags leave the map with it
      } else {
        ++it;
      }
    }
    for (auto it = active_.begin(); it != active_.end();) {
      auto& entry = it->second;
      // Both must hold: a remote silent for 11 minutes is kept if a data message carried our lease
      // set to it 5 minutes ago.
      if (entry.last_received.elapsed() > kIdleReceiveLimit && entry.last_lease_set_sent.elapsed() > kIdleLeaseSetLimit) {
        KLOG_INFO(kTarget, "removing inactive session", KV("local", destination_id_), KV("remote", it->first));
        std::move(entry.session).destroy();
        it = active_.erase(it);
      } else {
        entry.session.prune_tag_sets();
        ++it;
      }
    }
  }

  // Does nothing for a remote without an established session or with a timer already running, so
  // callers need not check first.
  void arm_ack_timer(const DestinationId& remote) {
    const auto found = active_.find(remote);
    if (found == active_.end() || found->second.ack_timer_armed) return;
    found->second.ack_timer_armed = true;
    ack_timers_.push(TimerFor{R::timer(kExplicitAckDelay), remote});
    wake();
  }

  // Handles the blocks in order. Those that concern the session itself take effect here, and the
  // cloves are returned as copies that outlive `payload`.
  Result<std::vector<OwnedGarlicClove>, SessionError> handle_payload(std::span<const std::uint8_t> payload,
                                                                    const DestinationId& remote,
                                                                    TagCoordinates coordinates) {
    auto parsed = i2np::garlic::GarlicMessage::parse(payload);
    if (!parsed) {
      warn_limited_local(parse_log_, "failed to parse NS payload into a clove set");
      return err(SessionError::Malformed);
    }
    std::vector<OwnedGarlicClove> cloves;
    for (const auto& block : parsed->blocks) {
      if (auto clove = handle_block(block, remote, coordinates)) cloves.push_back(std::move(*clove));
    }
    return cloves;
  }

  std::optional<OwnedGarlicClove> handle_block(const i2np::garlic::GarlicMessageBlock& block,
                                               const DestinationId& remote, TagCoordinates coordinates) {
    namespace b = i2np::garlic::block;
    if (const auto* clove = std::get_if<b::GarlicClove>(&block)) {
      return OwnedGarlicClove{clove->message_type, clove->message_id, clove->expiration,
                              clove->delivery_instructions.to_owned(),
                              std::vector<std::uint8_t>(clove->message_body.begin(), clove->message_body.end())};
    }
    if (std::holds_alternative<b::AckRequest>(block)) {
      const auto found = active_.find(remote);
      // Happens when the remote is still pending, as with blocks from a NewSession; there is no
      // entry to note the request in.
      if (found == active_.end()) {
        warn_limited(ack_request_log_, "ack request for non-active session", remote);
        return std::nullopt;
      }
      KLOG_TRACE(kTarget, "ack request received", KV("local", destination_id_), KV("remote", remote),
                 KV("tag_set_id", coordinates.first), KV("tag_index", coordinates.second));
      if (found->second.pending_acks.size() >= kMaxPendingAcks) {
        ++counters_.dropped_ack_requests;
      } else {
        found->second.pending_acks.insert(coordinates);
      }
      // Armed even when the request was dropped at the cap, so that a full set is sent and
      // emptied.
      arm_ack_timer(remote);
      return std::nullopt;
    }
    // Nothing is read from the block here; the timer lets explicit_ack send the session's reverse
    // key if no data message goes out first.
    if (std::holds_alternative<b::NextKey>(block)) {
      arm_ack_timer(remote);
      return std::nullopt;
    }
    if (const auto* ack = std::get_if<b::Ack>(&block)) {
      const auto found = active_.find(remote);
      if (found == active_.end()) return std::nullopt;
      auto& entry = found->second;
      KLOG_TRACE(kTarget, "ack received", KV("local", destination_id_), KV("remote", remote),
                 KV("acks", ack->acks.size()));
      bool acked = false;
      // Pairs that match no remembered tag are skipped, so an Ack for other messages, or for an
      // earlier lease set, doesn't stop the delivery.
      for (const auto& pair : ack->acks) {
        const auto at = std::find(entry.lease_set_tags.begin(), entry.lease_set_tags.end(), pair);
        if (at == entry.lease_set_tags.end()) continue;
        entry.lease_set_tags.erase(at);
        acked = true;
      }
      if (acked) {
        KLOG_DEBUG(kTarget, "local lease set store acked", KV("local", destination_id_), KV("remote", remote));
        // One acknowledged copy is enough; later data messages go without the lease set until a
        // new one is set.
        entry.lease_set.reset();
      }
      return std::nullopt;
    }
    KLOG_TRACE("korvalen::destination::session", "unhandled message type", KV("local", destination_id_),
               KV("remote", remote), KV("msg_type", block.index()));
    return std::nullopt;
  }

  // Accepts a stranger's first message in stages: replay and cap, decryption, date, lease set, key
  // ownership. A failure at any stage returns before the replay filter or the pending table has
  // changed.
  Result<std::vector<OwnedGarlicClove>, SessionError> decrypt_new_session(std::span<const std::uint8_t> body) {
    // Checks that cost no X25519 work come first.
    if (body.size() >= kMinNewSessionLen) {
      // The encoded key takes bytes 4 to 35, right after the length. It is decoded first so that
      // the filter compares the same form that is recorded further down.
      const auto ephemeral = crypto::elligator2::decode(body.template subspan<4, 32>());
      EphemeralKeyFilter::Key key;
      std::copy_n(ephemeral.bytes().begin(), 32, key.begin());
      if (replays_->contains(key, started_.elapsed())) {
        ++counters_.replayed_new_sessions;
        KLOG_DEBUG(kTarget, "replayed NS", KV("local", destination_id_));
        return err(SessionError::Malformed);
      }
      // Refused here, before decryption, so a flood of NewSessions costs little once the table is
      // full.
      if (inbound_pending_count() >= kMaxInboundPending) {
        ++counters_.new_sessions_over_cap;
        KLOG_DEBUG(kTarget, "too many inbound pending sessions, NS dropped", KV("local", destination_id_));
        return err(SessionError::InvalidState);
      }
    }
    auto opened = key_context_->decrypt_new_session(body, session_log_.get());
    if (!opened) return err(opened.error());
    auto parsed = i2np::garlic::GarlicMessage::parse(opened->payload);
    if (!parsed) {
      warn_limited_local(parse_log_, "failed to parse NS payload into a clove set");
      return err(SessionError::Malformed);
    }
    // Has to follow decryption because the date is inside the payload. It limits how long a replay
    // could pass, and so how long the filter must remember keys.
    if (!fresh(*parsed)) {
      ++counters_.stale_new_sessions;
      KLOG_DEBUG(kTarget, "NS date out of range", KV("local", destination_id_));
      return err(SessionError::Malformed);
    }
    // The first DatabaseStore decides: it names the sender, and without one there is no lease set
    // to reply to.
    const i2np::garlic::block::GarlicClove* store_clove = nullptr;
    for (const auto& block : parsed->blocks) {
      const auto* clove = std::get_if<i2np::garlic::block::GarlicClove>(&block);
      if (clove && clove->message_type == i2np::MessageType::DatabaseStore) {
        store_clove = clove;
        break;
      }
    }
    if (!store_clove) {
      warn_limited_local(no_store_log_, "clove set doesn't contain `DatabaseStore`, cannot reply");
      return err(SessionError::Malformed);
    }
    auto store = i2np::database::DatabaseStore::parse<R>(store_clove->message_body);
    const auto* lease_set = store ? std::get_if<primitives::LeaseSet2>(&store->payload.value) : nullptr;
    if (!lease_set) {
      warn_limited_local(bad_store_log_, "`DatabaseStore` is not a valid `LeaseSet2` store, cannot reply");
      return err(SessionError::Malformed);
    }
    // The sender's id comes from the destination in its lease set and must equal the key the store
    // was filed under, or the two would name different remotes.
    const auto remote = lease_set->header.destination.id();
    const auto store_key = DestinationId::from(std::span<const std::uint8_t>(store->key.data(), store->key.size()));
    if (remote != store_key) {
      if (auto suppressed = mismatch_log_.admit(started_.elapsed())) {
        KLOG_WARN(kTarget, "key/lease set id mismatch for database store", KV("destination_id", remote),
                  KV("key", store_key), KV("suppressed", *suppressed));
      } else {
        ++counters_.suppressed_log_lines;
      }
      return err(SessionError::InvalidKey);
    }
    // The sender must own the key it spoke with, or anyone's public lease set would do.
    const auto& keys = lease_set->public_keys;
    if (std::find(keys.begin(), keys.end(), opened->remote_static_key) == keys.end()) {
      ++counters_.unbound_static_keys;
      warn_limited(unbound_key_log_, "NS static key is not a key of its lease set", remote);
      return err(SessionError::InvalidKey);
    }
    EphemeralKeyFilter::Key key;
    std::copy_n(opened->remote_ephemeral_key.bytes().begin(), 32, key.begin());
    // Recorded after the checks have passed, so refused messages take no room in the filter.
    replays_->record(key, started_.elapsed());

    // Kept apart because `opened` is moved into the pending session while handle_payload still
    // needs these bytes.
    auto payload = std::move(opened->payload);
    auto existing = pending_.find(remote);
    // Both sides sent their first NewSession at once: the lower destination hash keeps its own.
    if (existing != pending_.end() && awaits_reply(existing->second) && !keeps_own_handshake(remote)) {
      KLOG_DEBUG(kTarget, "simultaneous NS, answering the remote's", KV("local", destination_id_), KV("remote", remote));
      pending_.erase(existing);
      existing = pending_.end();
    }
    // Either an earlier NewSession of this remote is being answered or our own handshake was kept.
    // The new handshake state is dropped, but the payload below is still handled.
    if (existing != pending_.end()) {
      KLOG_TRACE(kTarget, "inbound session already exists", KV("local", destination_id_), KV("remote", remote));
    } else {
      KLOG_DEBUG(kTarget, "inbound session created", KV("local", destination_id_), KV("remote", remote));
      opened->payload = payload;
      pending_.insert_or_assign(remote, Pending::inbound(destination_id_, remote, std::move(opened).value(),
                                                         garlic_tags_, next_key_start_, session_log_));
    }
    // A NewSession belongs to no tag set, so there are no real coordinates to pass; zeros fill the
    // place.
    return handle_payload(payload, remote, TagCoordinates{0, 0});
  }

  bool keeps_own_handshake(const DestinationId& remote) const {
    // The two sides compare the same hashes in opposite order, so exactly one keeps its handshake.
    // If ours starts with 0x10 and the remote's with 0x90, we keep ours and the remote answers it.
    return destination_id_.to_bytes() < remote.to_bytes();
  }

  // The first block is a DateTime within the window around our clock.
  static bool fresh(const i2np::garlic::GarlicMessage& message) {
    if (message.blocks.empty()) return false;
    const auto* date = std::get_if<i2np::garlic::block::DateTime>(&message.blocks.front());
    if (!date) return false;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(R::time_since_epoch()).count();
    // Signed, so that the subtraction and comparison below can't wrap around.
    const auto at = static_cast<std::int64_t>(date->timestamp);
    // Both ends count as fresh: at clock 10,000 s, dates from 9,700 to 10,120 pass.
    return at >= now - std::chrono::seconds(kNewSessionMaxAge).count() &&
           at <= now + std::chrono::seconds(kNewSessionMaxLead).count();
  }

  DestinationId destination_id_;
  // Declared before the session tables and so destroyed after them, which lets sessions take their
  // tags out of it as they go.
  GarlicTagMap garlic_tags_;
  std::shared_ptr<const RatchetKeyContext> key_context_;
  // The current lease set, used for handshakes and explicit stores; active sessions hold copies of
  // their own until acknowledged.
  std::vector<std::uint8_t> lease_set_;
  std::uint16_t next_key_start_;
  ActiveMap active_;
  std::unordered_map<DestinationId, Pending> pending_;
  std::unordered_map<DestinationId, crypto::StaticPublicKey> remote_keys_;
  std::deque<SessionManagerEvent> events_;
  typename R::template JoinSet<DestinationId> lease_set_timers_;
  typename R::template JoinSet<DestinationId> ack_timers_;
  std::unique_ptr<EphemeralKeyFilter> replays_;
  typename R::Timer maintenance_timer_;
  // Set when poll_next last returned pending, and empty once wake() has used it.
  std::optional<korvalen_base::task::Waker> waker_;
  // Origin of the times given to the replay filter and the log limits, which makes them
  // independent of changes to the wall clock.
  Instant started_;
  // The limits of the lines that remotes can make the key context and the sessions log.
  std::shared_ptr<SessionLog> session_log_;
  SessionManagerCounters counters_;
  // One limit per kind of line, so a flood of one kind doesn't hide the others.
  korvalen_base::log::RateLimit parse_log_;
  korvalen_base::log::RateLimit no_store_log_;
  korvalen_base::log::RateLimit bad_store_log_;
  korvalen_base::log::RateLimit mismatch_log_;
  korvalen_base::log::RateLimit unbound_key_log_;
  korvalen_base::log::RateLimit no_session_log_;
  korvalen_base::log::RateLimit ack_request_log_;
  korvalen_base::log::RateLimit reply_cap_log_;
};

}  // namespace korvalen_core::destination::session
