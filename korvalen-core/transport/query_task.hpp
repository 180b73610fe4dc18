#pragma once
// One router-info query the transport manager asked of the network database: it waits for the
// database's reply, and gives Timeout when the reply channel closes empty or when no reply
// comes within the dial deadline (so a lost lookup never leaves its dial pending).

#include <chrono>
#include <utility>

#include "korvalen-core/netdb/handle/handle.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_core::transport {

inline constexpr korvalen_base::task::Duration kDialDeadline = std::chrono::seconds(60);

struct QueryOutcome {
  primitives::RouterId router_id;
  netdb::RouterInfoResult result;
};

template <class R>
class QueryTask {
 public:
  using Output = QueryOutcome;

  QueryTask(primitives::RouterId router_id, netdb::Reply<netdb::RouterInfoResult> reply)
      : router_id_(std::move(router_id)), reply_(std::move(reply)), deadline_(R::timer(kDialDeadline)) {}

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    auto reply = reply_.poll(cx);
    if (reply.is_ready()) {
      if (auto result = reply.take()) return QueryOutcome{std::move(router_id_), std::move(*result)};
      KLOG_DEBUG("korvalen::transport-manager", "netdb didn't properly finish the router info lookup",
                 KV("router_id", router_id_), KV("error", "Canceled"));
      return timed_out();
    }
    if (deadline_.poll(cx).is_ready()) {
      KLOG_DEBUG("korvalen::transport-manager", "router info query timed out", KV("router_id", router_id_));
      return timed_out();
    }
    return korvalen_base::task::Pending;
  }

 private:
  QueryOutcome timed_out() { return QueryOutcome{std::move(router_id_), err(error::QueryError::Timeout)}; }

  primitives::RouterId router_id_;
  netdb::Reply<netdb::RouterInfoResult> reply_;
  typename R::Timer deadline_;
};

}  // namespace korvalen_core::transport
