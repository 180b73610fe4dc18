#pragma once
// LeaseSetManager: keeps a local destination's signed LeaseSet2 stored in the network database.
// It waits until the destination's inbound tunnels are built, stores the lease set at the
// closest floodfill that has not failed it yet, checks the storage with lookups sent to other
// floodfills (one every 2 s, for 15 s from 10 s after the store), and stores it elsewhere when
// no floodfill confirms it. Stores and lookups leave through the destination's pool, sealed to
// the floodfill; answers come back through our inbound tunnels and are fed in by the
// destination (on_database_store, on_database_search_reply).
//
// The manager lives inside the destination and runs on its task: the destination polls it and
// ends when poll() is ready (the network database went away, or a router-info lookup task
// failed). It yields no events; its effects are network-database requests, messages handed to
// the pool and its own state.
//
// What a floodfill answer can make us keep is bounded: a verification counts only for the lease
// set we sent or a newer one of ours; a search reply admits only routers known as floodfills,
// at most kMaxNewFloodfillsPerReply of them, with at most kMaxPendingLookups router-info lookups
// running and at most kMaxFloodfills candidates held.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/destination/publisher/floodfill_messages.hpp"
#include "korvalen-core/destination/publisher/publish_state.hpp"
#include "korvalen-core/destination/publisher/router_info_lookup.hpp"
#include "korvalen-core/i2np/message_type.hpp"
#include "korvalen-core/netdb/handle/handle.hpp"
#include "korvalen-core/netdb/selection.hpp"
#include "korvalen-core/primitives/destination_id.hpp"
#include "korvalen-core/primitives/lease_set.hpp"
#include "korvalen-core/primitives/router_id.hpp"
#include "korvalen-core/primitives/tunnel_id.hpp"
#include "korvalen-core/profile/profile_storage.hpp"
#include "korvalen-core/tunnel/noise_context.hpp"
#include "korvalen-core/tunnel/pool/handle.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/log/rate_limit.hpp"
#include "korvalen-base/task/future.hpp"

namespace korvalen_core::destination::publisher {

inline constexpr std::string_view kLogTarget = "korvalen::destination::lease-set";

// A serialized, signed LeaseSet2 (without the store type byte), shared with the session manager.
using LeaseSetBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

template <class R>
class LeaseSetManager {
 public:
  using State = PublishState<R>;

  LeaseSetManager(std::vector<primitives::Lease> leases, primitives::DestinationId destination_id,
                  tunnel::pool::PoolMessageSender pool_sender, std::size_t num_inbound,
                  netdb::NetDbHandle netdb_handle, tunnel::NoiseContext noise,
                  profile::ProfileStorage<R> profile_storage, bool dont_publish, LeaseSetBytes lease_set)
      : destination_id_(std::move(destination_id)),
        key_(destination_id_.to_bytes()),
        lease_set_(std::move(lease_set)),
        netdb_handle_(std::move(netdb_handle)),
        noise_(std::move(noise)),
        pool_sender_(std::move(pool_sender)),
        num_inbound_(num_inbound),
        dont_publish_(dont_publish),
        profile_storage_(std::move(profile_storage)) {
    for (auto& lease : leases) {
      const auto id = lease.tunnel_id;
      leases_.insert_or_assign(id, std::move(lease));
    }
    if (!dont_publish_) get_closest_floodfills();
  }

  // The same with the lease set's bytes handed over by value.
  LeaseSetManager(std::vector<primitives::Lease> leases, primitives::DestinationId destination_id,
                  tunnel::pool::PoolMessageSender pool_sender, std::size_t num_inbound,
                  netdb::NetDbHandle netdb_handle, tunnel::NoiseContext noise,
                  profile::ProfileStorage<R> profile_storage, bool dont_publish, std::vector<std::uint8_t> lease_set)
      : LeaseSetManager(std::move(leases), std::move(destination_id), std::move(pool_sender), num_inbound,
                        std::move(netdb_handle), std::move(noise), std::move(profile_storage), dont_publish,
                        std::make_shared<const std::vector<std::uint8_t>>(std::move(lease_set))) {}

  LeaseSetManager(LeaseSetManager&&) noexcept = default;
  LeaseSetManager& operator=(LeaseSetManager&&) noexcept = default;

  // Asks the network database for the floodfills closest to our key; Retry in a second when the
  // request cannot be handed over.
  void get_closest_floodfills() {
    auto reply = netdb_handle_.get_closest_floodfills(std::vector<std::uint8_t>(key_.begin(), key_.end()));
    if (reply.ok()) {
      state_.value = typename State::GetClosestFloodfills{std::move(reply).value()};
    } else {
      retry(typename RetryKind<R>::GetClosestFloodfills{});
    }
  }

  // Stores a newly signed lease set; a publication starts with it when the manager waits for one
  // (the owner has signed over all inbound tunnels). In every other state the next store uses it.
  template <class Bytes>
  void publish_lease_set(Bytes lease_set) {
    set_lease_set(std::move(lease_set));
    if (!dont_publish_ && awaiting_lease_set()) {
      get_closest_floodfills();
      wake();
    }
  }

  // Pending while the manager works on; ready once it has ended for good.
  korvalen_base::task::Poll<korvalen_base::task::Unit> poll(korvalen_base::task::Context& cx) {
    for (;;) {
      const auto step = advance(cx);
      if (step == Step::Ended) return korvalen_base::task::Unit{};
      if (step == Step::Wait) break;
    }
    for (;;) {
      auto finished = lookups_.poll_next(cx);
      if (finished.is_pending()) break;
      auto output = finished.take();
      if (!output) return korvalen_base::task::Unit{};
      on_router_info_lookup(std::move(*output));
    }
    waker_ = cx.waker();
    return korvalen_base::task::Pending;
  }

  // A pool event: a new inbound tunnel. Returns every lease the destination now has, for the
  // owner to sign a new lease set over.
  std::vector<primitives::Lease> on_inbound_tunnel_built(primitives::Lease lease) {
    const auto id = lease.tunnel_id;
    leases_.insert_or_assign(id, std::move(lease));
    if (!dont_publish_) {
      if (leases_.size() == num_inbound_) {
        KLOG_TRACE(kLogTarget, "all inbound tunnels have been built, awaiting new lease set",
                   KV("local", destination_id_), KV("num_tunnels", leases_.size()));
        state_.value = typename State::AwaitingLeaseSet{};
      } else {
        KLOG_TRACE(kLogTarget, "waiting for inbound tunnels to be built", KV("local", destination_id_),
                   KV("num_tunnels", leases_.size()), KV("num_needed", num_inbound_));
        state_.value = typename State::AwaitingTunnels{R::timer(kAwaitTunnelsTime)};
        wake();
      }
    }
    return current_leases();
  }

  // A pool event: an inbound tunnel is about to expire; the next tunnel built republishes.
  void on_inbound_tunnel_expiring(primitives::TunnelId tunnel_id) {
    if (leases_.erase(tunnel_id) == 0) {
      KLOG_WARN(kLogTarget, "non-existent inbound tunnel about to expire", KV("local", destination_id_),
                KV("tunnel_id", tunnel_id));
    }
  }

  // A DatabaseStore of a lease set that arrived through one of our inbound tunnels. It verifies
  // the storage only during verification, and only when it carries our lease set as we sent it
  // or a newer one of ours.
  void on_database_store(std::span<const std::uint8_t> key, const primitives::LeaseSet2& lease_set) {
    if (!std::equal(key.begin(), key.end(), key_.begin(), key_.end())) {
      ++unknown_key_messages_;
      if (auto suppressed = unknown_key_store_warnings_.admit(created_.elapsed())) {
        KLOG_WARN(kLogTarget, "received DSM for an unknown key", KV("local", destination_id_),
                  KV("key", primitives::DestinationId::from(key)), KV("suppressed", *suppressed));
      }
      return;
    }
    if (!state_.template is<typename State::VerifyStorage>()) {
      KLOG_DEBUG(kLogTarget, "received an unexpected DSM", KV("local", destination_id_), KV("state", to_string(state_)));
      return;
    }
    if (!carries_published_lease_set(lease_set)) {
      ++foreign_stores_;
      if (auto suppressed = foreign_store_warnings_.admit(created_.elapsed())) {
        KLOG_WARN(kLogTarget, "received DSM that doesn't carry the published lease set", KV("local", destination_id_),
                  KV("published", lease_set.header.published), KV("num_ignored", foreign_stores_),
                  KV("suppressed", *suppressed));
      }
      return;
    }
    KLOG_DEBUG(kLogTarget, "lease set storage verified", KV("local", destination_id_));
    state_.value = typename State::Inactive{};
    failing_floodfills_.clear();
    used_floodfills_.clear();
  }

  // A DatabaseSearchReply that arrived through one of our inbound tunnels: the floodfill asked
  // does not hold our lease set and names others. Known floodfills become candidates at once;
  // unknown routers are looked up.
  void on_database_search_reply(std::span<const std::uint8_t> key, const std::vector<primitives::RouterId>& routers) {
    if (dont_publish_) return;
    if (!std::equal(key.begin(), key.end(), key_.begin(), key_.end())) {
      ++unknown_key_messages_;
      if (auto suppressed = unknown_key_reply_warnings_.admit(created_.elapsed())) {
        KLOG_WARN(kLogTarget, "received DSRM for an unknown key", KV("local", destination_id_),
                  KV("key", primitives::DestinationId::from(key)), KV("suppressed", *suppressed));
      }
      return;
    }

    std::size_t admitted = 0;
    std::size_t ignored = 0;
    std::set<primitives::RouterId> new_floodfills;
    {
      auto reader = profile_storage_.reader();
      for (const auto& router_id : routers) {
        if (floodfills_.contains(router_id)) continue;
        if (pending_lookups_.contains(router_id) || new_floodfills.contains(router_id)) continue;
        if (admitted == kMaxNewFloodfillsPerReply || floodfills_.size() >= kMaxFloodfills) {
          ++ignored;
          continue;
        }
        if (const auto* info = reader.router(router_id)) {
          if (!info->capabilities.is_floodfill()) {
            ++ignored;
            continue;
          }
          floodfills_.insert_or_assign(router_id, info->identity.static_key());
          ++admitted;
        } else if (pending_lookups_.size() + new_floodfills.size() < kMaxPendingLookups) {
          new_floodfills.insert(router_id);
          ++admitted;
        } else {
          ++ignored;
        }
      }
    }
    KLOG_TRACE(kLogTarget, "received DSRM for lease set storage verification", KV("local", destination_id_),
               KV("new_floodfills", routers_text(new_floodfills)));
    if (ignored != 0) {
      ignored_routers_ += ignored;
      KLOG_DEBUG(kLogTarget, "search reply routers ignored", KV("local", destination_id_), KV("num_ignored", ignored),
                 KV("num_ignored_total", ignored_routers_));
    }

    for (const auto& router_id : new_floodfills) {
      auto reply = netdb_handle_.query_router_info(router_id);
      if (!reply.ok()) continue;
      pending_lookups_.insert(router_id);
      lookups_.push(router_info_lookup_task(router_id, std::move(reply).value()));
    }
  }

  // What the destination reads and replaces.
  const LeaseSetBytes& lease_set() const noexcept { return lease_set_; }
  void set_lease_set(LeaseSetBytes lease_set) { lease_set_ = std::move(lease_set); }
  void set_lease_set(std::vector<std::uint8_t> lease_set) {
    lease_set_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(lease_set));
  }
  const State& state() const noexcept { return state_; }
  // Every inbound tunnel is built and the owner is to sign a new lease set.
  bool awaiting_lease_set() const noexcept { return state_.template is<typename State::AwaitingLeaseSet>(); }
  bool dont_publish() const noexcept { return dont_publish_; }
  const primitives::DestinationId& destination_id() const noexcept { return destination_id_; }
  // Wakes the task that last polled the manager and found nothing to do.
  void wake() {
    if (auto waker = std::exchange(waker_, std::nullopt)) std::move(*waker).wake();
  }

  // For tests and status: the candidate floodfills and the bookkeeping of this cycle.
  const std::map<primitives::RouterId, crypto::StaticPublicKey>& floodfills() const noexcept { return floodfills_; }
  const std::set<primitives::RouterId>& failing_floodfills() const noexcept { return failing_floodfills_; }
  const std::set<primitives::RouterId>& used_floodfills() const noexcept { return used_floodfills_; }
  const std::set<primitives::RouterId>& pending_lookups() const noexcept { return pending_lookups_; }
  // Stores refused as verification and search-reply routers not admitted, since construction.
  std::uint64_t num_foreign_stores() const noexcept { return foreign_stores_; }
  std::uint64_t num_ignored_routers() const noexcept { return ignored_routers_; }
  // Stores and search replies refused because they are for another key than ours.
  std::uint64_t num_unknown_key_messages() const noexcept { return unknown_key_messages_; }
  std::vector<primitives::Lease> current_leases() const {
    std::vector<primitives::Lease> out;
    out.reserve(leases_.size());
    for (const auto& [id, lease] : leases_) out.push_back(lease);
    return out;
  }

 private:
  enum class Step { Continue, Wait, Ended };

  // What the last store sent: a stored lease set of ours counts as verification when it is this
  // one or was published later.
  struct SentLeaseSet {
    std::uint32_t published = 0;
    std::vector<primitives::Lease> leases;
    // False when our own bytes did not parse: then any lease set signed by our destination counts.
    bool readable = true;
  };

  template <class S>
  Step wait(S s) {
    state_.value = std::move(s);
    return Step::Wait;
  }

  template <class K>
  void retry(K kind) {
    state_.value = typename State::Retry{R::timer(kRetryInterval), RetryKind<R>{std::move(kind)}};
  }

  Step advance(korvalen_base::task::Context& cx) {
    auto taken = std::exchange(state_.value, typename State::Poisoned{});
    return std::visit([&](auto&& s) { return step(cx, std::move(s)); }, std::move(taken));
  }

  Step step(korvalen_base::task::Context&, typename State::Inactive s) { return wait(std::move(s)); }
  Step step(korvalen_base::task::Context&, typename State::AwaitingLeaseSet s) { return wait(std::move(s)); }

  Step step(korvalen_base::task::Context& cx, typename State::AwaitingTunnels s) {
    if (s.timer.poll(cx).is_pending()) return wait(std::move(s));
    get_closest_floodfills();
    return Step::Continue;
  }

  Step step(korvalen_base::task::Context& cx, typename State::Retry s) {
    if (s.timer.poll(cx).is_pending()) return wait(std::move(s));
    std::visit(
        [&](auto&& kind) {
          using K = std::decay_t<decltype(kind)>;
          if constexpr (std::is_same_v<K, typename RetryKind<R>::GetClosestFloodfills>) {
            get_closest_floodfills();
          } else if constexpr (std::is_same_v<K, typename RetryKind<R>::PublishLeaseSet>) {
            state_.value = typename State::PublishLeaseSet{};
          } else {
            state_.value = typename State::VerifyStorage{std::nullopt, kind.started};
          }
        },
        std::move(s.kind.value));
    return Step::Continue;
  }

  Step step(korvalen_base::task::Context& cx, typename State::GetClosestFloodfills s) {
    auto answer = s.reply.poll(cx);
    if (answer.is_pending()) return wait(std::move(s));
    auto floodfills = answer.take();
    if (!floodfills) return Step::Ended;  // the network database is gone; Poisoned stays

    for (auto& [router_id, static_key] : *floodfills) floodfills_.insert_or_assign(router_id, static_key);
    if (floodfills_.empty()) {
      KLOG_WARN(kLogTarget, "no floodfills, trying again later", KV("local", destination_id_));
      retry(typename RetryKind<R>::GetClosestFloodfills{});
      return Step::Continue;
    }
    const auto closest = netdb::closest_n_in_set<R>(key_, known_floodfills(), kMaxClosestFloodfills);
    std::erase_if(floodfills_, [&](const auto& entry) { return !closest.contains(entry.first); });
    if (floodfills_.empty()) {
      KLOG_WARN(kLogTarget, "no floodfills, trying again later", KV("local", destination_id_));
      retry(typename RetryKind<R>::GetClosestFloodfills{});
      return Step::Continue;
    }
    state_.value = typename State::PublishLeaseSet{};
    return Step::Continue;
  }

  Step step(korvalen_base::task::Context&, typename State::PublishLeaseSet) {
    auto built = create_dsm();
    if (!built) {
      KLOG_DEBUG(kLogTarget, "failed to create DSM, trying again later", KV("local", destination_id_));
      retry(typename RetryKind<R>::PublishLeaseSet{});
      return Step::Continue;
    }
    auto& [message, target] = *built;
    auto sent = tunnel::pool::TunnelSender(pool_sender_, std::move(message)).router_delivery(target).try_send();
    if (!sent.ok()) {
      KLOG_DEBUG(kLogTarget, "failed to send DSM to floodfill, trying again later", KV("local", destination_id_),
                 KV("error", sent.error()));
      retry(typename RetryKind<R>::PublishLeaseSet{});
      return Step::Continue;
    }
    sent_ = std::move(pending_sent_);
    failing_floodfills_.insert(target);
    used_floodfills_.insert(target);
    state_.value = typename State::AwaitingFlooding{R::timer(kFloodingTime)};
    return Step::Continue;
  }

  Step step(korvalen_base::task::Context& cx, typename State::AwaitingFlooding s) {
    if (s.timer.poll(cx).is_pending()) return wait(std::move(s));
    state_.value = typename State::VerifyStorage{std::nullopt, R::now()};
    return Step::Continue;
  }

  Step step(korvalen_base::task::Context& cx, typename State::VerifyStorage s) {
    if (std::chrono::duration_cast<std::chrono::seconds>(s.started.elapsed()) >= kVerificationTime) {
      KLOG_DEBUG(kLogTarget, "lease set verification timed out, republishing lease set", KV("local", destination_id_));
      used_floodfills_.clear();
      state_.value = typename State::PublishLeaseSet{};
      return Step::Continue;
    }
    if (s.timer) {
      if (s.timer->poll(cx).is_pending()) return wait(std::move(s));
      KLOG_TRACE(kLogTarget, "lease set verification DLM timed out, resending verification DLM",
                 KV("local", destination_id_));
      state_.value = typename State::VerifyStorage{std::nullopt, s.started};
      return Step::Continue;
    }
    auto built = create_dlm();
    if (!built) {
      KLOG_DEBUG(kLogTarget, "failed to create DLM, trying again later", KV("local", destination_id_));
      retry(typename RetryKind<R>::VerifyStorage{s.started});
      return Step::Continue;
    }
    auto& [message, target] = *built;
    auto sent = tunnel::pool::TunnelSender(pool_sender_, std::move(message)).router_delivery(target).try_send();
    if (!sent.ok()) {
      KLOG_DEBUG(kLogTarget, "failed to send DLM to floodfill, trying again later", KV("local", destination_id_),
                 KV("error", sent.error()));
      retry(typename RetryKind<R>::VerifyStorage{s.started});
      return Step::Continue;
    }
    used_floodfills_.insert(target);
    state_.value = typename State::VerifyStorage{R::timer(kVerificationLookupTimeout), s.started};
    return Step::Continue;
  }

  Step step(korvalen_base::task::Context&, typename State::Poisoned s) {
    KLOG_WARN(kLogTarget, "lease set manager has been poisoned", KV("local", destination_id_));
    return wait(std::move(s));
  }

  using Built = std::optional<std::pair<std::vector<std::uint8_t>, primitives::RouterId>>;

  // The DatabaseStore for the closest floodfill that has not failed this publication (the
  // closest of all once every one has), sealed for it.
  Built create_dsm() {
    if (leases_.empty()) {
      KLOG_WARN(kLogTarget, "cannot publish lease set, no inbound tunnels", KV("local", destination_id_));
      return std::nullopt;
    }
    // A zero token asks for no reply and would make the floodfill read our reply tunnel as
    // part of the lease set.
    std::uint32_t reply_token = 0;
    while (reply_token == 0) reply_token = random_u32();
    auto target = netdb::closest_in_set<R>(key_, known_floodfills_except(failing_floodfills_));
    if (!target) {
      KLOG_DEBUG(kLogTarget, "no floodfills for lease set publication, trying a failing floodfill",
                 KV("local", destination_id_));
      target = netdb::closest_in_set<R>(key_, known_floodfills());
      if (!target) return std::nullopt;
    }
    KLOG_DEBUG(kLogTarget, "publish lease set", KV("local", destination_id_), KV("floodfill", *target),
               KV("num_floodfills", floodfills_.size()));
    const auto& reply = draw_reply_lease();
    const auto store = lease_set_store(key_, lease_set_bytes(), reply_token, reply);
    auto sealed = seal(*target, i2np::MessageType::DatabaseStore, store);
    if (!sealed) return std::nullopt;
    pending_sent_ = sent_lease_set();
    return std::make_pair(std::move(*sealed), std::move(*target));
  }

  // The verification lookup for the closest floodfill not yet used in this cycle.
  Built create_dlm() {
    if (leases_.empty()) {
      KLOG_WARN(kLogTarget, "cannot verify lease set storage, no inbound tunnels", KV("local", destination_id_));
      return std::nullopt;
    }
    auto target = netdb::closest_in_set<R>(key_, known_floodfills_except(used_floodfills_));
    if (!target) {
      KLOG_DEBUG(kLogTarget, "not enough floodfills for lease set storage verification", KV("local", destination_id_));
      return std::nullopt;
    }
    KLOG_DEBUG(kLogTarget, "send lease set storage verification", KV("local", destination_id_),
               KV("floodfill", *target));
    const auto lookup = verification_lookup(key_, draw_reply_lease());
    auto sealed = seal(*target, i2np::MessageType::DatabaseLookup, lookup);
    if (!sealed) return std::nullopt;
    return std::make_pair(std::move(*sealed), std::move(*target));
  }

  // A floodfill whose key cannot be sealed to (one of small order) is dropped, so that the
  // retry goes to another one instead of failing on it for ever.
  std::optional<std::vector<std::uint8_t>> seal(const primitives::RouterId& target, i2np::MessageType type,
                                                std::span<const std::uint8_t> body) {
    GarlicRandomness randomness;
    randomness.clove_message_id = random_u32();
    randomness.message_id = random_u32();
    R::fill_random(randomness.ephemeral_key);
    auto sealed = seal_for_floodfill(noise_, floodfills_.at(target), type, body, R::time_since_epoch(), randomness);
    if (!sealed.ok()) {
      KLOG_WARN(kLogTarget, "cannot encrypt to floodfill, dropping it", KV("local", destination_id_),
                KV("floodfill", target), KV("error", sealed.error()));
      floodfills_.erase(target);
      return std::nullopt;
    }
    return std::move(sealed).value();
  }

  // The lease at a random position; its end time is not looked at.
  const primitives::Lease& draw_reply_lease() {
    auto it = leases_.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(random_u32() % leases_.size()));
    return it->second;
  }

  void on_router_info_lookup(RouterInfoLookupOutput output) {
    auto& [router_id, result] = output;
    if (pending_lookups_.erase(router_id) == 0) {
      KLOG_WARN(kLogTarget, "router info query concluded for unknown router", KV("local", destination_id_),
                KV("router_id", router_id), KV("result", result.ok() ? std::string("Ok") : error::debug(result.error())));
    }
    if (!result.ok()) {
      KLOG_TRACE(kLogTarget, "failed to find router info for requested floodfill", KV("local", destination_id_),
                 KV("router_id", router_id), KV("error", error::debug(result.error())));
      return;
    }
    std::optional<crypto::StaticPublicKey> static_key;
    bool is_floodfill = false;
    {
      auto reader = profile_storage_.reader();
      if (const auto* info = reader.router(router_id)) {
        static_key = info->identity.static_key();
        is_floodfill = info->capabilities.is_floodfill();
      }
    }
    if (!static_key) {
      KLOG_WARN(kLogTarget, "router info lookup succeeded but router if not found in storage",
                KV("local", destination_id_), KV("router_id", router_id));
      return;
    }
    if (!is_floodfill) {
      KLOG_DEBUG(kLogTarget, "requested router is not a floodfill", KV("local", destination_id_),
                 KV("router_id", router_id));
      return;
    }
    if (floodfills_.size() >= kMaxFloodfills && !floodfills_.contains(router_id)) return;
    KLOG_TRACE(kLogTarget, "router info lookup succeeded for requested floodfill", KV("local", destination_id_),
               KV("router_id", router_id));
    floodfills_.insert_or_assign(router_id, *static_key);
  }

  bool carries_published_lease_set(const primitives::LeaseSet2& lease_set) const {
    if (!sent_ || lease_set.header.destination.id() != destination_id_) return false;
    if (!sent_->readable || lease_set.header.published > sent_->published) return true;
    return lease_set.header.published == sent_->published && lease_set.leases == sent_->leases;
  }

  // The published time and leases of the lease set about to be sent.
  SentLeaseSet sent_lease_set() const {
    auto parsed = primitives::LeaseSet2::parse<R>(lease_set_bytes());
    if (!parsed) return SentLeaseSet{0, {}, false};
    return SentLeaseSet{parsed->value.header.published, std::move(parsed->value.leases), true};
  }

  std::span<const std::uint8_t> lease_set_bytes() const noexcept {
    if (!lease_set_) return {};
    return *lease_set_;
  }

  netdb::RouterSet known_floodfills() const {
    netdb::RouterSet set;
    for (const auto& [id, key] : floodfills_) set.insert(set.end(), id);
    return set;
  }
  netdb::RouterSet known_floodfills_except(const std::set<primitives::RouterId>& excluded) const {
    netdb::RouterSet set;
    for (const auto& [id, key] : floodfills_) {
      if (!excluded.contains(id)) set.insert(set.end(), id);
    }
    return set;
  }

  static std::string routers_text(const std::set<primitives::RouterId>& routers) {
    std::string text = "{";
    for (const auto& id : routers) {
      if (text.size() > 1) text += ", ";
      text += fmt::format("{}", id);
    }
    return text + "}";
  }

  static std::uint32_t random_u32() { return static_cast<std::uint32_t>(R::random_u64()); }

  State state_{typename State::Inactive{}};
  primitives::DestinationId destination_id_;
  std::array<std::uint8_t, 32> key_;
  LeaseSetBytes lease_set_;
  netdb::NetDbHandle netdb_handle_;
  tunnel::NoiseContext noise_;
  tunnel::pool::PoolMessageSender pool_sender_;
  std::size_t num_inbound_;
  bool dont_publish_;
  profile::ProfileStorage<R> profile_storage_;
  std::map<primitives::TunnelId, primitives::Lease> leases_;
  std::map<primitives::RouterId, crypto::StaticPublicKey> floodfills_;
  std::set<primitives::RouterId> failing_floodfills_;
  std::set<primitives::RouterId> used_floodfills_;
  std::set<primitives::RouterId> pending_lookups_;
  typename R::template JoinSet<RouterInfoLookupOutput> lookups_;
  std::optional<korvalen_base::task::Waker> waker_;
  std::optional<SentLeaseSet> sent_;
  std::optional<SentLeaseSet> pending_sent_;
  typename R::Instant created_ = R::now();
  korvalen_base::log::RateLimit foreign_store_warnings_;
  korvalen_base::log::RateLimit unknown_key_store_warnings_;
  korvalen_base::log::RateLimit unknown_key_reply_warnings_;
  std::uint64_t foreign_stores_ = 0;
  std::uint64_t unknown_key_messages_ = 0;
  std::uint64_t ignored_routers_ = 0;
};

}  // namespace korvalen_core::destination::publisher
