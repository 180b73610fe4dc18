#pragma once
// The NAT-PMP mapper task: maps the NTCP2 port (TCP) and the SSU2 port (UDP) at the gateway,
// reports the external address, checks it every 300 s and renews the mappings before they run
// out. When the gateway does not take part at start-up it hands over to UPnP (or, with UPnP
// off, stops). Mappings are left to expire at shutdown.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/async.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-cli/port_mapper/handover.hpp"
#include "korvalen-cli/port_mapper/nat_pmp/client.hpp"
#include "korvalen-cli/port_mapper/with_timeout.hpp"

namespace korvalen_cli::port_mapper::nat_pmp {

inline constexpr std::string_view kTarget = "korvalen::port-mapper::nat-pmp";
inline constexpr std::uint32_t kRequestedLifetime = 3600;
inline constexpr std::chrono::seconds kAddressCheckInterval{300};
// Ten seconds before the requested lifetime ends.
inline constexpr std::chrono::seconds kRemapInterval{3590};
inline constexpr std::chrono::seconds kShortestRemapInterval{60};

// When to renew after the gateway granted `lifetime` seconds: 3,590 s for the full hour, half a
// shorter grant (at least a minute) so that the mapping never lapses.
inline std::chrono::seconds renewal_after(std::uint32_t lifetime) {
  if (lifetime >= kRequestedLifetime) return kRemapInterval;
  return std::max(kShortestRemapInterval, std::chrono::seconds(lifetime / 2));
}

namespace detail {
struct NatPmpLog {
  static constexpr std::string_view kLogTarget = kTarget;
};
}  // namespace detail

template <class R>
class NatPmpMapper {
 public:
  // Takes the hand-over when NAT-PMP gives up and UPnP is on; starts the UPnP mapper with it.
  using StartUpnp = std::function<void(MapperHandover)>;

  NatPmpMapper(MapperHandover handover, StartUpnp start_upnp)
      : h_(std::move(handover)), start_upnp_(std::move(start_upnp)) {}

  // The task body; the frame owns the mapper.
  static korvalen_base::task::Async<void> run(NatPmpMapper self) { co_await self.body(); }

 private:
  enum class MapKind { Skipped, NoResponse, Mapped, Other };
  struct MapOutcome {
    MapKind kind = MapKind::Skipped;
    std::optional<MappingResponse> mapping;
    std::optional<Response> other;
  };
  enum class AddressKind { Address, Unusable, Failed };
  struct AddressOutcome {
    AddressKind kind = AddressKind::Failed;
    korvalen_base::net::IpAddr address;
  };
  using Client = NatPmpClient<R>;

  korvalen_base::task::Async<void> body() {
    using korvalen_base::net::IpAddr;
    std::optional<config::NatPmpGateway> configured;
    if (h_.config.nat_pmp_gateway) configured = config::NatPmpGateway::parse(*h_.config.nat_pmp_gateway);
    // Awaited futures are named locals: g++ 12 may destroy a temporary of a co_await expression twice.
    auto opening = with_timeout<R, detail::NatPmpLog>([configured] { return Client::open(configured); });
    auto opened = co_await opening;
    if (!opened) {
      fall_back();
      co_return;
    }
    client_.emplace(std::move(*opened));

    std::chrono::seconds remap_after = kRemapInterval;
    for (const auto protocol : {Protocol::Tcp, Protocol::Udp}) {
      auto mapping = map(protocol);
      auto outcome = co_await mapping;
      if (outcome.kind == MapKind::NoResponse) {
        fall_back();
        co_return;
      }
      if (outcome.kind == MapKind::Mapped) {
        remap_after = std::min(remap_after, granted(protocol, *outcome.mapping, false));
      } else if (outcome.kind == MapKind::Other) {
        KLOG_WARN(kTarget, "ignoring unexpected response", KV("response", describe(*outcome.other)));
      }
    }

    auto first = co_await external_address();
    if (first.kind != AddressKind::Address) {
      fall_back();
      co_return;
    }
    IpAddr current = first.address;
    co_await h_.address_tx.send(current);

    auto address_timer = R::timer(kAddressCheckInterval);
    auto remap_timer = R::timer(remap_after);
    enum class Event { Shutdown, Dropped, AddressCheck, Remap };
    while (true) {
      const unsigned start = static_cast<unsigned>(R::random_u64() % 3);
      std::optional<Completion> completion;
      const auto event = co_await korvalen_base::task::poll_fn([&](korvalen_base::task::Context& cx)
                                                                   -> korvalen_base::task::Poll<Event> {
        for (unsigned i = 0; i < 3; ++i) {
          switch ((start + i) % 3) {
            case 0:
              if (auto request = h_.shutdown_rx.poll(cx); request.is_ready()) {
                auto sender = request.take();
                if (!sender) return Event::Dropped;
                completion.emplace(std::move(*sender));
                return Event::Shutdown;
              }
              break;
            case 1:
              if (address_timer.poll(cx).is_ready()) return Event::AddressCheck;
              break;
            default:
              if (remap_timer.poll(cx).is_ready()) return Event::Remap;
              break;
          }
        }
        return korvalen_base::task::Pending;
      });

      switch (event) {
        case Event::Shutdown:
          KLOG_INFO(kTarget, "shutting down nat-pmp port manager");
          (void)completion->send(korvalen_base::task::Unit{});
          co_return;
        case Event::Dropped:
          co_return;
        case Event::AddressCheck: {
          auto checked = co_await external_address();
          if (checked.kind == AddressKind::Address && checked.address != current) {
            KLOG_INFO(kTarget, "new external address discovered", KV("new_address", checked.address),
                      KV("previous_address", current));
            current = checked.address;
            co_await h_.address_tx.send(current);
          }
          // From the end of this check, so that a slow gateway is not asked back to back.
          address_timer = R::timer(kAddressCheckInterval);
          break;
        }
        case Event::Remap: {
          std::chrono::seconds next = kRemapInterval;
          for (const auto protocol : {Protocol::Tcp, Protocol::Udp}) {
            auto mapping = map(protocol);
            auto outcome = co_await mapping;
            if (outcome.kind == MapKind::Mapped) {
              next = std::min(next, granted(protocol, *outcome.mapping, true));
            } else if (outcome.kind == MapKind::Other) {
              KLOG_WARN(kTarget, "ignoring unexpected response", KV("response", describe(*outcome.other)));
            }
          }
          remap_timer = R::timer(next);
          break;
        }
      }
    }
  }

  // Logs a granted mapping and says when it must be renewed.
  std::chrono::seconds granted(Protocol protocol, const MappingResponse& mapping, bool renewal) {
    const std::uint16_t requested = protocol == Protocol::Tcp ? *h_.ntcp2_port : *h_.ssu2_port;
    if (mapping.external_port != requested) {
      KLOG_WARN(kTarget, "gateway mapped another external port", KV("requested", requested),
                KV("granted", mapping.external_port));
    } else if (protocol == Protocol::Tcp) {
      if (renewal) {
        KLOG_DEBUG(kTarget, "ntcp2 port remapped");
      } else {
        KLOG_DEBUG(kTarget, "ntcp2 port mapped");
      }
    } else if (renewal) {
      KLOG_DEBUG(kTarget, "ssu2 port remapped");
    } else {
      KLOG_DEBUG(kTarget, "ssu2 port mapped");
    }
    return renewal_after(mapping.lifetime);
  }

  korvalen_base::task::Async<MapOutcome> map(Protocol protocol) {
    const auto& port = protocol == Protocol::Tcp ? h_.ntcp2_port : h_.ssu2_port;
    if (!port) co_return MapOutcome{};
    if (protocol == Protocol::Tcp) {
      KLOG_TRACE(kTarget, "map ntcp2 port", KV("ntcp2_port", *port));
    } else {
      KLOG_TRACE(kTarget, "map ssu2 port", KV("ssu2_port", *port));
    }
    const auto request = mapping_request(protocol, *port, *port, kRequestedLifetime);
    auto exchange = with_timeout<R, detail::NatPmpLog>(
        [this, request] { return client_->exchange(std::vector<std::uint8_t>(request.begin(), request.end())); });
    auto answer = co_await exchange;
    if (!answer) co_return MapOutcome{MapKind::NoResponse, std::nullopt, std::nullopt};
    if (const auto* mapping = std::get_if<MappingResponse>(&*answer); mapping && mapping->protocol == protocol) {
      co_return MapOutcome{MapKind::Mapped, *mapping, std::nullopt};
    }
    co_return MapOutcome{MapKind::Other, std::nullopt, *answer};
  }

  korvalen_base::task::Async<AddressOutcome> external_address() {
    const auto request = external_address_request();
    auto exchange = with_timeout<R, detail::NatPmpLog>(
        [this, request] { return client_->exchange(std::vector<std::uint8_t>(request.begin(), request.end())); });
    auto answer = co_await exchange;
    if (!answer) co_return AddressOutcome{};
    const auto* address = std::get_if<ExternalAddressResponse>(&*answer);
    if (address == nullptr) {
      KLOG_WARN(kTarget, "ignoring unexpected response", KV("response", describe(*answer)));
      co_return AddressOutcome{AddressKind::Unusable, {}};
    }
    // 0.0.0.0: the gateway does not know its own address yet (RFC 6886, 3.2); never published.
    if (address->address == std::array<std::uint8_t, 4>{}) co_return AddressOutcome{AddressKind::Unusable, {}};
    co_return AddressOutcome{AddressKind::Address, korvalen_base::net::IpAddr::v4(address->address)};
  }

  void fall_back() {
    client_.reset();
    if (h_.config.upnp && start_upnp_) {
      KLOG_WARN(kTarget, "nat-pmp failed, switching to upnp");
      start_upnp_(std::move(h_));
      return;
    }
    KLOG_WARN(kTarget, "nat-pmp failed and upnp not enabled, shutting down port mapper");
    MapperHandover dropped = std::move(h_);
  }

  MapperHandover h_;
  StartUpnp start_upnp_;
  std::optional<Client> client_;
};

}  // namespace korvalen_cli::port_mapper::nat_pmp
