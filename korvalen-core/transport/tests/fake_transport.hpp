/*
 * Lets a test play the network side of the transport manager. The test queues events on the shared
 * state, which wakes the registered poller, and each poll hands out one event in queue order.
 * Calls from the manager are only recorded: a connect yields no event until the test pushes one.
 */
#pragma once
// A scripted transport: the test queues the events it yields and reads back every call the
// manager made. The state is shared so the test keeps it after the builder takes the transport.

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "korvalen-core/transport/transport.hpp"

namespace korvalen_core::transport::testing {

struct FakeTransportState {
  std::deque<TransportEvent> script;
  bool ended = false;
  std::vector<primitives::RouterId> connects;
  std::vector<primitives::RouterId> accepts;
  std::vector<primitives::RouterId> rejects;
  std::size_t polls = 0;
  korvalen_base::task::WakerSlot waker;

  void push(TransportEvent event) {
    // Queued before the wake, so the poll that follows finds the event.
    script.push_back(std::move(event));
    waker.take().wake();
  }
  void established(Direction direction, const primitives::RouterId& id) {
    push(TransportEvent{TransportEvent::ConnectionEstablished{direction, id}});
  }
  void closed(const primitives::RouterId& id, TerminationReason reason) {
    push(TransportEvent{TransportEvent::ConnectionClosed{id, reason}});
  }
  void failure(const primitives::RouterId& id) { push(TransportEvent{TransportEvent::ConnectionFailure{id}}); }
  // Events already queued are still delivered; the stream ends once the script is empty.
  void end() {
    ended = true;
    waker.take().wake();
  }
};

class FakeTransport final : public Transport {
 public:
  explicit FakeTransport(std::shared_ptr<FakeTransportState> state) : state_(std::move(state)) {}

  korvalen_base::task::Poll<std::optional<TransportEvent>> poll_next(korvalen_base::task::Context& cx) override {
    ++state_->polls;
    if (!state_->script.empty()) {
      auto event = std::move(state_->script.front());
      state_->script.pop_front();
      return std::optional<TransportEvent>(std::move(event));
    }
    // An empty optional means the stream has ended, while Pending means more may come.
    if (state_->ended) return std::optional<TransportEvent>();
    // Registered only when there is nothing to return, so a later push() or end() can wake this
    // task.
    state_->waker.register_waker(cx.waker());
    return korvalen_base::task::Pending;
  }
  void connect(primitives::RouterInfo info) override { state_->connects.push_back(info.identity.id()); }
  void accept(const primitives::RouterId& id) override { state_->accepts.push_back(id); }
  void reject(const primitives::RouterId& id) override { state_->rejects.push_back(id); }

 private:
  std::shared_ptr<FakeTransportState> state_;
};

}  // namespace korvalen_core::transport::testing
