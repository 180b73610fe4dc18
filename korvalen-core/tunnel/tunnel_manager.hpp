#pragma once
// The tunnel manager's start-up interface.
//
// Stand-in: the tunnel machinery replaces this. The stand-in drains its transport events, and
// its transit manager, having no transit tunnels, completes a graceful shutdown as soon as it
// is told of it. It ends when its transport service closes or `lifetime` fires.

#include <optional>
#include <utility>
#include <vector>

#include "korvalen-core/config/router_config.hpp"
#include "korvalen-core/shutdown/shutdown_handle.hpp"
#include "korvalen-core/tunnel/tunnel_pool_config.hpp"
#include "korvalen-util/log/log.hpp"
#include "korvalen-util/metrics/metric_type.hpp"
#include "korvalen-util/task/channel.hpp"
#include "korvalen-util/task/oneshot.hpp"

namespace korvalen_core::tunnel {

struct TunnelPoolHandle {
  TunnelPoolConfig config;
};
struct TunnelManagerHandle {};
// What the tunnel manager feeds the network database (32 slots).
struct NetDbFeed {};
inline constexpr std::size_t kNetDbFeedCapacity = 32;

using Lifetime = korvalen_util::task::OneshotReceiver<korvalen_util::task::Unit>;

template <class R>
class TransitManager {
 public:
  using Output = korvalen_util::task::Unit;
  TransitManager(shutdown::ShutdownHandle handle, Lifetime lifetime)
      : handle_(std::move(handle)), lifetime_(std::move(lifetime)) {}

  korvalen_util::task::Poll<Output> poll(korvalen_util::task::Context& cx) {
    if (lifetime_.poll(cx).is_ready()) return Output{};
    if (handle_.poll(cx).is_pending()) return korvalen_util::task::Pending;
    KLOG_INFO("korvalen::tunnel::transit", "graceful shutdown requested");
    handle_.shutdown();  // no transit tunnels to wait for
    return Output{};
  }

 private:
  shutdown::ShutdownHandle handle_;
  Lifetime lifetime_;
};

template <class R, class Service>
class TunnelManager {
 public:
  using Output = korvalen_util::task::Unit;

  struct Parts {
    TunnelManager manager;
    TunnelPoolHandle exploratory;
    TunnelManagerHandle handle;
    korvalen_util::task::Receiver<NetDbFeed> netdb_feed;
  };

  template <class Context>
  static Parts create(Service service, const Context&, TunnelPoolConfig exploratory, bool insecure_tunnels,
                      std::optional<config::TransitConfig>, shutdown::ShutdownHandle shutdown_handle,
                      Lifetime transit_lifetime, Lifetime lifetime) {
    KLOG_INFO("korvalen::tunnel", "starting tunnel manager", KV("insecure_tunnels", insecure_tunnels));
    R::spawn(TransitManager<R>(std::move(shutdown_handle), std::move(transit_lifetime)));
    auto [tx, rx] = korvalen_util::task::channel<NetDbFeed>(kNetDbFeedCapacity);
    return Parts{TunnelManager(std::move(service), std::move(tx), std::move(lifetime)),
                 TunnelPoolHandle{std::move(exploratory)}, TunnelManagerHandle{}, std::move(rx)};
  }

  korvalen_util::task::Poll<Output> poll(korvalen_util::task::Context& cx) {
    if (lifetime_.poll(cx).is_ready()) return Output{};
    for (;;) {
      auto event = service_.poll_next(cx);
      if (event.is_pending()) return korvalen_util::task::Pending;
      if (!event.take()) return Output{};
    }
  }

 private:
  TunnelManager(Service service, korvalen_util::task::Sender<NetDbFeed> feed, Lifetime lifetime)
      : service_(std::move(service)), feed_(std::move(feed)), lifetime_(std::move(lifetime)) {}

  Service service_;
  korvalen_util::task::Sender<NetDbFeed> feed_;
  Lifetime lifetime_;
};

inline void register_tunnel_metrics(std::vector<korvalen_util::metrics::MetricType>&) {}

}  // namespace korvalen_core::tunnel
