#pragma once
// The inbound handshake task: run the responder's side of the handshake on an accepted TCP
// connection, bounded as a whole by the handshake deadline. SessionRequests whose timestamp is
// too far from our clock, or whose ephemeral key was seen recently (a replay), are refused.
// A connection that sends nothing is closed after the first-byte deadline; one that has not sent
// its whole first message may be evicted earlier for a newer one (handshake_slot.hpp). Nothing is ever
// written after a failure; a first message that cannot be opened is not answered at once but
// read on for a random number of bytes and a random while, so a scanner cannot tell us apart
// by the speed of the close.

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "korvalen-core/profile/profile_storage.hpp"
#include "korvalen-core/transport/ntcp2/deadline.hpp"
#include "korvalen-core/transport/ntcp2/handshake_common.hpp"
#include "korvalen-core/transport/ntcp2/handshake_slot.hpp"
#include "korvalen-core/transport/ntcp2/limits.hpp"
#include "korvalen-core/transport/ntcp2/log_limiter.hpp"
#include "korvalen-core/transport/ntcp2/replay_cache.hpp"
#include "korvalen-core/transport/ntcp2/responder.hpp"
#include "korvalen-core/transport/ntcp2/session/handshake_output.hpp"
#include "korvalen-core/transport/ntcp2/session/outbound.hpp"
#include "korvalen-core/transport/ntcp2/socket_io.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/async.hpp"

namespace korvalen_core::transport::ntcp2 {

template <class R>
struct InboundParams {
  typename R::TcpStream stream;
  korvalen_base::net::SocketAddr address;
  std::uint8_t net_id;
  std::array<std::uint8_t, 32> router_hash;
  std::array<std::uint8_t, 16> iv;
  crypto::StaticPrivateKey static_key;
  std::array<std::uint8_t, 32> ck0;
  std::array<std::uint8_t, 32> h_resp;
  subsystem::SubsystemHandle subsystems;
  profile::ProfileStorage<R> profile_storage;
  events::EventHandle<R> event_handle;
  std::shared_ptr<ReplayCache> replay_cache;
  std::shared_ptr<LogLimiter> log;
  Ntcp2Limits limits;
  // The transport's slot for this handshake; none outside a transport.
  std::shared_ptr<HandshakeSlot> slot = nullptr;
};

// After a refused first message: at most this many bytes more and this long.
inline constexpr std::size_t kMaxLingerBytes = 1024;
inline constexpr korvalen_base::task::Duration kMinLinger = std::chrono::milliseconds(500);
inline constexpr korvalen_base::task::Duration kMaxLinger = std::chrono::seconds(3);

namespace detail {

inline std::uint32_t seconds_now(korvalen_base::task::Duration since_epoch) {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

// Reads and drops what the peer sends until a random byte count or a random delay is reached
// (or the peer closes), within kMaxLingerBytes and kMaxLinger.
template <class R>
korvalen_base::task::Async<void> linger(typename R::TcpStream& stream) {
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(kMaxLinger - kMinLinger).count();
  const auto delay = kMinLinger + std::chrono::milliseconds(R::random_u64() % static_cast<std::uint64_t>(span));
  // At least one byte: a budget of none would end the wait at once, the delay unspent.
  std::size_t budget = 1 + R::random_u64() % kMaxLingerBytes;
  auto timer = R::timer(delay);
  std::array<std::uint8_t, 256> sink{};
  co_await korvalen_base::task::poll_fn([&](korvalen_base::task::Context& cx) -> korvalen_base::task::Poll<korvalen_base::task::Unit> {
    if (timer.poll(cx).is_ready()) return korvalen_base::task::Unit{};
    while (budget > 0) {
      auto read = stream.poll_read(cx, std::span(sink.data(), std::min(budget, sink.size())));
      if (read.is_pending()) return korvalen_base::task::Pending;
      if (!read->ok() || read->value() == 0) return korvalen_base::task::Unit{};
      budget -= read->value();
    }
    return korvalen_base::task::Unit{};
  });
}

template <class R>
korvalen_base::task::Async<ErrorOr<Ntcp2Session<R>>> inbound_steps(InboundParams<R>& p) {
  auto& stream = p.stream;
  KLOG_TRACE(kSessionTarget, "read `SessionRequest` from socket");
  std::array<std::uint8_t, kSessionRequestLen> request{};
  // A peer that sends nothing gets the short first-byte deadline; the rest the usual read timeout.
  if (auto r = co_await ReadExact<R>(stream, request, p.limits.first_byte_deadline, kHandshakeReadTimeout); !r) {
    co_return err(std::move(r).error());
  }

  auto created = Responder::create(crypto::NoiseState(p.ck0, p.h_resp), p.router_hash, p.static_key, p.iv, request,
                                   p.net_id, p.log.get());
  if (!created) {
    co_await linger<R>(stream);
    co_return err(std::move(created).error());
  }
  auto responder = std::move(created->first);
  const std::size_t padding_len = created->second;

  const auto now = R::time_since_epoch();
  if (!timestamp_within(seconds_now(now), responder.peer_timestamp(), p.limits.max_clock_skew_secs)) {
    if (auto suppressed = admit(p.log.get(), LogKind::ClockSkew)) {
      KLOG_WARN(kSessionTarget, "clock skew with remote router too large", KV("address", p.address),
                KV("local_time", seconds_now(now)), KV("remote_time", responder.peer_timestamp()),
                KV("suppressed", *suppressed));
    }
    co_return err(Error(Error::InvalidData{}));
  }
  if (!p.replay_cache->insert(responder.peer_ephemeral(), now)) {
    if (auto suppressed = admit(p.log.get(), LogKind::ReplayedRequest)) {
      KLOG_WARN(kSessionTarget, "replayed `SessionRequest` refused", KV("address", p.address),
                KV("suppressed", *suppressed));
    }
    co_return err(Error(Error::Duplicate{}));
  }

  std::vector<std::uint8_t> padding(padding_len);
  if (auto r = co_await ReadExact<R>(stream, padding, kHandshakeReadTimeout); !r) co_return err(std::move(r).error());
  // The first message is whole: from here on the handshake keeps its slot.
  if (p.slot && !p.slot->mark_complete()) co_return err(Error::custom("evicted for a newer connection"));
  auto reply = responder.create_session(padding, HandshakeEntropy::fresh(seconds_now(R::time_since_epoch()), &R::fill_random));
  if (!reply) co_return err(std::move(reply).error());
  if (auto w = co_await WriteAll<R>(stream, reply->message); !w) co_return err(std::move(w).error());

  std::vector<std::uint8_t> confirmed(reply->confirmed_len);
  if (auto r = co_await ReadExact<R>(stream, confirmed, kHandshakeReadTimeout).answer_to_own_write(); !r) {
    co_return err(std::move(r).error());
  }
  auto fin = responder.finalize_in_place(confirmed, p.log.get());
  if (!fin) {
    if (auto suppressed = admit(p.log.get(), LogKind::AcceptFailed)) {
      KLOG_WARN(kSessionTarget, "failed to accept session", KV("error", fin.error()), KV("suppressed", *suppressed));
    }
    co_await ShutdownWrite<R>(stream);
    co_return err(std::move(fin).error());
  }
  if (fin->router_info.net_id != p.net_id) {
    if (auto suppressed = admit(p.log.get(), LogKind::NetworkMismatch)) {
      KLOG_WARN(kSessionTarget, "remote router is part of a different network", KV("local_net_id", p.net_id),
                KV("remote_net_id", fin->router_info.net_id), KV("suppressed", *suppressed));
    }
    co_await ShutdownWrite<R>(stream);
    co_return err(Error(Error::NetworkMismatch{}));
  }
  (void)p.profile_storage.add_router(fin->router_info);
  Ntcp2Session<R> session(Role::Responder, std::move(fin->router_info), std::move(stream), std::move(fin->keys),
                          std::move(p.subsystems), Direction::Inbound, std::move(p.event_handle),
                          p.limits.idle_timeout, std::move(p.log));
  session.set_remote_ip(p.address.ip());
  co_return std::move(session);
}

}  // namespace detail

template <class R>
korvalen_base::task::Async<HandshakeOutput<R>> inbound_handshake(InboundParams<R> params) {
  auto result = co_await Deadline(R::timer(params.limits.handshake_deadline), detail::inbound_steps<R>(params));
  if (result && result->ok()) co_return HandshakeOutput<R>(std::move(*result).value());
  Error error = result ? std::move(*result).error() : Error(Error::Timeout{});
  co_return HandshakeOutput<R>(HandshakeFailure{std::nullopt, std::move(error)});
}

}  // namespace korvalen_core::transport::ntcp2
