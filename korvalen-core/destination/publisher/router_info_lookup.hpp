#pragma once
// The task that waits for the network database's answer to a router-info lookup of a floodfill
// named in a search reply. A reply channel that closes without an answer reads as RetryFailure.

#include <utility>

#include "korvalen-core/netdb/handle/handle.hpp"
#include "korvalen-core/primitives/router_id.hpp"
#include "korvalen-base/task/future.hpp"

namespace korvalen_core::destination::publisher {

using RouterInfoLookupOutput = std::pair<primitives::RouterId, netdb::RouterInfoResult>;

class RouterInfoLookupTask {
 public:
  using Output = RouterInfoLookupOutput;

  RouterInfoLookupTask(primitives::RouterId router_id, netdb::Reply<netdb::RouterInfoResult> reply)
      : router_id_(std::move(router_id)), reply_(std::move(reply)) {}

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    auto answer = reply_.poll(cx);
    if (answer.is_pending()) return korvalen_base::task::Pending;
    auto result = answer.take();
    if (!result) return Output(router_id_, err(error::QueryError::RetryFailure));
    return Output(router_id_, std::move(*result));
  }

 private:
  primitives::RouterId router_id_;
  netdb::Reply<netdb::RouterInfoResult> reply_;
};

inline RouterInfoLookupTask router_info_lookup_task(primitives::RouterId router_id,
                                                    netdb::Reply<netdb::RouterInfoResult> reply) {
  return RouterInfoLookupTask(std::move(router_id), std::move(reply));
}

}  // namespace korvalen_core::destination::publisher
