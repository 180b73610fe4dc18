/*
 * Turns a RouterInfo into either an established Ntcp2Session or a HandshakeFailure.
 * outbound_handshake owns the parameters and sets the deadline; outbound_steps works on them by
 * reference in a fixed order: check the published address, connect, send SessionRequest, read
 * SessionCreated and its padding, send SessionConfirmed. A step that fails ends the exchange with
 * an Error, and outbound_handshake turns that into the report to the subsystems. On success the
 * session takes over the stream, the keys and the handles.
 */
#pragma once
// The outbound handshake task: dial the router of a RouterInfo and run the initiator's side of
// the handshake, bounded as a whole by the handshake deadline. Every failure is logged, told to
// the registered subsystems as a connection failure and returned with the router's id.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/transport/ntcp2/address_scope.hpp"
#include "korvalen-core/transport/ntcp2/deadline.hpp"
#include "korvalen-core/transport/ntcp2/handshake_common.hpp"
#include "korvalen-core/transport/ntcp2/initiator.hpp"
#include "korvalen-core/transport/ntcp2/limits.hpp"
#include "korvalen-core/transport/ntcp2/log_limiter.hpp"
#include "korvalen-core/transport/ntcp2/session/handshake_output.hpp"
#include "korvalen-core/transport/ntcp2/socket_io.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/async.hpp"

namespace korvalen_core::transport::ntcp2 {

inline constexpr std::string_view kSessionTarget = "korvalen::ntcp2::session";

// Held by value, so a dial keeps its own copies for as long as it runs. local_router_info is moved
// into the initiator early on; router_info, subsystems, event_handle and log move into the session
// only once the handshake has succeeded, so a failure can still be reported through subsystems.
template <class R>
struct OutboundParams {
  primitives::RouterInfo router_info;
  std::vector<std::uint8_t> local_router_info;
  std::uint8_t net_id;
  crypto::StaticPrivateKey static_key;
  StartingValues start;
  bool allow_local;
  subsystem::SubsystemHandle subsystems;
  events::EventHandle<R> event_handle;
  std::shared_ptr<LogLimiter> log;
  Ntcp2Limits limits;
};

namespace detail {

// Accepts an option only if it decodes to exactly `len` bytes; a null address, an absent option,
// bad base64 and a wrong length all give nullopt. The caller builds fixed-size spans over the
// result, so this check keeps them in bounds: an "s" of 31 decoded bytes counts as no key.
inline std::optional<std::vector<std::uint8_t>> address_option(const primitives::RouterAddress* address,
                                                               std::string_view name, std::size_t len) {
  if (address == nullptr) return std::nullopt;
  const auto* text = address->options.get(name);
  if (text == nullptr) return std::nullopt;
  auto bytes = crypto::base64_decode(text->view());
  if (!bytes || bytes->size() != len) return std::nullopt;
  return bytes;
}

// `p` lives in the caller's coroutine frame and must outlive this task. Its members are moved out
// along the way, so the same parameters cannot serve a second attempt.
template <class R>
korvalen_base::task::Async<ErrorOr<Ntcp2Session<R>>> outbound_steps(OutboundParams<R>& p) {
  const auto router_id = p.router_info.identity.id();
  const auto* address = p.router_info.address(primitives::TransportKind::Ntcp2);
  const auto rs = address_option(address, "s", 32);
  if (!rs) {
    KLOG_WARN(kSessionTarget, "static key missing from ntcp2 info");
    co_return err(Error(Error::InvalidData{}));
  }
  const auto iv = address_option(address, "i", 16);
  if (!iv) {
    KLOG_WARN(kSessionTarget, "iv missing from ntcp2 info");
    co_return err(Error(Error::InvalidData{}));
  }
  // `address` cannot be null here: address_option gives nullopt for a null address, so the checks
  // above would have returned.
  if (!address->socket_address) {
    KLOG_DEBUG(kSessionTarget, "router doesn't have socket address");
    co_return err(Error(Error::InvalidData{}));
  }
  // Copied because `address` points into p.router_info, which is moved into the session at the
  // end, while the IP is still needed after that move.
  const auto socket_address = *address->socket_address;
  if (!p.allow_local && !is_global(socket_address.ip())) {
    KLOG_WARN(kSessionTarget, "tried to dial local address but local addresses were disabled",
              KV("address", socket_address.ip()));
    co_return err(Error(Error::InvalidData{}));
  }
  KLOG_TRACE(kSessionTarget, "start dialing remote peer", KV("router_id", router_id),
             KV("socket_address", socket_address));
  auto stream = co_await R::TcpStream::connect(socket_address);
  if (!stream) {
    KLOG_DEBUG(kSessionTarget, "failed to dial router", KV("router_id", router_id));
    co_return err(Error(Error::DialFailure{}));
  }

  const auto router_hash = p.router_info.identity.hash();
  const auto now = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(R::time_since_epoch()).count());
  auto created = Initiator::create(crypto::NoiseState(p.start.ck0, p.start.h_base), std::move(p.local_router_info),
                                   p.static_key,
                                   crypto::StaticPublicKey(std::span<const std::uint8_t, 32>(rs->data(), 32)),
                                   router_hash, std::span<const std::uint8_t, 16>(iv->data(), 16), p.net_id,
                                   HandshakeEntropy::fresh(now, &R::fill_random));
  if (!created) co_return err(std::move(created).error());
  auto initiator = std::move(created->first);
  const auto request = std::move(created->second);
  // WriteAll keeps only a span, so `request` has to stay alive in this frame until the write
  // completes.
  if (auto w = co_await WriteAll<R>(*stream, request); !w) co_return err(std::move(w).error());
  KLOG_TRACE(kSessionTarget, "`SessionRequest` sent, read `SessonCreated`", KV("router_id", router_id));

  std::array<std::uint8_t, kSessionCreatedLen> reply{};
  // This read and the padding read below have 10 s each, counted from their own first wait; the
  // handshake deadline still caps the whole exchange.
  if (auto r = co_await ReadExact<R>(*stream, reply, kHandshakeReadTimeout).answer_to_own_write(); !r) {
    co_return err(std::move(r).error());
  }
  auto padding_len = initiator.register_session_created(reply);
  if (!padding_len) co_return err(std::move(padding_len).error());
  // The clock is read again instead of reusing `now`, since the wait for the reply may have taken
  // seconds.
  const auto local_now = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(R::time_since_epoch()).count());
  // The peer's timestamp is taken from the initiator after it has processed SessionCreated;
  // checking it at this point ends the handshake before SessionConfirmed is sent.
  if (!timestamp_within(local_now, initiator.peer_timestamp(), p.limits.max_clock_skew_secs)) {
    // The limiter decides only whether the warning is logged; the handshake fails either way.
    if (auto suppressed = admit(p.log.get(), LogKind::ClockSkew)) {
      KLOG_WARN(kSessionTarget, "clock skew with remote router too large", KV("router_id", router_id),
                KV("local_time", local_now), KV("remote_time", initiator.peer_timestamp()),
                KV("suppressed", *suppressed));
    }
    co_return err(Error(Error::InvalidData{}));
  }
  // With a padding length of 0 the buffer is empty and ReadExact completes on its first poll
  // without reading the socket.
  std::vector<std::uint8_t> padding(*padding_len);
  if (auto r = co_await ReadExact<R>(*stream, padding, kHandshakeReadTimeout); !r) co_return err(std::move(r).error());
  KLOG_TRACE(kSessionTarget, "padding for `SessionCreated` read, create and send `SessionConfirmed`",
             KV("router_id", router_id));

  auto fin = initiator.finalize(padding);
  if (!fin) co_return err(std::move(fin).error());
  if (auto w = co_await WriteAll<R>(*stream, fin->message); !w) co_return err(std::move(w).error());

  // The handshake is done: what it held for its failure reports goes to the session.
  Ntcp2Session<R> session(Role::Initiator, std::move(p.router_info), std::move(*stream), std::move(fin->keys),
                          std::move(p.subsystems), Direction::Outbound, std::move(p.event_handle),
                          p.limits.idle_timeout, std::move(p.log));
  session.set_remote_ip(socket_address.ip());
  co_return std::move(session);
}

}  // namespace detail

template <class R>
korvalen_base::task::Async<HandshakeOutput<R>> outbound_handshake(OutboundParams<R> params) {
  const auto router_id = params.router_info.identity.id();
  auto result = co_await Deadline(R::timer(params.limits.handshake_deadline), detail::outbound_steps<R>(params));
  // Stands if the deadline passes first: `result` is then empty and the error stays Timeout.
  // Otherwise it is replaced by the error of the step that failed.
  Error error = Error(Error::Timeout{});
  if (result) {
    if (result->ok()) co_return HandshakeOutput<R>(std::move(*result).value());
    error = std::move(*result).error();
  }
  KLOG_DEBUG(kSessionTarget, "failed to handshake with remote router", KV("router_id", router_id),
             KV("error", error));
  // Awaited outside the Deadline, so an expired handshake limit does not cut the report short.
  co_await params.subsystems.report_connection_failure(router_id);
  co_return HandshakeOutput<R>(HandshakeFailure{router_id, std::move(error)});
}

}  // namespace korvalen_core::transport::ntcp2
