#pragma once
// TunnelBuildListener: the task that sees one build through. It waits up to 120 seconds for the
// news that the request reached a connection with its first router, then up to 8 seconds from
// that news for the reply, checks the reply, counts the outcome in the hop routers' profiles and
// yields (tunnel id, the built tunnel or the error that ended the build). A dial failure counts
// against no hop. However it ends, dropped early included, the reply registration is gone.

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "korvalen-core/error/error.hpp"
#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/ids/tunnel_id.hpp"
#include "korvalen-core/profile/hop_outcome.hpp"
#include "korvalen-core/profile/profile_storage.hpp"
#include "korvalen-core/tunnel/hop/pending_tunnel.hpp"
#include "korvalen-core/tunnel/pool/build_listener/reply_registration.hpp"
#include "korvalen-core/tunnel/routing_table.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/oneshot.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_core::tunnel::pool::build_listener {

inline constexpr const char* kListenerTarget = "korvalen::tunnel::pool::listener";
inline constexpr std::chrono::seconds kDialWait{120};
inline constexpr std::chrono::seconds kReplyWait{8};

// The two directions differ only in the reply check and the name they log.
struct OutboundDirection {
  static constexpr const char* kName = "Outbound";
  template <class R, class Context>
  using Tunnel = hop::OutboundTunnel<R>;
  template <class R, class Context>
  static auto check(hop::PendingTunnel<R, Context> pending, i2np::Message reply) {
    return hop::PendingTunnel<R, Context>::on_outbound_build_reply(std::move(pending), std::move(reply));
  }
};
struct InboundDirection {
  static constexpr const char* kName = "Inbound";
  template <class R, class Context>
  using Tunnel = hop::InboundTunnel<R, Context>;
  template <class R, class Context>
  static auto check(hop::PendingTunnel<R, Context> pending, i2np::Message reply) {
    return hop::PendingTunnel<R, Context>::on_inbound_build_reply(std::move(pending), std::move(reply));
  }
};

// The profile calls for a refused build: the outcome list comes last hop first.
inline profile::BuildResults build_results(const hop::OutcomeList& outcomes) {
  profile::BuildResults results;
  results.reserve(outcomes.size());
  for (auto it = outcomes.rbegin(); it != outcomes.rend(); ++it) {
    const auto& [router_id, outcome] = *it;
    if (std::holds_alternative<hop::Accepted>(outcome)) {
      results.emplace_back(router_id, profile::HopAccepted{});
    } else if (const auto* error = std::get_if<error::TunnelError>(&outcome)) {
      results.emplace_back(router_id, profile::HopRejected{*error});
    } else {
      results.emplace_back(router_id, profile::HopNotReached{});
    }
  }
  return results;
}

template <class R, class Context, class Direction>
class TunnelBuildListener {
 public:
  using Tunnel = typename Direction::template Tunnel<R, Context>;
  using Output = std::pair<ids::TunnelId, Result<Tunnel, error::Error>>;
  using Pending = hop::PendingTunnel<R, Context>;
  using ReplyReceiver = korvalen_base::task::OneshotReceiver<i2np::Message>;

  TunnelBuildListener(Pending pending, ReplyRegistration registration, FeedbackReceiver dial_feedback,
                      ReplyReceiver reply_rx, TunnelRoutingTable routing_table, profile::ProfileStorage<R> profiles)
      : tunnel_id_(pending.tunnel_id()),
        pending_(std::move(pending)),
        registration_(std::move(registration)),
        dial_feedback_(std::move(dial_feedback)),
        reply_rx_(std::move(reply_rx)),
        routing_table_(std::move(routing_table)),
        profiles_(std::move(profiles)),
        dial_timer_(R::delay(kDialWait)) {}

  // The moved-from listener owns nothing to remove.
  TunnelBuildListener(TunnelBuildListener&& other) noexcept
      : tunnel_id_(other.tunnel_id_),
        pending_(std::exchange(other.pending_, std::nullopt)),
        registration_(std::exchange(other.registration_, ZeroHop{})),
        dial_feedback_(std::move(other.dial_feedback_)),
        reply_rx_(std::move(other.reply_rx_)),
        routing_table_(other.routing_table_),
        profiles_(other.profiles_),
        dial_timer_(std::move(other.dial_timer_)),
        reply_timer_(std::move(other.reply_timer_)) {}
  TunnelBuildListener& operator=(TunnelBuildListener&&) = delete;
  TunnelBuildListener(const TunnelBuildListener&) = delete;
  TunnelBuildListener& operator=(const TunnelBuildListener&) = delete;

  // A listener dropped before its end (its pool ended) counts nothing but leaves no registration.
  ~TunnelBuildListener() {
    if (!pending_) return;
    if (reply_rx_ && reply_rx_->try_recv()) {
      forget_registration(registration_);
    } else {
      remove_registration(registration_, routing_table_);
    }
  }

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    if (!pending_) error::invariant_failed("build listener polled after its end");
    if (!reply_timer_) {
      auto dialled = dial_feedback_.poll(cx);
      if (dialled.is_ready()) {
        if (!dialled.take()) {
          KLOG_DEBUG(kListenerTarget, "failed to dial next hop", KV("direction", Direction::kName),
                     KV("tunnel_id", tunnel_id_.value()));
          return end_unreached();
        }
        reply_timer_.emplace(R::delay(kReplyWait));
      } else if (dial_timer_.poll(cx).is_ready()) {
        KLOG_WARN(kListenerTarget, "failed to receive dial result after 2 minutes", KV("direction", Direction::kName),
                  KV("tunnel_id", tunnel_id_.value()));
        return end_unreached();
      } else {
        return korvalen_base::task::Pending;
      }
    }
    auto received = reply_rx_->poll(cx);
    if (received.is_ready()) {
      if (auto reply = received.take()) return check(std::move(*reply));
      return end_unanswered(error::ChannelError::Closed);
    }
    if (reply_timer_->poll(cx).is_ready()) return end_unanswered(error::Error(error::Error::Timeout{}));
    return korvalen_base::task::Pending;
  }

 private:
  using Timer = decltype(R::delay(korvalen_base::task::Duration{}));

  Output end_unreached() {
    finish_without_reply();
    return finish(err(error::Error(error::Error::DialFailure{})));
  }

  Output end_unanswered(error::Error error) {
    finish_without_reply();
    for (const auto& hop : pending_->hops()) profiles_.tunnel_not_answered(hop.router_id());
    return finish(err(std::move(error)));
  }

  Output check(i2np::Message reply) {
    forget_registration(registration_);
    reply_rx_.reset();
    std::vector<primitives::RouterId> routers;
    for (const auto& hop : pending_->hops()) {
      if (std::find(routers.begin(), routers.end(), hop.router_id()) == routers.end()) routers.push_back(hop.router_id());
    }
    auto checked = Direction::check(std::move(*pending_), std::move(reply));
    if (checked.ok()) {
      for (const auto& router : routers) profiles_.tunnel_accepted(router);
      return finish(std::move(checked).value());
    }
    auto recorded = profiles_.record_build_results(build_results(checked.error()));
    // A refused build always names a hop with an error; should one not, the build still fails.
    if (recorded.ok()) return finish(err(error::Error::custom("error value")));
    return finish(err(std::move(recorded).error()));
  }

  void finish_without_reply() {
    remove_registration(registration_, routing_table_);
    // A zero-hop receiver ends as soon as nobody waits for its reply.
    reply_rx_.reset();
  }

  Output finish(Result<Tunnel, error::Error> outcome) {
    pending_.reset();
    return Output{tunnel_id_, std::move(outcome)};
  }

  ids::TunnelId tunnel_id_;
  std::optional<Pending> pending_;
  ReplyRegistration registration_;
  FeedbackReceiver dial_feedback_;
  std::optional<ReplyReceiver> reply_rx_;
  TunnelRoutingTable routing_table_;
  profile::ProfileStorage<R> profiles_;
  Timer dial_timer_;
  std::optional<Timer> reply_timer_;
};

template <class R, class Context>
using OutboundBuildListener = TunnelBuildListener<R, Context, OutboundDirection>;
template <class R, class Context>
using InboundBuildListener = TunnelBuildListener<R, Context, InboundDirection>;

}  // namespace korvalen_core::tunnel::pool::build_listener
