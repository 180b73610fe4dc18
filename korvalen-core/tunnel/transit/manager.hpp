/*
 * Decides on tunnel build requests, writes the answer into them and keeps the books on the tunnels
 * that were accepted. A request runs from `poll` through `on_message` to one of the two build
 * handlers, which decrypt the record, decide, seal the reply, start the tunnel task and return the
 * message to send. Accepting enters the tunnel in the routing table, the neighbour shares and a
 * gauge; the task set follows once the keys exist. Those entries are undone together, by
 * `withdraw` before the task starts and by `forget` after it ends.
 */
#pragma once
// TransitTunnelManager: serves other routers' tunnels. It answers every build request addressed
// to this router in the request's own record and passes it on, runs each accepted transit
// tunnel as a task of its own, and holds the router's shutdown handle: a graceful shutdown
// waits until its last transit tunnel has ended. Each poll visits, in order, the transit
// channel (drained), the shutdown handle, the ended tunnels and the event handle's tick.
//
// A request is refused (still answered and passed on) when the limit or the shutdown says
// so, when the router it came from or the one it would send to holds its share of the limit
// already (`HopShares`), when its request time is over 5 minutes old or 2 minutes ahead, when
// a participant or inbound gateway would send to this router itself, or when its tunnel id is
// taken. A record whose ephemeral key was seen within that window is dropped unanswered.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvalen-core/config/router_config.hpp"
#include "korvalen-core/i2np/garlic.hpp"
#include "korvalen-core/i2np/tunnel/build/long.hpp"
#include "korvalen-core/i2np/tunnel/build/short.hpp"
#include "korvalen-core/shutdown/shutdown_handle.hpp"
#include "korvalen-core/tunnel/hop_session.hpp"
#include "korvalen-core/tunnel/noise_context.hpp"
#include "korvalen-core/tunnel/replay_filter.hpp"
#include "korvalen-core/tunnel/transit/build_request.hpp"
#include "korvalen-core/tunnel/transit/hop_shares.hpp"
#include "korvalen-core/tunnel/transit/start.hpp"

namespace korvalen_core::tunnel::transit {

// The module path, which one line of the manager logs under.
inline constexpr std::string_view kModuleTarget = "korvalen_core::tunnel::transit";

// What a handled build request sends on, and to whom; `feedback` exists for an accepted one.
struct Outgoing {
  // The `next_router` named in the record, for refused requests as well, since the answer has to
  // travel on either way.
  primitives::RouterId router;
  std::vector<std::uint8_t> message;
  std::optional<Feedback> feedback;
};

// `R` supplies the clock, the randomness, the metrics and the task set. State is changed only from
// within the calls made on the manager, so a request is decided, registered and started in one go,
// before the next one is looked at.
template <class R>
class TransitTunnelManager {
 public:
  using Output = korvalen_base::task::Unit;
  using MetricsHandle = typename R::MetricsHandle;

  // `Context` gives the local router id, the Noise context, the event handle and the metrics.
  template <class Context>
  static TransitTunnelManager create(std::optional<config::TransitConfig> transit_config, const Context& router_ctx,
                                     TunnelRoutingTable routing_table, TransitReceiver transit_rx,
                                     shutdown::ShutdownHandle shutdown_handle, TransitLimits limits = {}) {
    return TransitTunnelManager(std::move(transit_config), router_ctx.noise(), router_ctx.router_id(),
                                router_ctx.event_handle(), router_ctx.metrics_handle(), std::move(routing_table),
                                std::move(transit_rx), std::move(shutdown_handle), limits);
  }

  // Members are initialised in the order of their declaration, and two depend on an earlier one:
  // `local_hash_` reads `local_router_id_`, and `shares_` reads `transit_config_`. Both read the
  // member, because the parameter of the same name has been moved from by then. Keep that order
  // when fields are added or rearranged.
  TransitTunnelManager(std::optional<config::TransitConfig> transit_config, NoiseContext noise,
                       primitives::RouterId local_router_id, events::EventHandle<R> event_handle,
                       MetricsHandle metrics, TunnelRoutingTable routing_table, TransitReceiver transit_rx,
                       shutdown::ShutdownHandle shutdown_handle, TransitLimits limits = {})
      : transit_config_(std::move(transit_config)),
        noise_(std::move(noise)),
        local_router_id_(std::move(local_router_id)),
        local_hash_(local_router_id_.to_bytes()),
        event_handle_(std::move(event_handle)),
        shared_(std::move(metrics), limits),
        routing_table_(std::move(routing_table)),
        transit_rx_(std::move(transit_rx)),
        shutdown_(std::move(shutdown_handle)),
        ephemeral_keys_(random_key(), kEphemeralKeyWindow, kEphemeralKeyCapacity),
        shares_(transit_config_ ? transit_config_->max_tunnels : std::nullopt) {
    // A missing config turns transit tunnels off, while a config without `max_tunnels` allows any
    // number. `can_accept` draws the same distinction.
    if (!transit_config_) {
      KLOG_INFO(kTransitTarget, "starting transit tunnel manager, transit tunnels disabled");
    } else if (!transit_config_->max_tunnels) {
      KLOG_INFO(kTransitTarget, "starting transit tunnel manager", KV("max_tunnels", "unlimited"));
    } else {
      KLOG_INFO(kTransitTarget, "starting transit tunnel manager",
                KV("max_tunnels", std::to_string(*transit_config_->max_tunnels)));
    }
  }

  // Declaring the move constructor removes copying and leaves out move assignment, so a manager
  // can be handed on but neither duplicated nor overwritten.
  TransitTunnelManager(TransitTunnelManager&&) noexcept = default;

  // Counts tasks in the set, so an accepted request is included only once `start` has pushed it.
  std::size_t num_tunnels() const { return transit_tunnels_.len(); }

  // Looks at the shutdown, the config and the limit, in that order, and changes no state; counting
  // the refusal is left to the caller. With `max_tunnels` at 100, 99 running tunnels still let a
  // request in and 100 do not. A limit of 0 refuses each request, since 0 < 0 is false.
  bool can_accept() const {
    if (shutdown_.is_shutting_down()) {
      KLOG_DEBUG(kTransitTarget, "router is shutting down, cannot accept transit tunnel",
                 KV("num_tunnels", num_tunnels()));
      return false;
    }
    if (!transit_config_) {
      KLOG_TRACE(kTransitTarget, "transit tunnels have been disabled, cannot accept transit tunnel");
      return false;
    }
    if (!transit_config_->max_tunnels) return true;
    const auto max = *transit_config_->max_tunnels;
    if (num_tunnels() < max) return true;
    KLOG_DEBUG(kTransitTarget, "number of transit tunnels already at maximum, cannot accept transit tunnel",
               KV("max_tunnels", max), KV("num_tunnels", num_tunnels()));
    return false;
  }

  // Finishes when the channel yields an empty item, when a shutdown finds no tunnels or sees the
  // last one end, or when the task set yields an empty item. Otherwise it returns `Pending`,
  // having drained the channel and the set until each was pending itself, so that both can wake
  // the task again.
  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    for (;;) {
      auto item = transit_rx_.poll_recv(cx);
      if (item.is_pending()) break;
      auto message = item.take();
      // A ready item without a message ends the manager at once, even while tunnels are still
      // running.
      if (!message) return Output{};
      on_message(std::move(message->message), message->previous_hop);
    }
    // The flag stops the handle from being polled again once it has reported ready. Later code
    // asks `is_shutting_down()` instead.
    if (!shutdown_seen_ && shutdown_.poll(cx).is_ready()) {
      shutdown_seen_ = true;
      KLOG_INFO(kTransitTarget, "graceful shutdown requested");
      // With no tunnel running, no task will end later and complete the shutdown from the loop
      // below, so it has to be completed here.
      if (num_tunnels() == 0) {
        shutdown_.shutdown();
        return Output{};
      }
      KLOG_INFO(kTransitTarget, "waiting for transit tunnels to expire", KV("num_tunnels", num_tunnels()));
    }
    // While no tunnel is running the set has to report pending, because a ready item without a
    // value ends the manager.
    for (;;) {
      auto next = transit_tunnels_.poll_next(cx);
      if (next.is_pending()) break;
      auto ended = next.take();
      if (!ended) return Output{};  // a start routine failed: the set can no longer be trusted
      if (ended->started) {
        KLOG_DEBUG(kTransitTarget, "transit tunnel expired", KV("tunnel_id", ended->tunnel_id));
      } else {
        KLOG_DEBUG(kTransitTarget, "failed to dial next hop, unable to start transit tunnel",
                   KV("tunnel_id", ended->tunnel_id));
      }
      // A tunnel that never got going is cleared the same way as an expired one, since both were
      // registered on acceptance. This comes before the return below, so the last tunnel is also
      // taken off the books.
      forget(ended->tunnel_id);
      if (num_tunnels() == 0 && shutdown_.is_shutting_down()) {
        KLOG_INFO(kTransitTarget, "shutting down");
        shutdown_.shutdown();
        return Output{};
      }
    }
    // Comes after the loop above, so the reported number no longer includes tunnels that ended in
    // this poll.
    if (event_handle_.poll_tick(cx).is_ready()) event_handle_.num_transit_tunnels(num_tunnels());
    return korvalen_base::task::Pending;
  }

  // What each neighbour holds of the transit tunnels.
  const HopShares& shares() const noexcept { return shares_; }

  // One ShortTunnelBuild addressed to this router, handed over by `previous_hop`.
  ErrorOr<Outgoing> handle_short_tunnel_build(i2np::Message message,
                                              const std::optional<primitives::RouterId>& previous_hop = std::nullopt) {
    // A reference into `message`: the reply is written and the records are encrypted in this
    // buffer, which then becomes the body of the outgoing message.
    auto& payload = message.payload;
    // The size has to be checked before any slot is cut out, because `subspan` does no bounds
    // check of its own.
    if (!admitted_size(payload.size(), kShortSlotLen)) return err(record_not_found());
    const auto own = find_own_slot(payload, kShortSlotLen, local_hash_);
    if (!own) return err(record_not_found());
    // Slots follow a single leading byte, so slot 0 starts at offset 1 and slot 2 at 1 + 2 *
    // `kShortSlotLen`.
    const auto slot = std::span(payload).subspan(1 + *own * kShortSlotLen, kShortSlotLen);
    // Bytes 16 to 47 of the slot; the ciphertext starts at 48, which is 16 + 32. This is a view
    // and not a copy, so the replay check has to use it before the reply is written over the slot.
    const auto ephemeral_key = slot.template subspan<16, 32>();

    auto session = noise_.create_short_inbound_session(ephemeral_key);
    if (!session.ok()) return err(std::move(session).error());
    // Works on a copy of the ciphertext, which leaves the slot untouched until the reply is
    // written.
    auto cleartext = session.value().decrypt_record(std::vector<std::uint8_t>(slot.begin() + 48, slot.end()));
    if (!cleartext.ok()) return err(std::move(cleartext).error());
    // Placed after decryption, so a record that does not decrypt never takes up room in the
    // filter. One that decrypts but fails to parse below is remembered.
    if (auto replayed = check_replay(ephemeral_key, message.message_id)) return err(std::move(*replayed));
    auto record = i2np::tunnel::build::ShortTunnelBuildRecord::parse(cleartext.value());
    if (!record) {
      KLOG_DEBUG(kTransitTarget, "malformed short tunnel build request", KV("message_id", message.message_id));
      return err(Error(Error::InvalidData{}));
    }
    KLOG_TRACE(kTransitTarget, "short tunnel build request", KV("role", i2np::debug(record->role)),
               KV("tunnel_id", record->tunnel_id), KV("next_router", record->next_router));

    // From here on an accepted tunnel is registered, so a failure before `start` has to go through
    // `withdraw`.
    auto accepted = decide(record->role, record->tunnel_id, previous_hop, record->next_router, record->request_time);
    // An endpoint's keys are needed even when it is refused, because its answer is garlic-wrapped
    // with a key and tag taken from them. A refused participant or gateway needs none.
    const bool endpoint = record->role == i2np::HopRole::OutboundEndpoint;
    // The status has to be in the slot before sealing, which encrypts it along with the rest of
    // the reply.
    write_reply(slot, kShortStatusOffset, accepted ? kStatusAccept : kStatusReject);
    auto keys = seal_short(session.value(), record->role, payload, *own, accepted.has_value() || endpoint);
    if (!keys.ok()) {
      if (accepted) withdraw(record->tunnel_id);
      return err(std::move(keys).error());
    }

    std::optional<Feedback> feedback;
    std::optional<std::array<std::uint8_t, 8>> garlic_tag;
    std::optional<crypto::SecretBytes<32>> garlic_key;
    // Taken out before `start`, which moves the keys into the tunnel task. The optional inside
    // `keys` is filled whenever `endpoint` or `accepted` holds, so both dereferences find a value.
    if (endpoint) {
      garlic_key = keys.value()->garlic_key();
      garlic_tag = keys.value()->garlic_tag();
    }
    if (accepted) {
      feedback = start(record->role, record->tunnel_id, record->next_tunnel_id, record->next_router,
                       std::move(*keys.value()), std::move(*accepted));
    }

    // An endpoint is the last hop, so it sends the finished records back as a reply; other roles
    // pass the request to the next hop. Both keep the expiration of the incoming message.
    auto outgoing = endpoint ? garlic_wrapped_reply(payload, *garlic_key, *garlic_tag, record->next_message_id,
                                                    record->next_tunnel_id, R::time_since_epoch(), message.expiration)
                             : forwarded_request(true, payload, record->next_message_id, message.expiration);
    if (!outgoing.ok()) return err(std::move(outgoing).error());
    return Outgoing{record->next_router, std::move(outgoing).value(), std::move(feedback)};
  }

  // One VariableTunnelBuild addressed to this router; only an outbound endpoint is accepted.
  ErrorOr<Outgoing> handle_variable_tunnel_build(i2np::Message message,
                                                 const std::optional<primitives::RouterId>& previous_hop = std::nullopt) {
    // The steps match the short form up to the decision. After that the keys come from the record
    // instead of being derived, and the reply goes out without garlic wrapping.
    auto& payload = message.payload;
    if (!admitted_size(payload.size(), kLongSlotLen)) return err(record_not_found());
    const auto own = find_own_slot(payload, kLongSlotLen, local_hash_);
    if (!own) return err(record_not_found());
    const auto slot = std::span(payload).subspan(1 + *own * kLongSlotLen, kLongSlotLen);
    const auto ephemeral_key = slot.template subspan<16, 32>();

    auto session = noise_.create_long_inbound_session(ephemeral_key);
    if (!session.ok()) return err(std::move(session).error());
    auto cleartext = session.value().decrypt_record(std::vector<std::uint8_t>(slot.begin() + 48, slot.end()));
    if (!cleartext.ok()) return err(std::move(cleartext).error());
    // As in the short form, the key is checked after decryption and before the slot is
    // overwritten.
    if (auto replayed = check_replay(ephemeral_key, message.message_id)) return err(std::move(*replayed));
    auto record = i2np::tunnel::build::LongTunnelBuildRecord::parse(cleartext.value());
    if (!record) {
      if (may_log()) KLOG_WARN(kTransitTarget, "malformed variable tunnel build request", KV("message_id", message.message_id));
      return err(Error(Error::InvalidData{}));
    }
    KLOG_TRACE(kTransitTarget, "variable tunnel build request", KV("role", i2np::debug(record->role)),
               KV("tunnel_id", record->tunnel_id), KV("next_router", record->next_router));

    std::optional<TunnelReceiver> accepted;
    // The three tests here share one `reject()`, while `decide_after_limit` counts its own
    // refusals, so a request is counted once whichever test fails. The shares come last, which
    // keeps a request with another role from reaching that check.
    if (can_accept() && record->role == i2np::HopRole::OutboundEndpoint &&
        within_shares(record->tunnel_id, previous_hop, record->next_router)) {
      accepted = decide_after_limit(record->role, record->tunnel_id, previous_hop, record->next_router,
                                    record->request_time);
    } else {
      reject();
    }
    write_reply(slot, kLongStatusOffset, accepted ? kStatusAccept : kStatusReject);
    auto& long_session = session.value();
    // Our own record is sealed first, with the status already in it, then the others are
    // processed. Both steps have to precede `finalize`, which consumes the session.
    auto sealed = long_session.encrypt_record(slot);
    if (sealed.ok()) sealed = long_session.encrypt_other_records(payload, *own);
    if (!sealed.ok()) {
      if (accepted) withdraw(record->tunnel_id);
      return err(std::move(sealed).error());
    }
    std::optional<Feedback> feedback;
    // A refusal needs no keys at all here, not even for an endpoint, because `variable_reply`
    // takes only the records and the ids.
    if (accepted) {
      auto keys = std::move(long_session)
                      .finalize(crypto::SecretBytes<32>(record->layer_key), crypto::SecretBytes<32>(record->iv_key));
      if (!keys.ok()) {
        withdraw(record->tunnel_id);
        return err(std::move(keys).error());
      }
      feedback = start(record->role, record->tunnel_id, record->next_tunnel_id, record->next_router,
                       std::move(keys).value(), std::move(*accepted));
    }
    // Participants and gateways were refused above, yet their request still moves on to the next
    // hop carrying that refusal.
    auto outgoing = record->role == i2np::HopRole::OutboundEndpoint
                        ? variable_reply(payload, record->next_message_id, record->next_tunnel_id, message.expiration)
                        : forwarded_request(false, payload, record->next_message_id, message.expiration);
    if (!outgoing.ok()) return err(std::move(outgoing).error());
    return Outgoing{record->next_router, std::move(outgoing).value(), std::move(feedback)};
  }

 private:
  // Drawn anew for each manager, so the replay filter is keyed differently after a restart.
  static std::array<std::uint8_t, 16> random_key() {
    std::array<std::uint8_t, 16> key{};
    R::fill_random(key);
    return key;
  }

  static Error record_not_found() {
    return Error(error::TunnelError(error::detail::TunnelErrorCases::RecordNotFound{}));
  }

  // Dispatches by type, then sends the result. A message that is not handled, including a replayed
  // record, adds one to the dropped count. A refused build request is no such case: it yields a
  // message to send and is counted by `reject` instead.
  void on_message(i2np::Message message, const std::optional<primitives::RouterId>& previous_hop) {
    using enum i2np::MessageType;
    // Only a starting value: the two build cases overwrite it and the remaining cases return
    // before it is read.
    ErrorOr<Outgoing> handled = err(Error(Error::NotSupported{}));
    switch (message.message_type) {
      case ShortTunnelBuild:
        handled = handle_short_tunnel_build(std::move(message), previous_hop);
        break;
      case VariableTunnelBuild:
        handled = handle_variable_tunnel_build(std::move(message), previous_hop);
        break;
      case Garlic: {
        if (may_log()) KLOG_WARN(kTransitTarget, "garlic message received to obep", KV("parsed", garlic_debug(message.payload)));
        shared_.metrics.counter(metrics::kDroppedBuildCount).increment(1);
        return;
      }
      default:
        if (may_log()) KLOG_WARN(kModuleTarget, "unsupported message type", KV("message_type", i2np::debug(message.message_type)));
        shared_.metrics.counter(metrics::kDroppedBuildCount).increment(1);
        return;
    }
    if (!handled.ok()) {
      KLOG_DEBUG(kTransitTarget, "failed to handle message", KV("error", handled.error().debug()));
      shared_.metrics.counter(metrics::kDroppedBuildCount).increment(1);
      return;
    }
    auto& out = handled.value();
    // The feedback goes along only for an accepted request; its other end is held by the tunnel's
    // start routine, which waits to learn whether the next hop could be dialled.
    auto sent = out.feedback
                    ? routing_table_.send_message_with_feedback(out.router, std::move(out.message),
                                                                std::move(*out.feedback))
                    : routing_table_.send_message(out.router, std::move(out.message));
    if (!sent.ok() && may_log()) KLOG_ERROR(kTransitTarget, "failed to send message", KV("error", sent.error().debug()));
  }

  // For the log line only. The size test has to come first, since `first(12)` on a shorter payload
  // is undefined; an 11-byte payload therefore gives "None" without being parsed.
  static std::string garlic_debug(const std::vector<std::uint8_t>& payload) {
    if (payload.size() < 12) return "None";
    return i2np::garlic::GarlicMessage::parse(std::span(payload).first(12)) ? "Some(GarlicMessage)" : "None";
  }

  // Drops, counted by the caller, a record whose ephemeral key was already seen.
  std::optional<Error> check_replay(std::span<const std::uint8_t, 32> ephemeral_key, std::uint32_t message_id) {
    // Testing and remembering are one step: `insert` is true for a key not yet held, so a second
    // record with the same key fails here whatever became of the first.
    if (ephemeral_keys_.insert(ephemeral_key, shared_.monotonic())) return std::nullopt;
    KLOG_DEBUG(kTransitTarget, "replayed tunnel build record, dropping", KV("message_id", message_id));
    return Error(error::TunnelError(
        error::detail::TunnelErrorCases::MessageRejected{error::RejectionReason::NotSupported}));
  }

  // Lines about single requests are limited per second; what they report is counted anyway.
  bool may_log() { return message_lines_.allow(shared_.monotonic()); }

  // Counts one refusal. `can_accept` and `within_shares` do not call it, so code that acts on
  // their answer has to.
  void reject() { shared_.metrics.counter(metrics::kTransitTunnelsRejectedCount).increment(1); }

  // The tunnel's channel when the request is accepted; counts either outcome.
  std::optional<TunnelReceiver> decide(i2np::HopRole role, ids::TunnelId tunnel_id,
                                        const std::optional<primitives::RouterId>& previous_hop,
                                        const primitives::RouterId& next_router, std::uint32_t request_time) {
    // The limit is tested before the shares, so a router that is full or shutting down does not
    // look at the neighbours at all.
    if (!can_accept() || !within_shares(tunnel_id, previous_hop, next_router)) {
      reject();
      return std::nullopt;
    }
    return decide_after_limit(role, tunnel_id, previous_hop, next_router, request_time);
  }

  // One neighbour never takes every slot: beyond its share of the limit the request is refused.
  bool within_shares(ids::TunnelId tunnel_id, const std::optional<primitives::RouterId>& previous_hop,
                     const primitives::RouterId& next_router) {
    // With `max_tunnels` at 500 the share is 50, so a neighbour holding 49 passes and one holding
    // 50 is refused. At 100 the tenth would be 10 and is raised to 16. Without a limit `admits`
    // returns true, which is why `*shares_.share()` below has a value.
    if (shares_.admits(previous_hop, next_router)) return true;
    if (may_log()) {
      KLOG_DEBUG(kTransitTarget, "neighbour holds its share of transit tunnels, cannot accept transit tunnel",
                 KV("tunnel_id", tunnel_id), KV("share", *shares_.share()),
                 KV("previous_hop", previous_hop ? previous_hop->to_string() : std::string("None")),
                 KV("next_router", next_router));
    }
    return false;
  }

  // The checks that leave no trace run first and the routing table insert last, so a refusal at
  // any step has nothing to undo. Callers must have passed `can_accept` and `within_shares`
  // already, as neither is repeated here.
  std::optional<TunnelReceiver> decide_after_limit(i2np::HopRole role, ids::TunnelId tunnel_id,
                                                    const std::optional<primitives::RouterId>& previous_hop,
                                                    const primitives::RouterId& next_router,
                                                    std::uint32_t request_time) {
    if (!request_time_acceptable(request_time, R::time_since_epoch())) {
      KLOG_DEBUG(kTransitTarget, "tunnel build request time outside the accepted window, rejecting",
                 KV("tunnel_id", tunnel_id), KV("request_time", request_time));
      reject();
      return std::nullopt;
    }
    // An endpoint is exempt because its `next_router` is where the reply goes, not a further hop
    // of the same tunnel, and that may be this router.
    if (role != i2np::HopRole::OutboundEndpoint && next_router == local_router_id_) {
      KLOG_DEBUG(kTransitTarget, "tunnel build request names this router as next hop, rejecting",
                 KV("tunnel_id", tunnel_id));
      reject();
      return std::nullopt;
    }
    // Checks for a taken id and reserves it in one call. The value returned on success is the
    // receiving end of the tunnel's channel, which `start` later gives to the task.
    auto inserted = routing_table_.try_insert_tunnel(tunnel_id);
    if (!inserted.ok()) {
      if (may_log()) KLOG_WARN(kTransitTarget, "tunnel already exists in routing table, rejecting", KV("tunnel_id", tunnel_id),
                KV("error", inserted.error().debug()));
      reject();
      return std::nullopt;
    }
    // The gauge and the share entry are the counterpart of what `withdraw` and `forget` take back.
    // Anything else registered here has to be released in both.
    shared_.metrics.counter(metrics::kTransitTunnelsAcceptedCount).increment(1);
    shared_.metrics.gauge(metrics::kTransitTunnelsCount).increment(1);
    shares_.add(tunnel_id, previous_hop, next_router);
    return std::move(inserted).value();
  }

  // Derives the keys, seals our reply and masks the other records; the keys when `finalize`.
  static ErrorOr<std::optional<TunnelKeys>> seal_short(ShortInboundSession& session, i2np::HopRole role,
                                                       std::span<std::uint8_t> payload, std::size_t own,
                                                       bool finalize) {
    // The order is fixed: the reply is encrypted with the derived keys, and `finalize` consumes
    // the session, so nothing can be sealed after it. An empty optional is a success without keys,
    // distinct from an error.
    if (auto derived = session.derive_keys(role); !derived.ok()) return err(std::move(derived).error());
    if (auto sealed = session.encrypt_build_records(payload, own); !sealed.ok()) return err(std::move(sealed).error());
    if (!finalize) return std::optional<TunnelKeys>();
    auto keys = std::move(session).finalize();
    if (!keys.ok()) return err(std::move(keys).error());
    return std::optional<TunnelKeys>(std::move(keys).value());
  }

  // An accepted request whose reply could not be made: it never existed.
  void withdraw(ids::TunnelId tunnel_id) {
    // Only for a tunnel that `start` has not pushed yet. Once it is in the set, its end leads to
    // `forget`, and doing both would lower the gauge twice. The accepted counter is not taken
    // back.
    routing_table_.remove_tunnel(tunnel_id);
    shares_.remove(tunnel_id);
    shared_.metrics.gauge(metrics::kTransitTunnelsCount).decrement(1);
  }

  // Runs once for each task the set reports as ended. It frees the tunnel id for a later request
  // and gives both neighbours back a place in their share.
  void forget(ids::TunnelId tunnel_id) {
    routing_table_.remove_tunnel(tunnel_id);
    shares_.remove(tunnel_id);
    shared_.metrics.gauge(metrics::kTransitTunnelsCount).decrement(1);
  }

  // Creates a one-shot pair: one end is returned to travel with the outgoing message, the other
  // tells the new task how the dial went. The routing table, event handle and shared state are
  // passed without a move because later requests need them too.
  Feedback start(i2np::HopRole role, ids::TunnelId tunnel_id, ids::TunnelId next_tunnel_id,
                 primitives::RouterId next_router, TunnelKeys keys, TunnelReceiver message_rx) {
    auto [feedback, dial_result] = korvalen_base::task::oneshot<korvalen_base::task::Unit>();
    typename TransitTunnelStart<R>::Inputs inputs{role,
                                                  tunnel_id,
                                                  next_tunnel_id,
                                                  std::move(next_router),
                                                  std::move(keys),
                                                  routing_table_,
                                                  std::move(message_rx),
                                                  event_handle_,
                                                  shared_};
    transit_tunnels_.push(TransitTunnelStart<R>(std::move(inputs), std::move(dial_result)));
    // A name from a structured binding is not moved implicitly on return, so the move has to be
    // written out.
    return std::move(feedback);
  }

  // Empty means transit tunnels are disabled.
  std::optional<config::TransitConfig> transit_config_;
  NoiseContext noise_;
  primitives::RouterId local_router_id_;
  // The bytes of `local_router_id_`, kept so that finding our slot in a request needs no
  // conversion each time.
  std::array<std::uint8_t, 32> local_hash_;
  events::EventHandle<R> event_handle_;
  TransitShared<R> shared_;
  TunnelRoutingTable routing_table_;
  TransitReceiver transit_rx_;
  shutdown::ShutdownHandle shutdown_;
  bool shutdown_seen_ = false;
  // Remembers ephemeral keys for `kEphemeralKeyWindow`, on the monotonic clock, so changes to the
  // wall clock do not affect it.
  ReplayFilter ephemeral_keys_;
  HopShares shares_;
  // One budget for the whole manager: a burst of one kind of warning also silences the others that
  // ask `may_log`.
  RateLimit message_lines_{kMessageLinesPerSecond};
  // Owns the tasks of running tunnels; its length is what the limit and the shutdown go by.
  typename R::template JoinSet<TransitTunnelEnded> transit_tunnels_;
};

}  // namespace korvalen_core::tunnel::transit
