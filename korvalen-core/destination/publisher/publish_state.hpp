#pragma once
// PublishState: where the publication of a destination's lease set stands, with the timers and
// the pending floodfill request each step waits on. Its display form names the step only
// ("PublishState::VerifyStorage").

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <variant>

#include "korvalen-core/netdb/handle/handle.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_core::destination::publisher {

using korvalen_base::task::Duration;

// A failed step is repeated after this long.
inline constexpr Duration kRetryInterval = std::chrono::seconds(1);
// How long one verification lookup is given before the next floodfill is asked.
inline constexpr Duration kVerificationLookupTimeout = std::chrono::seconds(2);
// How long a floodfill is given to flood a store before its storage is checked.
inline constexpr Duration kFloodingTime = std::chrono::seconds(10);
// With the wrong number of inbound tunnels, the publication starts this long after the last one.
inline constexpr Duration kAwaitTunnelsTime = std::chrono::seconds(30);
// A verification that has not succeeded this long after it began stores the lease set again.
inline constexpr std::chrono::seconds kVerificationTime{15};

// The floodfills kept after each floodfill request: the closest to the destination's key.
inline constexpr std::size_t kMaxClosestFloodfills = 10;
// Search replies: routers admitted from one reply, router-info lookups running at once, and
// candidate floodfills held in all.
inline constexpr std::size_t kMaxNewFloodfillsPerReply = 16;
inline constexpr std::size_t kMaxPendingLookups = 32;
inline constexpr std::size_t kMaxFloodfills = 64;

// The step a Retry repeats.
template <class R>
struct RetryKind {
  struct GetClosestFloodfills {};
  struct PublishLeaseSet {};
  struct VerifyStorage {
    typename R::Instant started;  // when the verification phase began
  };
  std::variant<GetClosestFloodfills, PublishLeaseSet, VerifyStorage> value;
};

template <class R>
struct PublishState {
  // Publishing is disabled, or the last publication was verified.
  struct Inactive {};
  // Every inbound tunnel is built; the owner is to sign a new lease set.
  struct AwaitingLeaseSet {};
  // A tunnel was built while the lease count differs from the configured one.
  struct AwaitingTunnels {
    typename R::Timer timer;
  };
  struct Retry {
    typename R::Timer timer;
    RetryKind<R> kind;
  };
  struct GetClosestFloodfills {
    netdb::Reply<netdb::Floodfills> reply;
  };
  struct PublishLeaseSet {};
  struct AwaitingFlooding {
    typename R::Timer timer;
  };
  // The timer runs while a verification lookup is outstanding.
  struct VerifyStorage {
    std::optional<typename R::Timer> timer;
    typename R::Instant started;
  };
  // Stands in while a step runs.
  struct Poisoned {};

  std::variant<Inactive, AwaitingLeaseSet, AwaitingTunnels, Retry, GetClosestFloodfills, PublishLeaseSet,
               AwaitingFlooding, VerifyStorage, Poisoned>
      value;

  template <class S>
  bool is() const noexcept {
    return std::holds_alternative<S>(value);
  }
};

// "PublishState::<variant>" for the variant at `index` of PublishState::value.
std::string_view publish_state_name(std::size_t index) noexcept;

template <class R>
std::string_view to_string(const PublishState<R>& state) noexcept {
  return publish_state_name(state.value.index());
}

}  // namespace korvalen_core::destination::publisher
