#pragma once
// Timed events of the simulation, ordered by (virtual time, insertion number). Keys are unique,
// so the order in which events come out never depends on the heap's layout. Cancelled events
// are skipped lazily; the heap is compacted when they pile up, so re-armed timers cannot make it
// grow without bound.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

namespace korvalen_runtime::sim {

using EventId = std::uint64_t;

class EventQueue {
 public:
  using Action = std::function<void()>;

  // `at` is in nanoseconds of virtual monotonic time.
  EventId push(std::int64_t at, Action action);
  // Forgets a pending event. Only ids of events that have not run yet may be given (owners
  // clear the id they keep when their event runs).
  void cancel(EventId id);

  bool empty() const noexcept { return live_ == 0; }
  std::size_t size() const noexcept { return live_; }
  // The time of the earliest pending event; call only when not empty.
  std::int64_t next_time();
  // Takes the earliest pending event out; call only when not empty.
  std::pair<std::int64_t, Action> pop();
  // Drops every pending event (their actions are destroyed, not run).
  void clear();

 private:
  struct Entry {
    std::int64_t at;
    EventId id;
    Action action;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const noexcept {
      return a.at != b.at ? a.at > b.at : a.id > b.id;
    }
  };

  void skip_cancelled();
  void compact();

  std::vector<Entry> heap_;
  std::set<EventId> cancelled_;  // ids still in the heap that must not run
  std::size_t live_ = 0;
  EventId next_id_ = 1;
};

}  // namespace korvalen_runtime::sim
