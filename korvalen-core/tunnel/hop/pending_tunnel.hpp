/*
 * Carries a tunnel build from its parameters to a usable tunnel. A create function turns the
 * parameters into a build request through `make`, splits the result into a message for the caller
 * to send and a pending object to keep, and hands both back with the first hop. When the reply
 * arrives, the caller moves the pending object into the matching reply handler, which extracts the
 * records, has `read` check them against the stored hops and passes the accepted hops to
 * `TunnelBuilder`. Name, receiver and metrics handle travel along the same path and are moved, so
 * a pending build can be answered once.
 */
#pragma once
// PendingTunnel: one of the router's own tunnels between its build request and the reply.
// `create_outbound` and `create_inbound` make the build message (outbound: a ShortTunnelBuild
// for the first hop; inbound: the same inside garlic sealed to the first hop) and keep per hop
// what the reply needs; `on_outbound_build_reply` and `on_inbound_build_reply` consume the
// pending tunnel and give the finished tunnel, or the outcome of every hop (last hop first).
// Replies that cannot be read count as dropped build messages.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/error/invariant.hpp"
#include "korvalen-core/i2np/garlic.hpp"
#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/tunnel/hop/build_reply.hpp"
#include "korvalen-core/tunnel/hop/build_request.hpp"
#include "korvalen-core/tunnel/hop/inbound_tunnel.hpp"
#include "korvalen-core/tunnel/hop/outbound_tunnel.hpp"
#include "korvalen-core/tunnel/metrics.hpp"
#include "korvalen-core/tunnel/routing_table.hpp"

namespace korvalen_core::tunnel::hop {

// Applies to both the garlic message and the clove inside it; outbound builds use
// `kBuildRequestExpiration` instead.
inline constexpr std::chrono::seconds kInboundBuildExpiration{8};

struct OutboundBuild {
  ids::TunnelId tunnel_id;
  // The inbound tunnel (or zero-hop receiver) the outbound endpoint sends the reply through.
  std::array<std::uint8_t, 32> gateway{};
  // Goes into the request as the final tunnel id, with `gateway` as the final router. An inbound
  // build fills those two places with its own `tunnel_id` and `router_id`.
  ids::TunnelId gateway_tunnel_id;
};
struct InboundBuild {
  ids::TunnelId tunnel_id;  // registered in the routing table; this router receives on it
  std::array<std::uint8_t, 32> router_id{};  // this router's hash
};
using TunnelBuildKind = std::variant<OutboundBuild, InboundBuild>;

// What a finished inbound tunnel receives on and delivers to.
template <class Context>
struct InboundReceiver {
  // Moved through the pending tunnel into the finished one; if the build fails, it is destroyed
  // with the pending tunnel.
  MessageReceiver message_rx;
  Context context;
};

template <class R, class Context>
struct TunnelBuildParameters {
  std::string name;
  // `create_inbound` seals its garlic to the static key of element 0.
  std::vector<HopSpec> hops;  // path order
  // Must hold the alternative that matches the create function called; the other one ends in
  // `invariant_failed`.
  TunnelBuildKind kind;
  NoiseContext noise;
  std::optional<InboundReceiver<Context>> receiver;  // inbound builds only
  std::uint32_t message_id = 0;
  typename R::MetricsHandle metrics{};
};

template <class R, class Context>
class PendingTunnel;

// The accepted hops of a build under assembly into its finished tunnel.
template <class R, class Context>
class TunnelBuilder {
 public:
  TunnelBuilder(std::string name, std::optional<InboundReceiver<Context>> receiver, ids::TunnelId tunnel_id,
                typename R::MetricsHandle metrics)
      : name_(std::move(name)), receiver_(std::move(receiver)), tunnel_id_(tunnel_id), metrics_(std::move(metrics)) {}

  // Hops come last hop first, as the reply is read.
  TunnelBuilder& with_hop(TunnelHop hop) {
    // Kept in arrival order; `path_order` does the reversing.
    hops_.push_back(std::move(hop));
    return *this;
  }

  // Callable only on an rvalue because it moves the members out, which leaves the builder spent.
  InboundTunnel<R, Context> build_inbound() && {
    // An inbound build needs its receiver from the start: creating the build does not look at it,
    // so a missing one stops here, after every hop has accepted.
    if (!receiver_) error::invariant_failed("state mismatch");
    return InboundTunnel<R, Context>(std::move(name_), tunnel_id_, std::move(receiver_->message_rx),
                                     std::move(receiver_->context), path_order(), std::move(metrics_));
  }
  OutboundTunnel<R> build_outbound() && { return OutboundTunnel<R>(std::move(name_), tunnel_id_, path_order()); }

 private:
  // Turns hops added as D, C, B back into B, C, D. `OutboundTunnel` relies on this order: it sends
  // to the front element and removes layers from the back. The hops are moved out, so this can run
  // only once per builder.
  std::vector<TunnelHop> path_order() {
    std::vector<TunnelHop> hops;
    hops.reserve(hops_.size());
    for (auto it = hops_.rbegin(); it != hops_.rend(); ++it) hops.push_back(std::move(*it));
    return hops;
  }

  std::string name_;
  std::deque<TunnelHop> hops_;
  std::optional<InboundReceiver<Context>> receiver_;
  ids::TunnelId tunnel_id_;
  typename R::MetricsHandle metrics_;
};

template <class R, class Context>
class PendingTunnel {
 public:
  // Only declared here, since it holds a `PendingTunnel` by value and that type is incomplete
  // until the class ends.
  struct Created;
  using Parameters = TunnelBuildParameters<R, Context>;

  static Result<Created, error::TunnelError> create_outbound(Parameters parameters) {
    const auto* kind = std::get_if<OutboundBuild>(&parameters.kind);
    if (kind == nullptr) error::invariant_failed("internal error: entered unreachable code");
    // One clock reading serves both the request and the message expiration, so the two agree.
    const auto now = R::time_since_epoch();
    auto request = make(parameters, TunnelDirection::Outbound, kind->tunnel_id, kind->gateway_tunnel_id,
                        kind->gateway, now);
    if (!request.ok()) return err(std::move(request).error());
    auto built = std::move(request).value();
    i2np::Message message{i2np::MessageType::ShortTunnelBuild, parameters.message_id, now + kBuildRequestExpiration,
                          std::move(built.payload)};
    // Copied before `built` is moved into the pending tunnel, which takes the hops with it.
    auto first_hop = built.hops.front().router_id();
    return Created{PendingTunnel(std::move(parameters), kind->tunnel_id, std::move(built)), std::move(first_hop),
                   std::move(message)};
  }

  static Result<Created, error::TunnelError> create_inbound(Parameters parameters) {
    const auto* kind = std::get_if<InboundBuild>(&parameters.kind);
    if (kind == nullptr) error::invariant_failed("internal error: entered unreachable code");
    // The tunnel id is passed twice: as the tunnel being built and as the one the last hop
    // forwards to, with this router as the final router.
    auto request = make(parameters, TunnelDirection::Inbound, kind->tunnel_id, kind->tunnel_id, kind->router_id,
                        R::time_since_epoch());
    if (!request.ok()) return err(std::move(request).error());
    auto built = std::move(request).value();
    const auto now = R::time_since_epoch();
    const auto expiration = now + kInboundBuildExpiration;
    // The clove gets the expiration cut to whole seconds, while the outer message keeps it in
    // full: at a clock of 100.7 s the message expires at 108.7 s and the clove at 108 s.
    const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(expiration);
    auto garlic = i2np::garlic::GarlicMessageBuilder()
                      .with_date_time(static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()))
                      .with_garlic_clove(i2np::MessageType::ShortTunnelBuild, primitives::MessageId(parameters.message_id),
                                         whole_seconds, i2np::garlic::DeliveryInstructions::local(), built.payload)
                      .build();
    if (!garlic.ok()) error::invariant_failed("to succeed");
    auto sealed = seal_to(parameters.noise, parameters.hops.front().static_key, std::move(garlic).value());
    // `seal_to` gives nothing only when no key can be derived from the hop's static key, so the
    // failure is reported as an invalid hop.
    if (!sealed) return err(error::TunnelError::InvalidHop{});
    i2np::Message message{i2np::MessageType::Garlic, parameters.message_id, expiration, std::move(*sealed)};
    auto first_hop = built.hops.front().router_id();
    return Created{PendingTunnel(std::move(parameters), kind->tunnel_id, std::move(built)), std::move(first_hop),
                   std::move(message)};
  }

  static Result<InboundTunnel<R, Context>, OutcomeList> on_inbound_build_reply(PendingTunnel pending,
                                                                               i2np::Message reply) {
    pending.trace_reply(TunnelDirection::Inbound);
    // The inbound reply is matched against this record as well as the hops; the outbound handler
    // does without it.
    if (!pending.local_record_) error::invariant_failed("to exist");
    auto records = inbound_reply_records(pending.hops_, *pending.local_record_, pending.tunnel_id_, reply);
    if (!records.ok()) return pending.dropped(std::move(records).error());
    auto read = pending.read(std::move(records).value(), TunnelDirection::Inbound);
    // `read` has already counted an unreadable reply, so going through `dropped` here would count
    // it twice, and would count plain rejections too.
    if (!read) return err(std::move(pending.outcomes_));
    return std::move(*read).build_inbound();
  }

  static Result<OutboundTunnel<R>, OutcomeList> on_outbound_build_reply(PendingTunnel pending, i2np::Message reply) {
    pending.trace_reply(TunnelDirection::Outbound);
    auto records = outbound_reply_records(pending.hops_, pending.tunnel_id_, reply);
    if (!records.ok()) return pending.dropped(std::move(records).error());
    auto read = pending.read(std::move(records).value(), TunnelDirection::Outbound);
    if (!read) return err(std::move(pending.outcomes_));
    return std::move(*read).build_outbound();
  }

  const std::string& name() const noexcept { return name_; }
  ids::TunnelId tunnel_id() const noexcept { return tunnel_id_; }
  std::size_t num_records() const noexcept { return num_records_; }
  const std::deque<TunnelHop>& hops() const noexcept { return hops_; }
  const std::optional<LocalRecord>& local_record() const noexcept { return local_record_; }

 private:
  // Private, so pending tunnels start in the create functions. The request's payload has already
  // moved into the message; only the hops, local record and record count are kept.
  PendingTunnel(Parameters parameters, ids::TunnelId tunnel_id, BuildRequest request)
      : name_(std::move(parameters.name)),
        hops_(std::move(request.hops)),
        local_record_(request.local_record),
        num_records_(request.num_records),
        receiver_(std::move(parameters.receiver)),
        tunnel_id_(tunnel_id),
        metrics_(std::move(parameters.metrics)) {}

  static Result<BuildRequest, error::TunnelError> make(const Parameters& parameters, TunnelDirection direction,
                                                      ids::TunnelId tunnel_id, ids::TunnelId final_tunnel_id,
                                                      const std::array<std::uint8_t, 32>& final_router,
                                                      korvalen_base::task::Duration now) {
    BuildRequestInput input;
    input.direction = direction;
    input.tunnel_id = tunnel_id;
    input.hops = parameters.hops;
    input.final_tunnel_id = final_tunnel_id;
    input.final_router = final_router;
    input.message_id = parameters.message_id;
    input.now = now;
    return make_build_request(parameters.noise, input, &R::fill_random);
  }

  // The Garlic payload: length, ephemeral key, ciphertext and tag.
  static std::optional<std::vector<std::uint8_t>> seal_to(const NoiseContext& noise, const crypto::StaticPublicKey& key,
                                                          std::vector<std::uint8_t> plaintext) {
    std::array<std::uint8_t, 32> secret{};
    R::fill_random(secret);
    crypto::EphemeralPrivateKey ephemeral(secret);
    crypto::wipe(secret);
    // Taken before the private key is moved into the derivation; the receiver needs this public
    // half to derive the same key.
    const auto epub = ephemeral.public_key();
    auto garlic_key = noise.derive_outbound_garlic_key(key, std::move(ephemeral));
    if (!garlic_key.ok()) return std::nullopt;
    crypto::chachapoly::ChaChaPoly cipher(garlic_key.value().key.span());
    // Encrypts in place and leaves the tag at the end of `plaintext`, so the sizes below must be
    // read after this call.
    if (!cipher.encrypt_with_ad(garlic_key.value().associated_data, plaintext).ok()) {
      error::invariant_failed("to succeed");
    }
    // Sized once and filled in place: growing it by inserts draws a false -Warray-bounds from g++ 12.
    std::vector<std::uint8_t> payload(4 + 32 + plaintext.size());
    // The length leaves out its own four bytes. A 100-byte garlic becomes 116 bytes with its
    // 16-byte tag, giving a length of 148 and a payload of 152.
    primitives::wire::store_be32(payload.data(), static_cast<std::uint32_t>(32 + plaintext.size()));
    std::copy(epub.bytes().begin(), epub.bytes().end(), payload.begin() + 4);
    std::copy(plaintext.begin(), plaintext.end(), payload.begin() + 36);
    return payload;
  }

  void trace_reply(TunnelDirection direction) const {
    KLOG_TRACE("korvalen::tunnel::pending", "handle tunnel build reply", KV("tunnel", tunnel_id_),
               KV("direction", debug(direction)));
  }

  // For replies whose records could not be extracted. The handlers return straight after it, so
  // `read` never counts the same reply again.
  Err<OutcomeList> dropped(OutcomeList outcomes) {
    metrics_.counter(metrics::kDroppedBuildCount).increment(1);
    return err(std::move(outcomes));
  }

  // The builder of the finished tunnel when every hop accepted; otherwise nothing, with the
  // outcomes in `outcomes_`.
  std::optional<TunnelBuilder<R, Context>> read(std::vector<std::uint8_t> records, TunnelDirection direction) {
    // Consumes `hops_`; from here on the hops live in the result.
    auto read = read_reply_records(std::move(hops_), std::move(records), num_records_, tunnel_id_, direction);
    if (!read.ok()) {
      metrics_.counter(metrics::kDroppedBuildCount).increment(1);
      outcomes_ = std::move(read).error();
      return std::nullopt;
    }
    auto records_read = std::move(read).value();
    // A rejection is a readable answer, so it does not raise the dropped counter. If the middle of
    // hops B, C, D rejects with 30, the outcomes are D accepted, C rejected with 30, then B.
    if (!records_read.all_accepted) {
      outcomes_ = std::move(records_read.outcomes);
      return std::nullopt;
    }
    // Name, receiver and metrics are given up only after the last failure return, because the
    // unreadable case above still needs `metrics_`.
    TunnelBuilder<R, Context> builder(std::move(name_), std::move(receiver_), tunnel_id_, std::move(metrics_));
    // Taking from the back feeds the builder last hop first, as `with_hop` expects; `path_order`
    // reverses again, so the tunnel ends up with the order of `accepted`.
    while (!records_read.accepted.empty()) {
      builder.with_hop(std::move(records_read.accepted.back()));
      records_read.accepted.pop_back();
    }
    return builder;
  }

  std::string name_;
  // The first hop is at the front.
  std::deque<TunnelHop> hops_;
  std::optional<LocalRecord> local_record_;
  std::size_t num_records_ = 0;
  std::optional<InboundReceiver<Context>> receiver_;
  ids::TunnelId tunnel_id_;
  typename R::MetricsHandle metrics_;
  // Filled by `read` only when it returns nothing; the reply handlers then move it into their
  // error.
  OutcomeList outcomes_;
};

template <class R, class Context>
struct PendingTunnel<R, Context>::Created {
  // Keep this until the reply to `message` arrives, then move it into the handler for the same
  // direction.
  PendingTunnel pending;
  primitives::RouterId first_hop;
  i2np::Message message;
};

}  // namespace korvalen_core::tunnel::hop
