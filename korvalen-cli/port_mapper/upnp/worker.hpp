#pragma once
// The one thread on which the UPnP mapper's blocking miniupnpc calls run, never an executor
// worker or the blocking pool. Jobs run in order; each answers on a one-shot, so a caller may stop
// waiting (time-out, shutdown) while the call goes on. The thread ends after its current job once
// the worker is dropped; nothing waits for it, so a gateway that hangs holds up no one.

#include <functional>
#include <memory>

namespace korvalen_cli::port_mapper::upnp {

class BlockingWorker {
 public:
  BlockingWorker();
  ~BlockingWorker();
  BlockingWorker(BlockingWorker&&) noexcept = default;
  BlockingWorker& operator=(BlockingWorker&&) noexcept = default;

  void post(std::function<void()> job);

 private:
  struct Queue;
  std::shared_ptr<Queue> queue_;
};

}  // namespace korvalen_cli::port_mapper::upnp
