/*
 * Coroutine behind a destination's lease-set query, run in its task set while further queries for
 * that remote answer Pending. Every outcome, failures too, comes back as one output carrying the
 * remote's id, which ties the result to its query.
 */
#pragma once
// One lookup of a remote's lease set: up to three attempts to hand the query to the network
// database, 5 s apart, then the wait for its answer.

#include <chrono>
#include <utility>

#include "korvalen-core/error/plain_errors.hpp"
#include "korvalen-core/error/result.hpp"
#include "korvalen-core/netdb/handle/handle.hpp"
#include "korvalen-core/primitives/destination_id.hpp"
#include "korvalen-core/primitives/lease_set.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/async.hpp"

namespace korvalen_core::destination {

inline constexpr int kLookupAttempts = 3;
inline constexpr auto kLookupRetryDelay = std::chrono::seconds(5);

struct LookupOutput {
  primitives::DestinationId destination_id;
  Result<primitives::LeaseSet2, error::QueryError> result;
};

// Both parameters are taken by value: the coroutine outlives the call that starts it, so
// references could dangle across a suspension.
template <class R>
korvalen_base::task::Async<LookupOutput> lease_set_lookup(netdb::NetDbHandle netdb, primitives::DestinationId remote) {
  for (int attempt = 0; attempt < kLookupAttempts; ++attempt) {
    auto reply = netdb.query_lease_set(remote.to_vec());
    if (reply.ok()) {
      KLOG_TRACE("korvalen::destination", "lease set query started", KV("destination_id", remote));
      auto answer = co_await std::move(reply).value();
      // Only the hand-over is retried; an accepted query that brings no lease set ends here.
      if (!answer) co_return LookupOutput{std::move(remote), err(error::QueryError::Timeout)};
      co_return LookupOutput{std::move(remote), std::move(*answer)};
    }
    // Also waits after the last attempt, so RetryFailure comes about 3 x 5 = 15 s after the start.
    co_await R::delay(kLookupRetryDelay);
  }
  KLOG_WARN("korvalen::destination", "failed to start lease set query after 3 retries", KV("destination_id", remote));
  co_return LookupOutput{std::move(remote), err(error::QueryError::RetryFailure)};
}

}  // namespace korvalen_core::destination
