#pragma once
// RouterContext: the shared, long-lived router state every core subsystem is built with: who the
// router is (id, keys, net id), its signed router info as last published, the Noise context for
// tunnel builds, the profile storage, an EventHandle and the metrics handle. Clones share
// everything except the EventHandle, which each clone gets its own copy (and timer) of.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/events/event_handle.hpp"
#include "korvalen-core/primitives/router_id.hpp"
#include "korvalen-core/profile/profile_storage.hpp"
#include "korvalen-core/tunnel/noise_context.hpp"

namespace korvalen_core::router_context {

// The serialized, signed local router info; shared, never modified once made.
using RouterInfoBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

template <class R>
class RouterContext {
 public:
  using MetricsHandle = typename R::MetricsHandle;

  static RouterContext create(profile::ProfileStorage<R> profile_storage, primitives::RouterId router_id,
                              std::vector<std::uint8_t> router_info, crypto::StaticPrivateKey static_key,
                              crypto::SigningPrivateKey signing_key, std::uint8_t net_id,
                              events::EventHandle<R> event_handle, MetricsHandle metrics_handle) {
    const auto hash = router_id.to_bytes();
    auto inner = std::make_shared<Inner>(tunnel::NoiseContext(static_key, std::span<const std::uint8_t, 32>(hash)),
                                         std::move(router_id), std::move(router_info), std::move(signing_key),
                                         static_key, net_id);
    return RouterContext(std::move(profile_storage), std::move(inner), std::move(event_handle),
                         std::move(metrics_handle));
  }

  const primitives::RouterId& router_id() const noexcept { return inner_->router_id; }
  std::uint8_t net_id() const noexcept { return inner_->net_id; }
  const tunnel::NoiseContext& noise() const noexcept { return inner_->noise; }
  const crypto::SigningPrivateKey& signing_key() const noexcept { return inner_->signing_key; }
  const crypto::StaticPrivateKey& static_key() const noexcept { return inner_->static_key; }
  const profile::ProfileStorage<R>& profile_storage() const noexcept { return profile_storage_; }
  profile::ProfileStorage<R>& profile_storage() noexcept { return profile_storage_; }
  const events::EventHandle<R>& event_handle() const noexcept { return event_handle_; }
  events::EventHandle<R>& event_handle() noexcept { return event_handle_; }
  const MetricsHandle& metrics_handle() const noexcept { return metrics_handle_; }

  // The router info as last published: one shared lock and one reference count, no copy.
  RouterInfoBytes router_info() const {
    std::shared_lock guard(inner_->router_info_lock);
    return inner_->router_info;
  }

  // Called by the transport manager each time it re-signs and publishes the router info.
  void set_router_info(std::vector<std::uint8_t> bytes) {
    auto next = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    {
      std::unique_lock guard(inner_->router_info_lock);
      inner_->router_info.swap(next);
    }
    // The previous bytes are released here, outside the lock.
  }

 private:
  struct Inner {
    Inner(tunnel::NoiseContext noise_context, primitives::RouterId id, std::vector<std::uint8_t> info,
          crypto::SigningPrivateKey signing, crypto::StaticPrivateKey static_secret, std::uint8_t network)
        : noise(std::move(noise_context)),
          router_id(std::move(id)),
          router_info(std::make_shared<const std::vector<std::uint8_t>>(std::move(info))),
          signing_key(std::move(signing)),
          static_key(static_secret),
          net_id(network) {}

    tunnel::NoiseContext noise;
    primitives::RouterId router_id;
    mutable std::shared_mutex router_info_lock;
    RouterInfoBytes router_info;
    crypto::SigningPrivateKey signing_key;
    crypto::StaticPrivateKey static_key;
    std::uint8_t net_id;
  };

  RouterContext(profile::ProfileStorage<R> profile_storage, std::shared_ptr<Inner> inner,
                events::EventHandle<R> event_handle, MetricsHandle metrics_handle)
      : profile_storage_(std::move(profile_storage)),
        inner_(std::move(inner)),
        event_handle_(std::move(event_handle)),
        metrics_handle_(std::move(metrics_handle)) {}

  profile::ProfileStorage<R> profile_storage_;
  std::shared_ptr<Inner> inner_;
  events::EventHandle<R> event_handle_;
  MetricsHandle metrics_handle_;
};

}  // namespace korvalen_core::router_context
