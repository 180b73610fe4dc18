/*
 * Runs posted jobs one at a time on a detached thread that shares ownership of the queue, so the
 * queue stays valid after the BlockingWorker is gone.
 */
#include "korvalen-cli/port_mapper/upnp/worker.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace korvalen_cli::port_mapper::upnp {

struct BlockingWorker::Queue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> jobs;
  bool stopped = false;
};

BlockingWorker::BlockingWorker() : queue_(std::make_shared<Queue>()) {
  std::thread([queue = queue_] {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(queue->mutex);
        queue->changed.wait(lock, [&] { return queue->stopped || !queue->jobs.empty(); });
        // Tested before a job is taken, so nothing queued starts after the stop.
        if (queue->stopped) return;
        job = std::move(queue->jobs.front());
        queue->jobs.pop_front();
      }
      // Called without the lock, so post and the destructor never wait for a blocking job.
      job();
    }
  }).detach();
}

BlockingWorker::~BlockingWorker() {
  if (!queue_) return;
  // Declared outside the locked block so that the jobs' captures are destroyed after the mutex is
  // released.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stopped = true;
    dropped.swap(queue_->jobs);
  }
  queue_->changed.notify_all();
}

void BlockingWorker::post(std::function<void()> job) {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->jobs.push_back(std::move(job));
  }
  queue_->changed.notify_one();
}

}  // namespace korvalen_cli::port_mapper::upnp
