#pragma once
// `RouterInfoBuilder`: makes the local router info at start-up. The identity is the stored one
// when a stored router info is given (so the router keeps its id across restarts), else a new
// one from the keys. The publication time comes from the runtime's wall clock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/primitives/router_info.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_core::primitives {

inline constexpr std::string_view kRouterVersion = "0.9.62";
inline constexpr std::uint8_t kDefaultNetId = 2;

class RouterInfoBuilder {
 public:
  RouterInfoBuilder& with_stored_router_info(std::span<const std::uint8_t> bytes) {
    stored_.assign(bytes.begin(), bytes.end());
    return *this;
  }
  RouterInfoBuilder& with_caps(std::string caps) {
    caps_ = std::move(caps);
    return *this;
  }
  RouterInfoBuilder& with_floodfill(bool floodfill) {
    floodfill_ = floodfill;
    return *this;
  }
  RouterInfoBuilder& with_net_id(std::uint8_t net_id) {
    net_id_ = net_id;
    return *this;
  }
  RouterInfoBuilder& with_ntcp2(RouterAddress address) {
    ntcp2_ = std::move(address);
    return *this;
  }
  RouterInfoBuilder& with_ssu2(RouterAddress address) {
    ssu2_ = std::move(address);
    return *this;
  }
  RouterInfoBuilder& with_transit_tunnels_disabled(bool disabled) {
    transit_disabled_ = disabled;
    return *this;
  }

  // The "caps" value: the configured text, else "Xf" for a floodfill and "L" otherwise; with
  // transit tunnels disabled "G" is added to it (it marks the router as not accepting tunnels
  // and does not take the place of the bandwidth class).
  std::string caps_text() const {
    std::string caps = caps_ ? *caps_ : (floodfill_ ? "Xf" : "L");
    if (transit_disabled_ && caps.find('G') == std::string::npos) caps += 'G';
    return caps;
  }

  template <class R>
  RouterInfo build(const crypto::StaticPrivateKey& static_key, const crypto::SigningPrivateKey& signing_key) const {
    RouterInfo info{identity<R>(static_key, signing_key), published_now<R>(), {}, {}, {}, net_id_.value_or(kDefaultNetId)};
    info.options.insert(Str::from_static("netId"), Str::from(std::to_string(info.net_id)));
    const auto caps = Str::from(caps_text());
    info.options.insert(Str::from_static("caps"), caps);
    info.options.insert(Str::from_static("router.version"), Str::from_static(kRouterVersion));
    info.capabilities = Capabilities::parse(caps);
    if (ntcp2_) info.addresses.emplace(TransportKind::Ntcp2, *ntcp2_);
    if (ssu2_) info.addresses.emplace(TransportKind::Ssu2, *ssu2_);
    return info;
  }

 private:
  template <class R>
  static std::uint64_t published_now() {
    const auto now = R::time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  }

  template <class R>
  RouterIdentity identity(const crypto::StaticPrivateKey& static_key,
                          const crypto::SigningPrivateKey& signing_key) const {
    if (!stored_.empty()) {
      if (auto stored = RouterIdentity::parse(stored_)) return std::move(stored->value);
      KLOG_WARN("korvalen::primitives", "stored router identity unreadable, generating new router identity");
    } else {
      KLOG_DEBUG("korvalen::primitives", "generating new router identity");
    }
    return RouterIdentity::from_keys(static_key, signing_key, &R::fill_random);
  }

  std::vector<std::uint8_t> stored_;
  std::optional<std::string> caps_;
  bool floodfill_ = false;
  std::optional<std::uint8_t> net_id_;
  std::optional<RouterAddress> ntcp2_;
  std::optional<RouterAddress> ssu2_;
  bool transit_disabled_ = false;
};

}  // namespace korvalen_core::primitives
