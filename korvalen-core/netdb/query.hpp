#pragma once
// The running queries of the network database: one per key in `active`, each stepped by a
// 1.6-second timer until its answer arrives, its floodfills run out or 20 seconds have passed.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "korvalen-core/netdb/handle/handle.hpp"
#include "korvalen-core/netdb/routing_key.hpp"
#include "korvalen-core/netdb/selection.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/oneshot.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_core::netdb {

inline constexpr korvalen_base::task::Duration kQueryStep =
    std::chrono::seconds(1) + std::chrono::nanoseconds(600'000'000);
inline constexpr korvalen_base::task::Duration kQueryTimeLimit = std::chrono::seconds(20);
// At most this many queries run at once.
inline constexpr std::size_t kMaxActiveQueries = 512;

template <class R, class T>
struct Query {
  std::vector<korvalen_base::task::OneshotSender<T>> subscribers;
  typename R::Instant started;
  KeyBytes key;
  RouterSet pending;
  RouterSet queried;
  RouterSet candidates;
  std::optional<primitives::RouterId> selected;
};

template <class R>
struct QueryKind {
  struct LeaseSet {
    Query<R, LeaseSetResult> query;
  };
  struct RouterInfo {
    Query<R, RouterInfoResult> query;
  };
  // The floodfill the lookup went to: the only router whose search reply it takes.
  struct Exploration {
    primitives::RouterId floodfill;
  };
  struct Router {
    primitives::RouterId floodfill;
  };

  std::variant<LeaseSet, RouterInfo, Exploration, Router> value;

  std::string debug() const {
    switch (value.index()) {
      case 0:
        return "QueryKind::LeaseSet { .. }";
      case 1:
        return "QueryKind::RouterInfo { .. }";
      case 2:
        return "QueryKind::Exploration";
      default:
        return "QueryKind::Router";
    }
  }
};

// Completes after one step time with its key.
template <class R>
class QueryTimer {
 public:
  using Output = KeyBytes;
  explicit QueryTimer(const KeyBytes& key) : key_(key), timer_(R::timer(kQueryStep)) {}
  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    if (timer_.poll(cx).is_pending()) return korvalen_base::task::Pending;
    return key_;
  }

 private:
  KeyBytes key_;
  typename R::Timer timer_;
};

template <class R>
QueryTimer<R> query_timer(const KeyBytes& key) {
  return QueryTimer<R>(key);
}

// Hands every subscriber its own copy of the result; gone receivers are skipped.
template <class R, class T>
void notify_subscribers(Query<R, T> query, const T& result) {
  for (auto& subscriber : query.subscribers) (void)subscriber.send(T(result));
}

template <class R>
void notify_lease_set_subscribers(Query<R, LeaseSetResult> query, const LeaseSetResult& result) {
  notify_subscribers(std::move(query), result);
}

template <class R>
void notify_router_info_subscribers(Query<R, RouterInfoResult> query, const RouterInfoResult& result) {
  notify_subscribers(std::move(query), result);
}

}  // namespace korvalen_core::netdb
