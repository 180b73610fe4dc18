#pragma once
// Tunnel-test results counted on the profile of every hop of the tested pair.

#include <string_view>

#include "korvalen-core/profile/profile_storage.hpp"
#include "korvalen-core/tunnel/pool/selector/tunnel_usage.hpp"

namespace korvalen_core::tunnel::pool::selector {

enum class TestResult { Success, Failure };

template <class R>
void count_test_result(profile::ProfileStorage<R>& storage, const HopSet& hops, TestResult result) {
  for (const auto& id : hops) {
    if (result == TestResult::Success) {
      storage.tunnel_test_succeeded(id);
    } else {
      storage.tunnel_test_failed(id);
    }
  }
}

inline std::string_view missing_outbound_text(TestResult result) {
  return result == TestResult::Success ? "cannot register tunnel test succeeded, outbound tunnel doesn't exist"
                                       : "cannot register tunnel test failure, outbound tunnel doesn't exist";
}

inline std::string_view missing_inbound_text(TestResult result) {
  return result == TestResult::Success ? "cannot register tunnel test success, inbound tunnel doesn't exist"
                                       : "cannot register tunnel test failure, inbound tunnel doesn't exist";
}

}  // namespace korvalen_core::tunnel::pool::selector
