/*
 * Keeps known routers, their performance profiles and three ranked buckets in memory, and hands
 * the persistent part to a caller in batches. Stored data enters through the constructor, live
 * routers through add_router or discover_router, and tunnel, lookup and dial events then move the
 * counters of single profiles. Those counters have no effect on placement until rebuild_buckets
 * scores the bucket members again. Bucket membership in turn shields routers from drop_surplus, so
 * a rebuild decides what a later trim may remove. backup compares digests to pick the changed
 * profiles and drains the raw router infos and the removals gathered since the last call.
 */
#include "korvalen-core/profile/profile_tables.hpp"

#include <algorithm>
#include <tuple>

#include "korvalen-core/profile/limits.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_core::profile {

using primitives::BandwidthClass;
using primitives::RouterId;
using primitives::RouterInfo;

namespace {

constexpr std::string_view kTarget = "korvalen::profile";

// The single test for the fast class, shared by the initial fill, add_router and rebuild_buckets
// so that they agree on who may enter fast_.
bool is_fast_class(const RouterInfo& info) {
  auto bandwidth = info.capabilities.bandwidth();
  return bandwidth == BandwidthClass::O || bandwidth == BandwidthClass::P || bandwidth == BandwidthClass::X;
}

// Published more than the maximum age before `now`. The publication time is the peer's to
// choose, so the comparison is made in its own unsigned milliseconds, where nothing overflows.
bool is_expired(const RouterInfo& info, Time now) {
  const Time cutoff = now - std::chrono::duration_cast<Time>(kRouterInfoMaxAge);
  // While the clock reads less than the maximum age nothing can have expired. Leaving here also
  // keeps a negative cutoff from wrapping to a huge unsigned value below, which would make every
  // router look expired.
  if (cutoff <= Time{0}) return false;
  // published * 1e6 ns < cutoff, exactly: published < cutoff rounded up to whole milliseconds.
  const auto cutoff_ms = static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(cutoff).count());
  // With a cutoff of 5.2 ms the rounded value is 6: a router published at 5 is expired, one
  // published at 6 is not. Rounding down to 5 would have kept the first.
  return info.published < cutoff_ms;
}

// Mean and split of one group, as the construction-time fill uses them.
Participation participation(const std::vector<RouterId>& routers, const ProfileMap& profiles) {
  Participation result;
  for (const auto& id : routers) {
    auto it = profiles.find(id);
    // An id without a profile lands in neither group, so it would get no bucket. The constructor
    // gives each router a profile before the fill, which keeps this from happening there.
    if (it == profiles.end()) continue;
    if (it->second.num_answers() == 0) {
      result.unanswered.push_back(id);
    } else {
      result.answered.push_back(id);
      result.sum += participation_ratio(it->second);
    }
  }
  return result;
}

// FNV-1a over every field, never kNotStored (0): a backup rewrites a profile only when this moved.
std::uint64_t profile_digest(const Profile& p) {
  // Digests live only in stored_ and are computed afresh from the loaded profiles at construction,
  // so the mixing order can change without touching stored files. A new persisted field has to be
  // mixed in here, or a change to it alone would not get the profile rewritten.
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](std::uint64_t value) {
    // Feeds the value in from its lowest byte up by shifting, so the result does not depend on the
    // byte order of the machine.
    for (int i = 0; i < 8; ++i) {
      h ^= (value >> (8 * i)) & 0xff;
      h *= 0x100000001b3ull;
    }
  };
  auto mix_time = [&mix](const std::optional<Time>& at) {
    // The presence flag goes in first so that an unset time and a time of exactly zero give
    // different input.
    mix(at ? 1 : 0);
    mix(at ? static_cast<std::uint64_t>(at->count()) : 0);
  };
  mix(static_cast<std::uint64_t>(p.last_activity.count()));
  mix_time(p.last_declined);
  mix_time(p.last_dial_failure);
  for (std::uint64_t counter : {p.num_accepted, p.num_connection, p.num_dial_failures, p.num_lookup_failures,
                                p.num_lookup_no_responses, p.num_lookup_successes, p.num_rejected, p.num_selected,
                                p.num_test_failures, p.num_test_successes, p.num_unaswered}) {
    mix(counter);
  }
  // Setting the lowest bit keeps the result away from 0 at the cost of one bit: hashes 6 and 7
  // both become 7.
  return h | 1;
}

}  // namespace

ProfileTables::ProfileTables(std::span<const std::vector<std::uint8_t>> routers,
                             std::span<const StoredProfile> profiles, const RouterIdHash& hash) {
  // The tables are replaced by empty ones carrying the given hash. This has to come before the
  // first insert, since the assignment discards contents along with the old hash function. No lock
  // is taken in the constructor because no other thread can hold the object yet.
  routers_ = RouterMap(0, hash);
  profiles_.map = ProfileMap(0, hash);
  profiles_.selected_at = decltype(profiles_.selected_at)(0, hash);
  fast_ = RouterSet(0, hash);
  standard_ = RouterSet(0, hash);
  rest_ = RouterSet(0, hash);
  raw_router_infos_ = decltype(raw_router_infos_)(0, hash);
  stored_ = decltype(stored_)(0, hash);
  KLOG_INFO(kTarget, "initialize profile storage", KV("num_routers", routers.size()),
            KV("num_profiles", profiles.size()));
  for (const auto& bytes : routers) {
    auto info = RouterInfo::parse(bytes);
    // Bytes that do not parse are skipped, so one bad record does not stop the load.
    if (!info) continue;
    auto id = info->identity.id();
    // Notes that a file may exist for this router while no profile has been handed over. If the
    // router is dropped later, this entry is what gets its file listed for removal. It must
    // precede the next line, which moves the id away.
    stored_.try_emplace(id, kNotStored);
    routers_.insert_or_assign(std::move(id), std::move(*info));
  }
  for (const auto& stored : profiles) {
    auto id = RouterId::from_text(stored.router_id);
    if (!id) continue;
    if (!routers_.contains(*id)) {
      // A profile file without its router: the first backup removes it.
      forgotten_.push_back(std::move(*id));
      continue;
    }
    // Remembers the loaded profile as already stored, so the first backup leaves it out unless a
    // counter or time has moved since.
    stored_.insert_or_assign(*id, profile_digest(stored.profile));
    profiles_.map.insert_or_assign(std::move(*id), stored.profile);
  }
  // Routers without a stored profile get a fresh one, and try_emplace leaves the loaded ones
  // alone. From here on every loaded router has a profile, which the fill relies on.
  for (const auto& [id, info] : routers_) profiles_.map.try_emplace(id);
  fill_buckets();
}

// Runs in two rounds, without locks, from the constructor alone. Fast-class routers compete for
// fast_ first; those that do not fit, and those without answers, join the standard group and are
// scored again against that group's own mean. With a fast limit of 2 and five fast-class routers,
// four of them with answers, two enter fast_ and three are carried over.
void ProfileTables::fill_buckets() {
  std::vector<RouterId> fast_group, standard_group;
  for (const auto& [id, info] : routers_) {
    // Such a router stays in the router and profile tables but gets no bucket. As rebuild_buckets
    // starts from the current bucket members, it joins one only when add_router stores it again.
    if (!info.is_reachable() || info.capabilities.is_congested()) continue;
    (is_fast_class(info) ? fast_group : standard_group).push_back(id);
  }
  const auto& profiles = profiles_.map;

  std::vector<RouterId> carried;
  auto fast = participation(fast_group, profiles);
  if (!fast.answered.empty()) {
    auto scored = score_routers(fast.answered, profiles, fast.mean());
    for (std::size_t i = 0; i < scored.size(); ++i) {
      // The cut is by position, so it depends on score_routers returning the best router first.
      if (i < kFastBucketLimit) {
        fast_.insert(scored[i].first);
      } else {
        carried.push_back(scored[i].first);
      }
    }
  }
  carried.insert(carried.end(), fast.unanswered.begin(), fast.unanswered.end());

  standard_group.insert(standard_group.end(), carried.begin(), carried.end());
  auto standard = participation(standard_group, profiles);
  if (!standard.answered.empty()) {
    auto scored = score_routers(standard.answered, profiles, standard.mean());
    for (std::size_t i = 0; i < scored.size(); ++i) {
      (i < kStandardBucketLimit ? standard_ : rest_).insert(scored[i].first);
    }
  }
  // Routers with no answers, including carried fast-class ones, have no ratio to be ranked by and
  // go straight to rest_.
  rest_.insert(standard.unanswered.begin(), standard.unanswered.end());
}

// Stores or refreshes a router and returns false if it cannot be dialed or there is no room. A
// refresh keeps the profile, and so its history; a new router starts from zero counters, even if a
// dial had already created a profile for it. rest_ is not touched, so a router listed there can be
// in two sets until a rebuild.
bool ProfileTables::add_router(RouterInfo info) {
  auto id = info.identity.id();
  if (!info.is_dialable()) {
    KLOG_DEBUG(kTarget, "cannot add router, ntcp2 address is not reachable", KV("router_id", id),
               KV("caps", info.capabilities.to_string()));
    return false;
  }
  // Worked out before the info is moved into the table, and before the locks to keep the time
  // under them short.
  const bool fast_class = is_fast_class(info);
  // Router info, profile and bucket change together, so no reader sees one without the others.
  std::unique_lock routers_guard(routers_lock_);
  std::unique_lock profiles_guard(profiles_lock_);
  std::unique_lock fast_guard(fast_lock_);
  std::unique_lock standard_guard(standard_lock_);
  auto existing = routers_.find(id);
  if (existing != routers_.end()) {
    existing->second = std::move(info);
  } else {
    // The hard limit applies to new routers only; a known one can still be refreshed when the
    // table is full.
    if (routers_.size() >= kRouterHardLimit) {
      KLOG_DEBUG(kTarget, "cannot add router, profile storage is full", KV("router_id", id));
      return false;
    }
    routers_.emplace(id, std::move(info));
    profiles_.map.insert_or_assign(id, Profile{});
  }
  // A refreshed info may carry another bandwidth class, hence the erase from the opposite set. No
  // bucket limit is checked here, so fast_ and standard_ can grow past theirs until the next
  // rebuild cuts them back.
  if (fast_class) {
    standard_.erase(id);
    fast_.insert(std::move(id));
  } else {
    fast_.erase(id);
    standard_.insert(std::move(id));
  }
  return true;
}

// Like add_router, but also keeps the raw bytes so that the next backup can hand them over; an
// info given to add_router directly is not written out. Newer bytes replace older ones still
// waiting.
bool ProfileTables::discover_router(RouterInfo info, std::span<const std::uint8_t> raw) {
  auto id = info.identity.id();
  if (!add_router(std::move(info))) return false;
  // By now add_router has released its locks, which keeps the raw table's lock from being held
  // with any other.
  std::lock_guard raw_guard(raw_lock_);
  raw_router_infos_.insert_or_assign(std::move(id), std::vector<std::uint8_t>(raw.begin(), raw.end()));
  return true;
}

std::optional<RouterInfo> ProfileTables::get_router(const RouterId& id) const {
  std::shared_lock guard(routers_lock_);
  auto it = routers_.find(id);
  if (it == routers_.end()) return std::nullopt;
  return it->second;
}

bool ProfileTables::contains_router(const RouterId& id) const {
  std::shared_lock guard(routers_lock_);
  return routers_.contains(id);
}

std::size_t ProfileTables::num_routers() const {
  std::shared_lock guard(routers_lock_);
  return routers_.size();
}

// The returned reader already holds both locks. Until it is gone, its thread must not call a
// method here that takes the profiles lock, such as get_profile or a counter update, or it would
// wait for itself.
ProfileReader ProfileTables::reader() const { return ProfileReader(routers_lock_, routers_, profiles_lock_, profiles_.map); }

std::optional<Profile> ProfileTables::get_profile(const RouterId& id) const {
  std::shared_lock guard(profiles_lock_);
  auto it = profiles_.map.find(id);
  if (it == profiles_.map.end()) return std::nullopt;
  return profiles_.read(it->second);
}

// Applies `change` to one profile and does nothing for an unknown id. The callback runs with two
// locks held, so it must stay short and must not call back into the tables.
template <class Change>
void ProfileTables::change_profile(const RouterId& id, Change change) {
  std::shared_lock guard(profiles_lock_);
  auto it = profiles_.map.find(id);
  if (it == profiles_.map.end()) return;
  // The lock is chosen from the entry's address and unrelated entries can share it, so `change`
  // may touch only the entry it is given.
  std::lock_guard entry_guard(profiles_.lock_of(it->second));
  change(it->second);
}

// Tries the cheap path first, with the table lock shared, and takes the write lock only when the
// entry has to be created. Profiles made this way may have no router info; drop_surplus trims
// those.
template <class Change>
void ProfileTables::change_or_create_profile(const RouterId& id, Change change) {
  {
    std::shared_lock guard(profiles_lock_);
    auto it = profiles_.map.find(id);
    if (it != profiles_.map.end()) {
      std::lock_guard entry_guard(profiles_.lock_of(it->second));
      change(it->second);
      return;
    }
  }
  // A new entry: the table's write lock excludes every other reader and writer of entries.
  std::unique_lock guard(profiles_lock_);
  // Looked up again because another thread may have added the entry between the two locks.
  auto it = profiles_.map.find(id);
  if (it == profiles_.map.end()) {
    // With the table full the event is dropped without notice to the caller.
    if (profiles_.map.size() >= kProfileHardLimit) return;
    it = profiles_.map.try_emplace(id).first;
  }
  change(it->second);
}

// An acceptance clears the time of the last refusal, so an earlier rejection stops counting as
// recent.
void ProfileTables::tunnel_accepted(const RouterId& id, Time now) {
  change_profile(id, [now](Profile& p) {
    ++p.num_accepted;
    p.last_activity = now;
    p.last_declined.reset();
  });
}

void ProfileTables::tunnel_rejected(const RouterId& id, Time now) {
  change_profile(id, [now](Profile& p) {
    ++p.num_rejected;
    p.last_activity = now;
    p.last_declined = now;
  });
}

// Silence marks the router as declined just as a rejection does, but in a counter of its own.
void ProfileTables::tunnel_not_answered(const RouterId& id, Time now) {
  change_profile(id, [now](Profile& p) {
    ++p.num_unaswered;
    p.last_activity = now;
    p.last_declined = now;
  });
}

// Not built on change_profile because the selection time has to be recorded under the same hold of
// the table lock. A trim, which needs that lock for writing, therefore sees both the count and the
// time or neither.
void ProfileTables::selected_for_tunnel(const RouterId& id, Time now) {
  std::shared_lock guard(profiles_lock_);
  auto it = profiles_.map.find(id);
  if (it == profiles_.map.end()) return;
  {
    std::lock_guard entry_guard(profiles_.lock_of(it->second));
    ++it->second.num_selected;
  }
  // Several threads may be here with the table lock shared, so the map needs a mutex of its own.
  std::lock_guard selected_guard(profiles_.selected_lock);
  profiles_.selected_at.insert_or_assign(id, now);
}

void ProfileTables::unselected(const RouterId& id) {
  change_profile(id, [](Profile& p) {
    // The check keeps the unsigned counter from wrapping below zero. The selection time stays, so
    // the router remains protected until its window runs out.
    if (p.num_selected > 0) --p.num_selected;
  });
}

void ProfileTables::tunnel_test_succeeded(const RouterId& id, Time now) {
  change_profile(id, [now](Profile& p) {
    ++p.num_test_successes;
    p.last_activity = now;
  });
}

void ProfileTables::tunnel_test_failed(const RouterId& id, Time now) {
  change_profile(id, [now](Profile& p) {
    ++p.num_test_failures;
    p.last_activity = now;
  });
}

// The three lookup counters leave last_activity alone, so lookups do not make a router look less
// idle to the trim.
void ProfileTables::lookup_succeeded(const RouterId& id) {
  change_profile(id, [](Profile& p) { ++p.num_lookup_successes; });
}

void ProfileTables::lookup_failed(const RouterId& id) {
  change_profile(id, [](Profile& p) { ++p.num_lookup_failures; });
}

void ProfileTables::lookup_no_response(const RouterId& id) {
  change_profile(id, [](Profile& p) { ++p.num_lookup_no_responses; });
}

void ProfileTables::dial_failed(const RouterId& id, Time now) {
  change_or_create_profile(id, [now](Profile& p) {
    ++p.num_dial_failures;
    p.last_activity = now;
    p.last_dial_failure = now;
  });
}

void ProfileTables::connection_established(const RouterId& id, Time now) {
  change_or_create_profile(id, [now](Profile& p) {
    ++p.num_connection;
    p.last_activity = now;
  });
}

// Applies each hop's outcome to its profile. A hop that neither accepted nor rejected only has its
// selection taken back and does not cause an error by itself. For accepted, rejected with A,
// rejected with B, the call returns B, since each rejection replaces the one before.
Result<void, error::Error> ProfileTables::record_build_results(const BuildResults& results, Time now) {
  std::optional<error::Error> failure;
  for (const auto& [id, outcome] : results) {
    if (std::holds_alternative<HopAccepted>(outcome)) {
      tunnel_accepted(id, now);
    } else if (const auto* rejected = std::get_if<HopRejected>(&outcome)) {
      tunnel_rejected(id, now);
      failure.emplace(rejected->error);
    } else {
      unselected(id);
    }
  }
  if (failure) return err(std::move(*failure));
  return Ok{};
}

std::vector<RouterId> ProfileTables::get_routers(Bucket bucket, const RouterFilter& filter) const {
  std::vector<RouterId> result;
  std::shared_lock routers_guard(routers_lock_);
  std::shared_lock profiles_guard(profiles_lock_);
  auto visit = [&](const RouterSet& members) {
    for (const auto& id : members) {
      auto info = routers_.find(id);
      auto profile = profiles_.map.find(id);
      // rebuild_buckets works from copies, so it can publish an id whose entries were erased in
      // the meantime.
      if (info == routers_.end() || profile == profiles_.map.end()) continue;
      if (filter(id, info->second, profiles_.read(profile->second))) result.push_back(id);
    }
  };
  switch (bucket) {
    // All three locks are held together so that a move between fast_ and standard_ by add_router
    // cannot hide a router from the scan. An id present in two sets is offered to the filter twice
    // and can appear twice in the result.
    case Bucket::Any: {
      std::shared_lock fast_guard(fast_lock_);
      std::shared_lock standard_guard(standard_lock_);
      std::shared_lock rest_guard(rest_lock_);
      visit(fast_);
      visit(standard_);
      visit(rest_);
      break;
    }
    case Bucket::Fast: {
      std::shared_lock guard(fast_lock_);
      visit(fast_);
      break;
    }
    case Bucket::Standard: {
      std::shared_lock guard(standard_lock_);
      visit(standard_);
      break;
    }
    case Bucket::Rest: {
      std::shared_lock guard(rest_lock_);
      visit(rest_);
      break;
    }
  }
  return result;
}

// Considers the current bucket members only. Those with answers are placed by score, and one that
// is unreachable or no longer has a router info drops out of the buckets.
void ProfileTables::rebuild_buckets() {
  // Writers wait only for short steps: the bucket members are listed under the bucket locks,
  // then their counters and router facts are copied a few hundred at a time, each run under its
  // own read lock, so a writer that arrives waits for one run at most. Scoring and sorting run
  // with no lock held, and each bucket is swapped in under its own write lock.
  struct Member {
    RouterId id;
    Profile profile;
    bool placeable = false;  // has a router info and it is reachable
    bool fast_class = false;
  };
  std::vector<RouterId> listed;
  {
    std::shared_lock fast_guard(fast_lock_);
    std::shared_lock standard_guard(standard_lock_);
    std::shared_lock rest_guard(rest_lock_);
    listed.reserve(fast_.size() + standard_.size() + rest_.size());
    for (const RouterSet* bucket : {&fast_, &standard_, &rest_}) listed.insert(listed.end(), bucket->begin(), bucket->end());
  }
  constexpr std::size_t kRun = 256;
  std::vector<Member> members;
  members.reserve(listed.size());
  std::vector<RouterId> unanswered;
  double sum = 0.0;
  // 600 listed ids make three runs, 0 to 255, 256 to 511 and 512 to 599, with the lock released
  // between them.
  for (std::size_t first = 0; first < listed.size(); first += kRun) {
    const std::size_t last = std::min(listed.size(), first + kRun);
    std::shared_lock profiles_guard(profiles_lock_);
    for (std::size_t i = first; i < last; ++i) {
      auto found = profiles_.map.find(listed[i]);
      if (found == profiles_.map.end()) continue;
      const Profile profile = profiles_.read(found->second);
      if (profile.num_answers() == 0) {
        // Ids are moved out of the list, so its elements must not be read after this loop.
        unanswered.push_back(std::move(listed[i]));
      } else {
        // A member of two buckets adds its ratio once per bucket.
        sum += participation_ratio(profile);
        members.push_back(Member{std::move(listed[i]), profile});
      }
    }
  }
  listed = {};
  {
    RouterSet seen;
    seen.reserve(members.size());
    std::erase_if(members, [&seen](const Member& m) { return !seen.insert(m.id).second; });
  }
  // Without any answers there is no mean to score against, and the division below would be by
  // zero. The buckets are left as they are.
  if (members.empty()) return;
  for (std::size_t first = 0; first < members.size(); first += kRun) {
    const std::size_t last = std::min(members.size(), first + kRun);
    std::shared_lock routers_guard(routers_lock_);
    for (std::size_t i = first; i < last; ++i) {
      auto& member = members[i];
      auto info = routers_.find(member.id);
      // The member keeps placeable at false, so it is passed over when the buckets are filled.
      if (info == routers_.end()) continue;
      member.placeable = info->second.is_reachable();
      member.fast_class = is_fast_class(info->second);
    }
  }

  const double mean = sum / static_cast<double>(members.size());
  // Holds pointers into `members`, which must not grow or shrink from here on.
  std::vector<std::pair<double, const Member*>> scored;
  scored.reserve(members.size());
  for (const auto& member : members) scored.emplace_back(score(member.profile, mean), &member);
  // Being stable, the sort keeps equal scores in listing order, fast before standard before rest,
  // so a tie does not push a member out of the better bucket.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  // The bucket sets keep the tables' hash key (the routers map is never reassigned).
  const RouterIdHash hash = routers_.hash_function();
  RouterSet fast(0, hash), standard(0, hash), rest(0, hash);
  for (const auto& [value, member] : scored) {
    if (!member->placeable) continue;
    // A fast-class router that finds fast full falls through to standard and then to rest, with
    // the same score throughout; unlike the initial fill there is no second round.
    if (member->fast_class && fast.size() < kFastBucketLimit) {
      fast.insert(member->id);
    } else if (standard.size() < kStandardBucketLimit) {
      standard.insert(member->id);
    } else {
      rest.insert(member->id);
    }
  }
  // Members without answers go to rest even if add_router had put them in a better bucket, and so
  // lose the protection from trimming that it gave.
  rest.insert(unanswered.begin(), unanswered.end());

  // Swap under each write lock; the old sets are freed after the locks are gone.
  {
    // The three swaps are separate, so a reader between them can see a mix of old and new buckets.
    std::unique_lock guard(fast_lock_);
    fast_.swap(fast);
  }
  {
    std::unique_lock guard(standard_lock_);
    standard_.swap(standard);
  }
  {
    std::unique_lock guard(rest_lock_);
    rest_.swap(rest);
  }
}

// Whether a trim must keep this router. The caller holds the fast, standard and profiles locks.
// The window is half open: for a selection at time t, the router is protected until just before t
// + kLiveTunnelWindow and no longer at that instant.
bool ProfileTables::protected_locked(const RouterId& id, Time now) const {
  if (fast_.contains(id) || standard_.contains(id)) return true;
  auto selected = profiles_.selected_at.find(id);
  return selected != profiles_.selected_at.end() && now < selected->second + kLiveTunnelWindow;
}

void ProfileTables::expire_and_trim(Time now) { drop_surplus(now, true); }

void ProfileTables::trim(Time now) { drop_surplus(now, false); }

// Shared by both maintenance calls; `expire` adds the age check and the pulling back of times.
// fast_ and standard_ are locked for reading only, because their members are protected and nothing
// is erased from them.
void ProfileTables::drop_surplus(Time now, bool expire) {
  std::vector<RouterId> removed;
  std::vector<RouterId> removed_profiles;
  {
    std::unique_lock routers_guard(routers_lock_);
    std::unique_lock profiles_guard(profiles_lock_);
    std::shared_lock fast_guard(fast_lock_);
    std::shared_lock standard_guard(standard_lock_);
    std::unique_lock rest_guard(rest_lock_);

    // The exact opposite of the test in protected_locked, so what is erased here no longer
    // protected anything. A router dropped below therefore leaves no selection time behind.
    std::erase_if(profiles_.selected_at, [now](const auto& entry) { return now >= entry.second + kLiveTunnelWindow; });
    if (expire) {
      // Comes before the ranking by idle time, so that a time from the future cannot pass for the
      // most recent activity.
      for (auto& [id, profile] : profiles_.map) profile.pull_back_to(now);
    }

    // `id` must not refer to a key inside these tables, as it is still used after the erasures.
    // The callers pass ids copied into lists of their own.
    auto drop_router = [&](const RouterId& id) {
      routers_.erase(id);
      profiles_.map.erase(id);
      rest_.erase(id);
      removed.push_back(id);
    };

    // Collected first and dropped afterwards, since erasing from the map during the loop would
    // invalidate its iterator.
    std::vector<RouterId> expired;
    for (const auto& [id, info] : routers_) {
      if (expire && is_expired(info, now) && !protected_locked(id, now)) expired.push_back(id);
    }
    for (const auto& id : expired) drop_router(id);

    if (routers_.size() > kMaxRouters) {
      // Least useful first: no tunnel-build answers, not reachable, idle longest, oldest.
      using Key = std::tuple<bool, bool, Time, std::uint64_t>;
      std::vector<std::pair<Key, RouterId>> candidates;
      for (const auto& [id, info] : routers_) {
        if (protected_locked(id, now)) continue;
        auto profile = profiles_.map.find(id);
        const bool answered = profile != profiles_.map.end() && profile->second.num_answers() > 0;
        const Time activity = profile != profiles_.map.end() ? profile->second.last_activity : Time{0};
        // Keys compare field by field and false sorts before true, so a reachable router without
        // answers goes before an unreachable one with answers.
        candidates.emplace_back(Key{answered, info.is_reachable(), activity, info.published}, id);
      }
      // Protected routers are not candidates, so the table may stay above its limit: 10 too many
      // with 4 candidates drops 4.
      const std::size_t surplus = std::min(routers_.size() - kMaxRouters, candidates.size());
      std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(surplus),
                        candidates.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (std::size_t i = 0; i < surplus; ++i) drop_router(candidates[i].second);
    }

    if (profiles_.map.size() > kMaxProfiles) {
      // Only profiles without a router info go; those of stored routers stay with them.
      std::vector<std::pair<Time, RouterId>> candidates;
      for (const auto& [id, profile] : profiles_.map) {
        if (routers_.contains(id) || protected_locked(id, now)) continue;
        candidates.emplace_back(profile.last_activity, id);
      }
      const std::size_t surplus = std::min(profiles_.map.size() - kMaxProfiles, candidates.size());
      std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(surplus),
                        candidates.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (std::size_t i = 0; i < surplus; ++i) {
        profiles_.map.erase(candidates[i].second);
        removed_profiles.push_back(candidates[i].second);
      }
    }
  }
  // Called with the table locks released, and before the early return, because profiles can be
  // dropped in a pass that drops no router.
  forget_stored(removed_profiles);
  if (removed.empty()) return;
  {
    std::lock_guard raw_guard(raw_lock_);
    // Discards bytes still waiting for a backup, so that a dropped router's info is not handed
    // over later.
    for (const auto& id : removed) raw_router_infos_.erase(id);
  }
  forget_stored(removed);
}

void ProfileTables::forget_stored(const std::vector<RouterId>& ids) {
  if (ids.empty()) return;
  std::lock_guard guard(stored_lock_);
  for (const auto& id : ids) {
    // Only an id that may have a file is queued for removal, and erasing it from stored_ keeps a
    // repeated call from queuing it twice.
    if (stored_.erase(id) > 0) forgotten_.push_back(id);
  }
}

// Returns what changed since the last call and marks it as handed over, so the result must not be
// thrown away: an unchanged profile is not offered again.
StorageBackup ProfileTables::backup() {
  // The changed profiles are picked while profiles is held, so a profile dropped meanwhile is
  // either seen here or forgotten after it (forget_stored runs once the drop is done).
  ProfileMap copy;
  RouterSet changed(0, routers_.hash_function());
  {
    std::shared_lock guard(profiles_lock_);
    copy.reserve(profiles_.map.size());
    std::lock_guard stored_guard(stored_lock_);
    for (const auto& [id, entry] : profiles_.map) {
      auto profile = profiles_.read(entry);
      const std::uint64_t digest = profile_digest(profile);
      // A profile not seen before enters with kNotStored, which no digest equals, so it counts as
      // changed at once.
      auto [known, added] = stored_.try_emplace(id, kNotStored);
      if (known->second != digest) {
        known->second = digest;
        changed.insert(id);
      }
      copy.emplace(id, profile);
    }
  }
  StorageBackup backup;
  {
    std::lock_guard raw_guard(raw_lock_);
    // Goes through the copied profiles, so raw bytes of a router that arrived after the copy stay
    // for the next backup.
    for (auto& [id, profile] : copy) {
      auto raw = raw_router_infos_.extract(id);
      // An entry is made for new raw bytes, a changed profile or both. With only the profile
      // changed, router_info stays empty; with only new bytes, the current profile goes along.
      if (!raw && !changed.contains(id)) continue;
      StorageEntry entry{id.text(), std::nullopt, profile};
      if (raw) entry.router_info = std::move(raw.mapped());
      backup.entries.push_back(std::move(entry));
    }
  }
  std::vector<RouterId> forgotten;
  {
    std::lock_guard guard(stored_lock_);
    // The swap empties the shared list, so each removal is reported once, and the ids are turned
    // into text after the lock is released.
    forgotten.swap(forgotten_);
  }
  backup.removed.reserve(forgotten.size());
  for (const auto& id : forgotten) backup.removed.push_back(id.text());
  return backup;
}

// The first five sizes are one consistent view. The raw count is read after those locks are gone
// and may reflect a slightly later state.
TableSizes ProfileTables::sizes() const {
  TableSizes sizes;
  {
    std::shared_lock routers_guard(routers_lock_);
    std::shared_lock profiles_guard(profiles_lock_);
    std::shared_lock fast_guard(fast_lock_);
    std::shared_lock standard_guard(standard_lock_);
    std::shared_lock rest_guard(rest_lock_);
    sizes.routers = routers_.size();
    sizes.profiles = profiles_.map.size();
    sizes.fast = fast_.size();
    sizes.standard = standard_.size();
    sizes.rest = rest_.size();
  }
  std::lock_guard raw_guard(raw_lock_);
  sizes.raw_router_infos = raw_router_infos_.size();
  return sizes;
}

bool ProfileTables::in_bucket(Bucket bucket, const RouterId& id) const {
  auto contains = [&id](WriterPreferringMutex& lock, const RouterSet& set) {
    std::shared_lock guard(lock);
    return set.contains(id);
  };
  switch (bucket) {
    case Bucket::Fast:
      return contains(fast_lock_, fast_);
    case Bucket::Standard:
      return contains(standard_lock_, standard_);
    case Bucket::Rest:
      return contains(rest_lock_, rest_);
    case Bucket::Any:
      // Each lock is released before the next is taken, so this answer is not a single snapshot as
      // in get_routers.
      return contains(fast_lock_, fast_) || contains(standard_lock_, standard_) || contains(rest_lock_, rest_);
  }
  return false;
}

}  // namespace korvalen_core::profile
