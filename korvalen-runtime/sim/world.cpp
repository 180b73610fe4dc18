/*
 * Runs a simulated world on one thread. Tasks woken through a host scheduler join a first-in,
 * first-out queue, and the run loop empties that queue before it takes the next timed event.
 * Taking an event moves the virtual clock to its time and runs its action, which can queue tasks
 * again. Virtual time thus stands still while tasks run. The thread-local world pointer and the
 * current host are set around this work, and log stamps are read from both.
 */
#include "korvalen-runtime/sim/world.hpp"

#include <cassert>
#include <iterator>

#include <fmt/format.h>
#include <limits>

#include "korvalen-base/log/stamp.hpp"
#include "korvalen-runtime/sim/host.hpp"
#include "korvalen-runtime/sim/network.hpp"

namespace korvalen_runtime::sim {

namespace {
thread_local World* current_world = nullptr;

// 2021-01-01T00:00:00Z: a fixed, plausible wall clock for runs that do not set one.
constexpr std::int64_t kDefaultWallStartNs = 1'609'459'200LL * 1'000'000'000LL;

// Lines logged while a world runs carry its virtual time and the host whose task logs them.
std::optional<korvalen_base::log::Stamp> world_stamp() noexcept {
  const World* world = current_world;
  if (world == nullptr) return std::nullopt;
  const Host* host = world->current_host();
  return korvalen_base::log::Stamp{korvalen_base::task::Duration(world->now_ns()), host != nullptr ? std::string_view(host->name()) : "-"};
}
}  // namespace

void HostScheduler::schedule(std::shared_ptr<korvalen_base::task::TaskBase> task) { world_->enqueue(std::move(task), this); }

World::World(std::uint64_t seed)
    : seed_(seed),
      wall_start_ns_(kDefaultWallStartNs),
      program_rng_(seed),
      root_(*this, nullptr),
      network_(std::make_unique<Network>(*this)) {
  korvalen_base::log::set_stamp_source(&world_stamp);
}

World::~World() { shutdown(); }

World* World::current() noexcept { return current_world; }

// Keeps the world that was current before, so nested scopes on one thread restore it when they
// end.
World::Enter::Enter(World* world) noexcept : previous_(current_world) { current_world = world; }
World::Enter::~Enter() { current_world = previous_; }

// A negative duration counts as zero. The test subtracts from the maximum instead of adding to the
// clock, so the test itself cannot overflow.
std::int64_t World::deadline_after(korvalen_base::task::Duration d) const noexcept {
  const std::int64_t ns = d.count() < 0 ? 0 : d.count();
  if (ns > std::numeric_limits<std::int64_t>::max() - now_ns_) {
    return now_ns_ + std::chrono::duration_cast<korvalen_base::task::Duration>(korvalen_base::task::kFarFuture).count();
  }
  return now_ns_ + ns;
}

EventId World::schedule_at(std::int64_t at, EventQueue::Action action) {
  // During teardown the action is dropped and the id is 0; cancel() ignores ids by then.
  if (shutting_down_) return 0;
  // A time in the past becomes the present: at 50 with the clock at 80 is queued for 80.
  return events_.push(at < now_ns_ ? now_ns_ : at, std::move(action));
}

void World::trace(std::string text) { trace_.push_back(TraceEvent{korvalen_base::task::Duration(now_ns_), std::move(text)}); }

void World::enqueue(std::shared_ptr<korvalen_base::task::TaskBase> task, HostScheduler* scheduler) {
  run_queue_.push_back(Runnable{std::move(task), scheduler});
}

void World::adopt(const std::shared_ptr<korvalen_base::task::TaskBase>& task, HostScheduler& scheduler) {
  if (Host* host = scheduler.host()) host->adopt(task);
  adopted_.push_back(task);
  // Finished tasks are pruned only once the list has doubled since the last prune, which keeps the
  // cost per adoption low. If 100 remain after a prune, the next one comes at 200; if 10 remain,
  // the floor of 64 applies.
  if (adopted_.size() >= 64 && adopted_.size() >= 2 * adopted_after_prune_) {
    std::erase_if(adopted_, [](const std::weak_ptr<korvalen_base::task::TaskBase>& weak) {
      auto t = weak.lock();
      return !t || t->is_done();
    });
    adopted_after_prune_ = adopted_.size();
  }
}

// The scheduler and host are in place only while the task runs, then the previous ones return.
void World::run_one(Runnable& runnable) {
  korvalen_base::task::Scheduler::Enter enter(runnable.scheduler);
  Host* previous = current_host_;
  current_host_ = runnable.scheduler->host();
  runnable.task->run();
  current_host_ = previous;
}

void World::drain_run_queue() {
  Enter enter(this);
  while (!run_queue_.empty()) {
    // The entry leaves the queue before it runs, because a running task may push to the same
    // queue.
    Runnable next = std::move(run_queue_.front());
    run_queue_.pop_front();
    run_one(next);
  }
}

World::Stop World::run(std::int64_t limit, const std::function<bool()>& stop) {
  assert(!running_ && "a simulation is driven from outside its tasks");
  running_ = true;
  // Clears the flag on every way out, so that settle() works again after the run.
  struct Running {
    bool& flag;
    ~Running() { flag = false; }
  } running{running_};
  Enter enter(this);
  if (stop && stop()) return Stop::Predicate;
  for (;;) {
    while (!run_queue_.empty()) {
      Runnable next = std::move(run_queue_.front());
      run_queue_.pop_front();
      run_one(next);
      if (stop && stop()) return Stop::Predicate;
    }
    if (events_.empty()) {
      return Stop::Idle;
    }
    // An event exactly at the limit still runs. With limit 100, one at 100 is taken, while one at
    // 101 stays queued and the clock stops at 100.
    if (events_.next_time() > limit) {
      if (limit > now_ns_) now_ns_ = limit;
      return Stop::Limit;
    }
    auto [at, action] = events_.pop();
    // advance_to() may have moved the clock past this event; it then runs late, without turning
    // time back.
    if (at > now_ns_) now_ns_ = at;
    action();
    if (stop && stop()) return Stop::Predicate;
  }
}

void World::shutdown() {
  Enter enter(this);
  // Cancelled tasks drop their futures when they run next; task sets they own cancel their
  // members in turn, so keep draining until nothing is queued.
  for (auto& weak : adopted_) {
    if (auto task = weak.lock()) task->cancel();
  }
  adopted_.clear();
  drain_run_queue();
  // Set before the events are cleared, so that a destructor run by the clearing cannot schedule or
  // cancel in the queue being emptied. Tasks queued by that clearing get the second drain.
  shutting_down_ = true;
  events_.clear();
  drain_run_queue();
  network_->clear();
  run_queue_.clear();
}

}  // namespace korvalen_runtime::sim
