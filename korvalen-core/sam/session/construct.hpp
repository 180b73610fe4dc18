#pragma once
// SamSession::create: a finished pending session becomes an active one in one synchronous step.
// The first lease set (over the inbound tunnels collected so far) is signed by the session's
// lease-set signer and handed to the new local destination twice (to its sessions and for
// publication), the event manager hears of the destination, and the positive SESSION STATUS
// reply, carrying the private destination, is queued for the loop to write.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "korvalen-core/crypto/base32.hpp"
#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/crypto/secret.hpp"
#include "korvalen-core/sam/lease_set/lease_set_signer.hpp"
#include "korvalen-core/sam/protocol/datagram/datagram_manager.hpp"
#include "korvalen-core/sam/session/session.hpp"

namespace korvalen_core::sam::session {

template <class R, class Streams>
  requires SessionStreams<Streams>
SamSession<R, Streams> SamSession<R, Streams>::create(pending::session::SamSessionContext<R> context,
                                                      typename R::MetricsHandle metrics) {
  auto& keys = context.destination_context;
  const auto& own = keys.destination;
  const auto destination_id = own.id();

  // The private destination: destination, X25519 private key, Ed25519 seed, as DEST REPLY's PRIV.
  std::vector<std::uint8_t> private_bytes(own.serialized_bytes().begin(), own.serialized_bytes().end());
  const auto x25519 = keys.private_key->bytes();
  private_bytes.insert(private_bytes.end(), x25519.begin(), x25519.end());
  const auto seed = keys.signing_key->seed().span();
  private_bytes.insert(private_bytes.end(), seed.begin(), seed.end());
  std::string reply_line = "SESSION STATUS RESULT=OK DESTINATION=" + crypto::base64_encode(private_bytes) + "\n";
  crypto::wipe(private_bytes);

  const bool unpublished = dont_publish(context.options);
  std::vector<primitives::Lease> leases;
  leases.reserve(context.inbound_leases.size());
  for (auto& [id, lease] : context.inbound_leases) leases.push_back(lease);
  // One signer for every lease set of the session, this first one included, so that each is
  // published later than the one before.
  Traffic traffic(context.session_id.to_string(), context.session_kind, own,
                  protocol::datagram::DatagramManager(own, std::move(context.datagram_tx), context.options,
                                                      *keys.signing_key, context.session_kind, metrics),
                  lease_set::LeaseSetSigner(own, *keys.signing_key, keys.private_key->public_key(), unpublished));
  auto lease_set = traffic.lease_set_signer().sign(
      leases, static_cast<std::uint32_t>(
                  std::chrono::duration_cast<std::chrono::seconds>(R::time_since_epoch()).count()));

  const auto name = context.session_id.to_string();
  if (unpublished) {
    context.event_handle.client_destination_started(name);
  } else {
    const auto hash = destination_id.to_bytes();
    context.event_handle.server_destination_started(name, crypto::base32_encode(hash));
  }

  std::vector<primitives::TunnelId> outbound(context.outbound_tunnels.begin(), context.outbound_tunnels.end());
  auto local = std::make_unique<Destination>(Destination::create(
      destination_id, *keys.private_key, lease_set, std::move(context.netdb_handle),
      std::move(context.tunnel_pool_handle), std::move(outbound), std::move(leases), unpublished,
      std::move(context.profile_storage)));
  local->publish_lease_set(std::move(lease_set));

  KLOG_INFO(kTarget, "start active session", KV("session_id", context.session_id),
            KV("destination_id", destination_id));
  context.socket.send_message(reply_line);
  crypto::wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(reply_line.data()), reply_line.size()));

  Streams streams(own, *keys.signing_key);
  return SamSession(std::move(local), std::move(context.socket), std::move(streams), own, std::move(context.options),
                    std::move(context.commands), std::move(context.session_id), std::move(context.address_book),
                    *keys.private_key, *keys.signing_key, context.session_kind, std::move(traffic));
}

}  // namespace korvalen_core::sam::session
