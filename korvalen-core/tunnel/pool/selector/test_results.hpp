#pragma once
// Tunnel-test results counted on the profile of every hop of the tested pair.

#include <string_view>
#include <unordered_map>

#include "korvalen-core/ids/tunnel_id.hpp"
#include "korvalen-core/profile/profile_storage.hpp"
#include "korvalen-core/tunnel/pool/selector/tunnel_usage.hpp"

namespace korvalen_core::tunnel::pool::selector {

// `Unreachable`: a message sent through the tunnel could not be handed to its first hop. A failed
// test may be the other tunnel's fault; an unreachable first hop is this tunnel's own.
enum class TestResult { Success, Failure, Unreachable };

// The latest test result of each live tunnel of one map that has been tested.
using TestRecord = std::unordered_map<ids::TunnelId, TestResult>;

// A failed test does not hide that the tunnel's first hop could not be reached; a passed one
// does.
inline void record_test_result(TestRecord& record, ids::TunnelId id, TestResult result) {
  auto [it, inserted] = record.try_emplace(id, result);
  if (!inserted && !(result == TestResult::Failure && it->second == TestResult::Unreachable)) it->second = result;
}

// The live tunnel that carries a build's reply or request: the first (in the map's order) whose
// latest test passed, else the first not yet tested, else the first whose test failed, else the
// first. A tunnel whose test failed may be broken, and a build through it fails and counts
// against every hop of the build.
template <class Map>
typename Map::const_iterator preferred_tunnel(const Map& tunnels, const TestRecord& tested) {
  auto untested = tunnels.end();
  auto failed = tunnels.end();
  for (auto it = tunnels.begin(); it != tunnels.end(); ++it) {
    auto result = tested.find(it->first);
    if (result == tested.end()) {
      if (untested == tunnels.end()) untested = it;
    } else if (result->second == TestResult::Success) {
      return it;
    } else if (result->second == TestResult::Failure && failed == tunnels.end()) {
      failed = it;
    }
  }
  if (untested != tunnels.end()) return untested;
  return failed != tunnels.end() ? failed : tunnels.begin();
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
