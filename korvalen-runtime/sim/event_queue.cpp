/*
 * Keeps a binary heap whose front is the earliest event, and records cancellations beside it. A
 * cancelled entry stays in the heap until it reaches the front or a compaction sweeps it out.
 * Reading or popping the front discards such entries first, and live_ leaves them out, so it can
 * be smaller than the heap.
 */
#include "korvalen-runtime/sim/event_queue.hpp"

#include <algorithm>
#include <cassert>

namespace korvalen_runtime::sim {

EventId EventQueue::push(std::int64_t at, Action action) {
  const EventId id = next_id_++;
  heap_.push_back(Entry{at, id, std::move(action)});
  std::push_heap(heap_.begin(), heap_.end(), Later{});
  ++live_;
  return id;
}

void EventQueue::cancel(EventId id) {
  if (id == 0 || id >= next_id_) return;
  if (!cancelled_.insert(id).second) return;
  --live_;
  // With 200 entries in the heap, the 101st outstanding cancellation triggers the rebuild; with
  // 100 entries, the 65th does.
  if (cancelled_.size() > 64 && cancelled_.size() > heap_.size() / 2) compact();
}

void EventQueue::skip_cancelled() {
  while (!heap_.empty() && !cancelled_.empty()) {
    auto found = cancelled_.find(heap_.front().id);
    if (found == cancelled_.end()) return;
    cancelled_.erase(found);
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    heap_.pop_back();
  }
}

std::int64_t EventQueue::next_time() {
  skip_cancelled();
  assert(!heap_.empty());
  return heap_.front().at;
}

std::pair<std::int64_t, EventQueue::Action> EventQueue::pop() {
  skip_cancelled();
  assert(!heap_.empty());
  std::pop_heap(heap_.begin(), heap_.end(), Later{});
  Entry entry = std::move(heap_.back());
  heap_.pop_back();
  --live_;
  return {entry.at, std::move(entry.action)};
}

void EventQueue::compact() {
  std::erase_if(heap_, [this](const Entry& e) { return cancelled_.count(e.id) != 0; });
  cancelled_.clear();
  std::make_heap(heap_.begin(), heap_.end(), Later{});
}

void EventQueue::clear() {
  // Destroying an action may push new events (a dropped socket tells its peer); keep going
  // until nothing is left.
  while (!heap_.empty()) {
    // Swapped out first, so a push from a dying action lands in the emptied heap_, not in the
    // vector being destroyed.
    std::vector<Entry> old;
    old.swap(heap_);
    cancelled_.clear();
    live_ = 0;
    old.clear();
  }
  cancelled_.clear();
  live_ = 0;
}

}  // namespace korvalen_runtime::sim
