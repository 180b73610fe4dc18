#pragma once
// Router: the router library seen from outside. Router::create binds the transports, builds the
// identity and signed router info, the shared state and every core subsystem (each a task of
// its own), and returns the router future, which drives the shutdown context, the event manager
// and the transport manager until a graceful shutdown completes or a second request ends it.
//
// The SAM bridge and the I2CP server end when the
// router that started them is dropped. The network database ends with
// the tunnel manager, whose channel of database messages it reads.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "korvalen-core/config/router_config.hpp"
#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/error/error.hpp"
#include "korvalen-core/events/event_manager.hpp"
#include "korvalen-core/i2cp/i2cp_server.hpp"
#include "korvalen-core/netdb/handle/handle.hpp"
#include "korvalen-core/netdb/metrics.hpp"
#include "korvalen-core/netdb/netdb.hpp"
#include "korvalen-core/primitives/router_info_builder.hpp"
#include "korvalen-core/profile/profile_storage.hpp"
#include "korvalen-core/router/address_book.hpp"
#include "korvalen-core/router/bound_by.hpp"
#include "korvalen-core/router/local_identity.hpp"
#include "korvalen-core/router/profile_backup.hpp"
#include "korvalen-core/router/stand_in/lifetime.hpp"
#include "korvalen-core/router_context/router_context.hpp"
#include "korvalen-core/sam/protocol/datagram/metrics.hpp"
#include "korvalen-core/sam/sam_server.hpp"
#include "korvalen-core/shutdown/shutdown_context.hpp"
#include "korvalen-core/transport/metrics.hpp"
#include "korvalen-core/transport/ntcp2/bindings.hpp"
#include "korvalen-core/transport/ntcp2/transport.hpp"
#include "korvalen-core/transport/ssu2/ssu2_transport.hpp"
#include "korvalen-core/transport/transport_manager_builder.hpp"
#include "korvalen-core/transport/transport_service.hpp"
#include "korvalen-core/tunnel/tunnel_manager.hpp"
#include "korvalen-core/tunnel/pool/task/tunnel_pools.hpp"
#include "korvalen-core/tunnel/pool/tunnel_pool_config.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/async.hpp"

namespace korvalen_core::router {

struct LocalAddresses {
  std::optional<std::uint16_t> ntcp2_port;
  std::optional<std::uint16_t> ssu2_port;
  std::optional<korvalen_base::net::SocketAddr> sam_tcp;
  std::optional<korvalen_base::net::SocketAddr> sam_udp;
};

inline constexpr std::string_view kRouterTarget = "korvalen::router";

template <class R>
class Router {
 public:
  using Output = korvalen_base::task::Unit;
  using ExploratorySelector = typename tunnel::pool::task::TunnelPools<R>::Exploratory;

  struct Started;

  // When a bind fails and `unbound` is given, it names the part whose socket it was.
  static korvalen_base::task::Async<ErrorOr<Started>> create(config::RouterConfig config,
                                                             std::shared_ptr<AddressBook> address_book,
                                                             std::shared_ptr<profile::Storage> storage,
                                                             std::optional<BoundBy>* unbound = nullptr);

  // The moves, the destructor, poll() and shutdown() are defined outside the class, so that a
  // source that sees an explicit instantiation declaration of the router (the program's, the
  // tests' simulated one) instantiates none of the subsystems again.
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  ~Router();

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx);
  void shutdown();

  void add_external_address(korvalen_base::net::IpAddr address) { transport_manager_.add_external_address(address); }
  const LocalAddresses& local_addresses() const noexcept { return local_addresses_; }
  const tunnel::TunnelManagerHandle& tunnel_manager() const noexcept { return tunnel_manager_handle_; }
  // Read-only views for tests and diagnostics: the router's peer profiles, and the exploratory
  // pool's live tunnels with the router-wide hop statistics.
  const profile::ProfileStorage<R>& profile_storage() const noexcept { return profile_storage_; }
  const ExploratorySelector& exploratory_selector() const noexcept { return exploratory_selector_; }
  // What a client session's destination is built with besides its pool and the profiles.
  const netdb::NetDbHandle& netdb_handle() const noexcept { return netdb_handle_; }

 private:
  Router(transport::TransportManager<R> transport_manager, events::EventManager<R> event_manager,
         shutdown::ShutdownContext<R> shutdown_context, LocalAddresses local_addresses,
         tunnel::TunnelManagerHandle tunnel_manager_handle, std::unique_ptr<stand_in::Lifetime> lifetime,
         std::optional<ShutdownBackup<R>> shutdown_backup, profile::ProfileStorage<R> profile_storage,
         ExploratorySelector exploratory_selector, netdb::NetDbHandle netdb_handle)
      : transport_manager_(std::move(transport_manager)),
        event_manager_(std::move(event_manager)),
        shutdown_context_(std::move(shutdown_context)),
        local_addresses_(local_addresses),
        tunnel_manager_handle_(tunnel_manager_handle),
        lifetime_(std::move(lifetime)),
        shutdown_backup_(std::move(shutdown_backup)),
        profile_storage_(std::move(profile_storage)),
        exploratory_selector_(std::move(exploratory_selector)),
        netdb_handle_(std::move(netdb_handle)) {}

  transport::TransportManager<R> transport_manager_;
  events::EventManager<R> event_manager_;
  shutdown::ShutdownContext<R> shutdown_context_;
  LocalAddresses local_addresses_;
  tunnel::TunnelManagerHandle tunnel_manager_handle_;
  std::unique_ptr<stand_in::Lifetime> lifetime_;
  std::optional<ShutdownBackup<R>> shutdown_backup_;
  profile::ProfileStorage<R> profile_storage_;
  ExploratorySelector exploratory_selector_;
  netdb::NetDbHandle netdb_handle_;
  std::uint64_t shutdown_count_ = 0;
};

template <class R>
Router<R>::Router(Router&&) noexcept = default;

template <class R>
Router<R>& Router<R>::operator=(Router&&) noexcept = default;

template <class R>
Router<R>::~Router() = default;

template <class R>
korvalen_base::task::Poll<typename Router<R>::Output> Router<R>::poll(korvalen_base::task::Context& cx) {
  if (shutdown_count_ > 1) return Output{};
  if (shutdown_context_.poll(cx).is_ready()) return Output{};
  if (event_manager_.poll(cx).is_ready()) {
    KLOG_WARN(kRouterTarget, "event manager crashed");
    return Output{};
  }
  return transport_manager_.poll(cx);
}

template <class R>
void Router<R>::shutdown() {
  const auto previous = shutdown_count_++;
  if (previous == 0) {
    KLOG_INFO(kRouterTarget, "starting graceful shutdown");
    if (shutdown_backup_) shutdown_backup_->take();
    shutdown_context_.shutdown();
    transport_manager_.shutdown();
    event_manager_.shutdown();
  } else {
    KLOG_INFO(kRouterTarget, "shutting down router");
    if (shutdown_backup_) shutdown_backup_->abandon();
  }
}

template <class R>
struct Router<R>::Started {
  Router<R> router;
  events::EventSubscriber subscriber;
  std::vector<std::uint8_t> router_info;
};

namespace detail {

template <class R>
crypto::StaticPrivateKey static_key_from(const std::optional<crypto::SecretBytes<32>>& configured) {
  if (configured) return crypto::StaticPrivateKey(configured->span());
  crypto::SecretBytes<32> fresh;
  R::fill_random(fresh.span());
  return crypto::StaticPrivateKey(fresh.span());
}

template <class R>
crypto::SigningPrivateKey signing_key_from(const std::optional<crypto::SecretBytes<32>>& configured) {
  crypto::SecretBytes<32> seed;
  if (configured) {
    seed = *configured;
  } else {
    R::fill_random(seed.span());
  }
  auto key = crypto::SigningPrivateKey::from_bytes(seed.span());
  if (!key) error::invariant_failed("signing key to succeed");
  return std::move(*key);
}

}  // namespace detail

template <class R>
korvalen_base::task::Async<ErrorOr<typename Router<R>::Started>> Router<R>::create(
    config::RouterConfig config, std::shared_ptr<AddressBook> address_book, std::shared_ptr<profile::Storage> storage,
    std::optional<BoundBy>* unbound) {
  using Service = transport::TransportService;
  // Each step that binds ends creation through this when it fails.
  auto failed = [unbound](BoundBy part, Error cause) {
    if (unbound != nullptr && cause == Error(error::ConnectionError::BindFailure)) *unbound = part;
    return err(std::move(cause));
  };

  // 1-3. Transports; at least one must be enabled.
  std::optional<transport::ntcp2::Ntcp2Context<R>> ntcp2;
  if (config.ntcp2) {
    auto context = co_await transport::ntcp2::Ntcp2Transport<R>::initialize(*config.ntcp2);
    if (!context.ok()) co_return failed(BoundBy::Ntcp2, std::move(context).error());
    ntcp2.emplace(std::move(context).value());
  }
  std::optional<transport::ssu2::Ssu2Context<R>> ssu2;
  if (config.ssu2) {
    auto context = co_await transport::ssu2::Ssu2Transport<R>::initialize(*config.ssu2);
    if (!context.ok()) co_return failed(BoundBy::Ssu2, std::move(context).error());
    ssu2.emplace(std::move(context).value());
  }
  if (!ntcp2 && !ssu2) {
    KLOG_WARN(kRouterTarget, "cannot start router, no active transport protocol");
    co_return err(error::Error::custom("no transport"));
  }

  // 4. Keys.
  const auto static_key = detail::static_key_from<R>(config.static_key);
  auto signing_key = detail::signing_key_from<R>(config.signing_key);

  // 5. Local router info; a stored identity is reused only when it carries our keys.
  primitives::RouterInfoBuilder builder;
  if (config.router_info && stored_identity_matches(*config.router_info, static_key, signing_key)) {
    builder.with_stored_router_info(*config.router_info);
  }
  if (config.caps) builder.with_caps(*config.caps);
  builder.with_floodfill(config.floodfill).with_transit_tunnels_disabled(!config.transit.has_value());
  if (config.net_id) builder.with_net_id(*config.net_id);
  if (ntcp2) builder.with_ntcp2(ntcp2->address);
  if (ssu2) builder.with_ssu2(ssu2->address);
  auto local_router_info = builder.template build<R>(static_key, signing_key);

  // 6. Profile storage (starts its maintenance task).
  std::vector<profile::StoredProfile> stored_profiles;
  stored_profiles.reserve(config.profiles.size());
  for (auto& [id, stored] : config.profiles) stored_profiles.push_back({std::move(id), stored});
  auto profile_storage = profile::ProfileStorage<R>::create(config.routers, stored_profiles);
  config.routers.clear();

  // 7. Signed router info bytes and the local id.
  auto router_info_bytes = local_router_info.serialize(signing_key);
  const auto router_id = local_router_info.identity.id();

  // 8. Event manager.
  std::optional<korvalen_base::task::Duration> refresh_interval;
  if (config.refresh_interval) {
    if (*config.refresh_interval == 0) {
      KLOG_WARN(kRouterTarget, "invalid refresh interval, using default value");
    } else {
      refresh_interval = std::chrono::seconds(*config.refresh_interval);
    }
  }
  auto events = events::EventManager<R>::create(refresh_interval);

  // 9. Shutdown context and its only handle (for the transit manager).
  shutdown::ShutdownContext<R> shutdown_context;
  auto shutdown_handle = shutdown_context.handle();

  // 10.
  const std::uint8_t net_id = config.net_id.value_or(primitives::kDefaultNetId);
  KLOG_INFO(kRouterTarget, "starting korvalen", KV("local_router_id", router_id), KV("net_id", net_id));

  // 11. Metrics.
  std::vector<korvalen_base::metrics::MetricType> metrics;
  std::optional<std::uint16_t> metrics_port;
  if (config.metrics) {
    metrics = transport::metrics::register_metrics(std::move(metrics));
    tunnel::register_tunnel_metrics(metrics);
    metrics = netdb::metrics::register_metrics(std::move(metrics));
    sam::metrics::register_metrics(metrics);
    sam::protocol::datagram::metrics::register_metrics(metrics);
    if (config.i2cp) metrics = i2cp::metrics::register_metrics(std::move(metrics));
    metrics_port = config.metrics->port;
  }
  auto metrics_handle = R::register_metrics(std::move(metrics), metrics_port);

  // 12. Router context.
  auto context = router_context::RouterContext<R>::create(profile_storage, router_id, router_info_bytes, static_key,
                                                          signing_key, net_id, events.handle, metrics_handle);

  // 13-14. Transport manager builder; the tunnel manager registers first.
  transport::TransportManagerBuilder<R> transports(context, local_router_info, config.allow_local);
  transports.set_transit_tunnels_disabled(!config.transit.has_value());
  auto tunnel_service = transports.register_subsystem(subsystem::SubsystemKind::Tunnel);

  auto lifetime = std::make_unique<stand_in::Lifetime>();

  // 15-16. Tunnel manager, with the transit manager and the exploratory pool.
  auto tunnels = tunnel::TunnelManager<R, Service, tunnel::pool::task::TunnelPools<R>>::create(
      std::move(tunnel_service), context, tunnel::pool::TunnelPoolConfig::exploratory(config.exploratory),
      config.insecure_tunnels, config.transit, std::move(shutdown_handle));
  auto exploratory_selector = tunnels.manager.pools().exploratory_selector();
  R::spawn(std::move(tunnels.manager));

  // 17-18. Network database.
  auto netdb_service = transports.register_subsystem(subsystem::SubsystemKind::NetDb);
  auto [netdb, netdb_handle] = netdb::NetDb<R>::create(context, config.floodfill, std::move(netdb_service),
                                                       std::move(tunnels.exploratory), std::move(tunnels.netdb_msg_rx));
  R::spawn(std::move(netdb));
  transports.register_netdb_handle(netdb_handle);

  LocalAddresses local_addresses;

  // 19. I2CP.
  if (config.i2cp) {
    std::optional<i2cp::HostResolver> resolver;
    if (address_book) {
      resolver = [book = address_book](std::string_view host) { return book->resolve_base64(host); };
    }
    typename i2cp::I2cpServer<R>::Handles i2cp_handles{netdb_handle, tunnels.handle, std::move(resolver),
                                                       profile_storage, context.metrics_handle()};
    auto server = co_await i2cp::I2cpServer<R>::create(config.i2cp->host, config.i2cp->port, std::move(i2cp_handles),
                                                       lifetime->signal());
    if (!server.ok()) co_return failed(BoundBy::I2cp, std::move(server).error());
    R::spawn(std::move(server).value());
  }

  // 20. SAM.
  if (config.sam) {
    // Named, not temporaries in the awaited call: g++ 12 destroys such temporaries twice.
    sam::SamSettings sam_settings{config.sam->host, config.sam->tcp_port, config.sam->udp_port};
    sam::SamServerHandles<R> sam_handles{tunnels.handle, netdb_handle, events.handle, profile_storage, address_book,
                                         metrics_handle};
    auto server =
        co_await sam::SamServer<R>::create(std::move(sam_settings), std::move(sam_handles), lifetime->signal());
    if (!server.ok()) co_return failed(BoundBy::Sam, std::move(server).error());
    local_addresses.sam_tcp = server.value().tcp_address();
    local_addresses.sam_udp = server.value().udp_address();
    R::spawn(std::move(server).value());
  }

  // 21. Profile backup, every interval and once more when a graceful shutdown starts.
  std::optional<ShutdownBackup<R>> shutdown_backup;
  if (storage) {
    shutdown_backup.emplace(profile_storage, storage);
    R::spawn(ProfileBackup<R>(profile_storage, std::move(storage)));
  }

  // 22-23. Transports, NTCP2 first, and the transport manager itself.
  if (ntcp2) {
    local_addresses.ntcp2_port = ntcp2->local_address.port();
    transports.register_ntcp2(std::move(*ntcp2));
  }
  if (ssu2) {
    local_addresses.ssu2_port = ssu2->local_address.port();
    transports.register_ssu2(std::move(*ssu2));
  }
  auto transport_manager = std::move(transports).build();

  // 24.
  co_return Started{Router(std::move(transport_manager), std::move(events.manager), std::move(shutdown_context),
                           local_addresses, tunnels.handle, std::move(lifetime), std::move(shutdown_backup),
                           profile_storage, std::move(exploratory_selector), netdb_handle),
                    std::move(events.subscriber), std::move(router_info_bytes)};
}

}  // namespace korvalen_core::router
