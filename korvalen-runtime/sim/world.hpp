#pragma once
// The state of one running simulation shared by the simulated runtime's types: the virtual
// clock, the timed events, the run queue of tasks, the random sources, the trace and the
// network. One thread drives it; the thread-local current world is the one whose tasks run.
// Tests use it through Simulation and Host; the runtime types reach it through current().

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvalen-base/metrics/recorder.hpp"
#include "korvalen-runtime/sim/event_queue.hpp"
#include "korvalen-runtime/sim/rng.hpp"
#include "korvalen-runtime/sim/trace.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/task.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_runtime::sim {

class Host;
class Network;
class World;

// Tasks of one host. Everything such a task spawns runs on the same host.
class HostScheduler final : public korvalen_base::task::Scheduler {
 public:
  HostScheduler(World& world, Host* host) noexcept : world_(&world), host_(host) {}
  void schedule(std::shared_ptr<korvalen_base::task::TaskBase> task) override;
  Host* host() const noexcept { return host_; }
  World& world() const noexcept { return *world_; }

 private:
  World* world_;
  Host* host_;  // null for tasks that belong to no host
};

class World {
 public:
  explicit World(std::uint64_t seed);
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // The world whose tasks run on this thread, or null.
  static World* current() noexcept;
  class Enter {
   public:
    explicit Enter(World* world) noexcept;
    ~Enter();
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

   private:
    World* previous_;
  };

  // Virtual monotonic time in nanoseconds since the start.
  std::int64_t now_ns() const noexcept { return now_ns_; }
  // Nanoseconds since the UNIX epoch at virtual time 0.
  std::int64_t wall_start_ns() const noexcept { return wall_start_ns_; }
  void set_wall_start_ns(std::int64_t ns) noexcept { wall_start_ns_ = ns; }
  // Moves the clock forward to `ns` (never back); pending events are not run.
  void advance_to(std::int64_t ns) noexcept {
    if (ns > now_ns_) now_ns_ = ns;
  }
  // now + d, saturating to now + 30 years as the runtime interface asks.
  std::int64_t deadline_after(korvalen_base::task::Duration d) const noexcept;

  EventId schedule_at(std::int64_t at, EventQueue::Action action);
  EventId schedule_after(korvalen_base::task::Duration d, EventQueue::Action action) {
    return schedule_at(deadline_after(d), std::move(action));
  }
  void cancel(EventId id) {
    if (!shutting_down_) events_.cancel(id);
  }
  std::size_t pending_events() const noexcept { return events_.size(); }

  // Values handed to code on no host (random_u64, fill_random); hosts and links have their own
  // streams (Host::rng, Network).
  Rng& program_rng() noexcept { return program_rng_; }
  std::uint64_t seed() const noexcept { return seed_; }

  Network& network() noexcept { return *network_; }
  HostScheduler& root_scheduler() noexcept { return root_; }
  // The recorder of code that runs on no host.
  const std::shared_ptr<korvalen_base::metrics::Recorder>& root_metrics() const noexcept { return root_metrics_; }
  // The host of the task being polled (null outside tasks and for host-less tasks).
  Host* current_host() const noexcept { return current_host_; }

  void trace(std::string text);
  const Trace& trace_events() const noexcept { return trace_; }
  bool network_trace() const noexcept { return network_trace_; }
  void set_network_trace(bool on) noexcept { network_trace_ = on; }

  // Puts a task on the run queue (called by HostScheduler).
  void enqueue(std::shared_ptr<korvalen_base::task::TaskBase> task, HostScheduler* scheduler);
  // Remembers a top-level task so that tearing the world down, or a crash of its host, can
  // cancel it.
  void adopt(const std::shared_ptr<korvalen_base::task::TaskBase>& task, HostScheduler& scheduler);
  // Outside the run functions: runs what is queued now (such as the tasks a crash cancelled),
  // so that their futures are dropped at once. Inside a run the run loop does it.
  void settle() {
    if (!running_) drain_run_queue();
  }

  template <korvalen_base::task::Future F>
  void spawn_on(HostScheduler& scheduler, F future) {
    auto task = std::make_shared<korvalen_base::task::FutureTask<F>>(scheduler, std::move(future), nullptr);
    adopt(task, scheduler);
    task->start();
  }

  enum class Stop { Predicate, Idle, Limit };
  // Runs tasks and events until `stop` (checked after every step) holds, nothing is left to do,
  // or the next event lies after `limit` (then the clock is set to `limit`). Not from a task.
  Stop run(std::int64_t limit, const std::function<bool()>& stop);
  // Runs `future` as a task of `scheduler` until it completes; nullopt when the world goes idle
  // or `limit` passes first (the task is cancelled then).
  template <korvalen_base::task::Future F>
  std::optional<korvalen_base::task::OutputOf<F>> block_on(HostScheduler& scheduler, F future, korvalen_base::task::Duration limit);

  bool shutting_down() const noexcept { return shutting_down_; }
  std::uint64_t next_connection_id() noexcept { return ++connection_ids_; }

 private:
  struct Runnable {
    std::shared_ptr<korvalen_base::task::TaskBase> task;
    HostScheduler* scheduler;
  };
  void run_one(Runnable& runnable);
  void drain_run_queue();
  void shutdown();

  std::uint64_t seed_;
  std::int64_t now_ns_ = 0;
  std::int64_t wall_start_ns_;
  Rng program_rng_;
  EventQueue events_;
  std::deque<Runnable> run_queue_;
  std::vector<std::weak_ptr<korvalen_base::task::TaskBase>> adopted_;
  std::size_t adopted_after_prune_ = 0;
  Trace trace_;
  bool network_trace_ = false;
  bool shutting_down_ = false;
  bool running_ = false;
  std::uint64_t connection_ids_ = 0;
  HostScheduler root_;
  std::shared_ptr<korvalen_base::metrics::Recorder> root_metrics_ = std::make_shared<korvalen_base::metrics::Recorder>();
  Host* current_host_ = nullptr;
  std::unique_ptr<Network> network_;
};

template <korvalen_base::task::Future F>
std::optional<korvalen_base::task::OutputOf<F>> World::block_on(HostScheduler& scheduler, F future, korvalen_base::task::Duration limit) {
  using Output = korvalen_base::task::OutputOf<F>;
  struct Slot {
    std::optional<Output> value;
    bool finished = false;
  };
  auto slot = std::make_shared<Slot>();
  auto task = std::make_shared<korvalen_base::task::FutureTask<F>>(scheduler, std::move(future),
                                                    [slot](std::optional<Output> result) {
                                                      slot->finished = true;
                                                      // Outputs need only be move-constructible.
                                                      if (result) slot->value.emplace(std::move(*result));
                                                    });
  adopt(task, scheduler);
  task->start();
  run(deadline_after(limit), [&slot] { return slot->finished; });
  if (!slot->finished) {
    task->cancel();
    drain_run_queue();
  }
  return std::move(slot->value);
}

}  // namespace korvalen_runtime::sim
