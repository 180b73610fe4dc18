#pragma once
// Tunnel-test results counted on the profile of every hop of the tested pair.

#include <string_view>
#include <unordered_map>

#include "korvalen-core/ids/tunnel_id.hpp"
#include "korvalen-core/profile/profile_storage.hpp"
#include "korvalen-core/tunnel/pool/selector/tunnel_usage.hpp"

namespace korvalen_core::tunnel::pool::selector {

enum class TestResult { Success, Failure };

// The latest test result of each live tunnel of one map that has been tested.
using TestRecord = std::unordered_map<ids::TunnelId, TestResult>;

// The live tunnel that carries a build's reply or request: the first (in the map's order) whose
// latest test passed, else the first not yet tested, else the first. A tunnel whose test failed
// may be broken, and a build through it fails and counts against every hop of the build.
template <class Map>
typename Map::const_iterator preferred_tunnel(const Map& tunnels, const TestRecord& tested) {
  auto untested = tunnels.end();
  for (auto it = tunnels.begin(); it != tunnels.end(); ++it) {
    auto result = tested.find(it->first);
    if (result == tested.end()) {
      if (untested == tunnels.end()) untested = it;
    } else if (result->second == TestResult::Success) {
      return it;
    }
  }
  return untested != tunnels.end() ? untested : tunnels.begin();
}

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
