#pragma once
// Stand-in support: the subsystems that are not built yet run as tasks that end when the router
// that started them is dropped. The real subsystems replace this with their own life cycles.

#include <mutex>
#include <vector>

#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/oneshot.hpp"

namespace korvalen_core::router::stand_in {

using LifetimeSignal = korvalen_base::task::OneshotReceiver<korvalen_base::task::Unit>;

// Held by the router; each signal it hands out becomes ready when the router is gone.
class Lifetime {
 public:
  LifetimeSignal signal() {
    auto [tx, rx] = korvalen_base::task::oneshot<korvalen_base::task::Unit>();
    senders_.push_back(std::move(tx));
    return std::move(rx);
  }

 private:
  std::vector<korvalen_base::task::OneshotSender<korvalen_base::task::Unit>> senders_;
};

}  // namespace korvalen_core::router::stand_in
