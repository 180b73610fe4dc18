#pragma once
// Stand-in for the network-database task until the real one lands: it reads its transport
// service's events (so the sessions' reports never wait on a full channel) and answers every
// command of the handle at once, as a database that knows no floodfill and no tunnel would:
// lookups fail with NoFloodfills, the closest-floodfill list is empty, publications are
// dropped, and a readiness wait is answered at once (there are no tunnels to wait for).
// It ends when its command channel or its transport service ends.

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "korvalen-core/error/invariant.hpp"
#include "korvalen-core/netdb/handle.hpp"
#include "korvalen-util/log/log.hpp"
#include "korvalen-util/task/future.hpp"

namespace korvalen_core::netdb {

template <class Service>
class NetDbStandIn {
 public:
  using Output = korvalen_util::task::Unit;

  // The stand-in and the handle that feeds it.
  static std::pair<NetDbStandIn, NetDbHandle> create(Service service) {
    auto [handle, rx] = NetDbHandle::channel();
    KLOG_INFO("korvalen::netdb", "starting netdb", KV("num_floodfills", 0), KV("floodfill", false));
    return {NetDbStandIn(std::move(service), std::move(rx)), std::move(handle)};
  }

  korvalen_util::task::Poll<Output> poll(korvalen_util::task::Context& cx) {
    for (;;) {
      auto event = service_.poll_next(cx);
      if (event.is_pending()) break;
      if (!event->has_value()) return Output{};
    }
    for (;;) {
      auto command = commands_.poll_recv(cx);
      if (command.is_pending()) break;
      if (!command->has_value()) return Output{};
      answer(std::move(**command));
    }
    return korvalen_util::task::Pending;
  }

 private:
  NetDbStandIn(Service service, NetDbCommandReceiver commands)
      : service_(std::move(service)), commands_(std::move(commands)) {}

  static void answer(NetDbAction action) {
    std::visit(
        [](auto& command) {
          using T = std::decay_t<decltype(command)>;
          if constexpr (std::is_same_v<T, NetDbAction::QueryLeaseSet>) {
            (void)command.tx.send(err(error::QueryError::NoFloodfills));
          } else if constexpr (std::is_same_v<T, NetDbAction::QueryRouterInfo>) {
            (void)command.tx.send(err(error::QueryError::NoFloodfills));
          } else if constexpr (std::is_same_v<T, NetDbAction::GetClosestFloodfills>) {
            (void)command.tx.send(Floodfills{});
          } else if constexpr (std::is_same_v<T, NetDbAction::WaitUntilReady>) {
            (void)command.tx.send(korvalen_util::task::Unit{});
          } else if constexpr (std::is_same_v<T, NetDbAction::Dummy>) {
            error::invariant_failed("dummy netdb command never to be sent");
          }
        },
        action.value);
  }

  Service service_;
  NetDbCommandReceiver commands_;
};

}  // namespace korvalen_core::netdb
