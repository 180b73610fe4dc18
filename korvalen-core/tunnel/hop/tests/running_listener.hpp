#pragma once
// Runs a build listener on a simulated host and keeps what it yields, for tests that build
// through real routers.

#include <memory>
#include <optional>
#include <utility>

#include "korvalen-runtime/sim/host.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/poll.hpp"

namespace korvalen_core::tunnel::hop::test_support {

template <class Listener>
struct Running {
  std::shared_ptr<std::optional<typename Listener::Output>> outcome =
      std::make_shared<std::optional<typename Listener::Output>>();
  void spawn(korvalen_runtime::sim::Host& host, Listener listener) {
    auto slot = outcome;
    auto running = std::make_shared<std::optional<Listener>>(std::move(listener));
    host.spawn(korvalen_base::task::poll_fn(
        [slot, running](korvalen_base::task::Context& cx) -> korvalen_base::task::Poll<korvalen_base::task::Unit> {
          auto done = (*running)->poll(cx);
          if (done.is_pending()) return korvalen_base::task::Pending;
          slot->emplace(done.take());
          running->reset();
          return korvalen_base::task::Unit{};
        }));
  }
};

}  // namespace korvalen_core::tunnel::hop::test_support
