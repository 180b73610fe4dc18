// Two SSU2 sockets on the production runtime over 127.0.0.1: a dial whose datagrams the system
// refuses to send (the broadcast address) is dropped without ending the socket, and a dial of
// the other socket then completes on both sides.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "korvalen-core/events/event_manager.hpp"
#include "korvalen-core/transport/ssu2/socket/socket.hpp"
#include "korvalen-core/transport/ssu2/tests/fixtures.hpp"
#include "korvalen-base/log/capture.hpp"
#include "korvalen-base/metrics/recorder.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"
#include "korvalen-runtime/runtime/executor.hpp"

namespace korvalen_core::transport::ssu2 {
namespace {

using namespace std::chrono_literals;
using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;
using korvalen_base::task::Async;
using korvalen_base::task::Context;
using korvalen_base::task::Poll;
using korvalen_base::task::Unit;
using R = korvalen_runtime::runtime::AsyncRuntime;

// A socket polled by a task of its own; the test hands it calls through `actions`.
struct Box {
  std::mutex lock;
  std::optional<Ssu2Socket<R>> socket;
  std::vector<std::function<void(Ssu2Socket<R>&)>> actions;
  std::vector<TransportEvent> events;
  korvalen_base::task::WakerSlot waker;
  std::atomic<bool> ended = false;
  bool stop = false;  // the driver drops the socket while the runtime still runs

  void run(std::function<void(Ssu2Socket<R>&)> action) {
    std::lock_guard guard(lock);
    actions.push_back(std::move(action));
    waker.take().wake();
  }
  std::size_t established() {
    std::lock_guard guard(lock);
    std::size_t n = 0;
    for (const auto& e : events) n += std::holds_alternative<TransportEvent::ConnectionEstablished>(e.value);
    return n;
  }
};

struct DriveSocket {
  using Output = Unit;
  std::shared_ptr<Box> box;
  Poll<Unit> poll(Context& cx) {
    std::lock_guard guard(box->lock);
    if (box->stop) {
      box->socket.reset();
      return Unit{};
    }
    box->waker.register_waker(cx.waker());
    for (auto& action : box->actions) action(*box->socket);
    box->actions.clear();
    for (;;) {
      auto next = box->socket->poll_next(cx);
      if (next.is_pending()) return korvalen_base::task::Pending;
      if (!next->has_value()) {
        box->ended = true;
        return Unit{};
      }
      box->events.push_back(std::move(**next));
    }
  }
};

struct Node {
  testing::TestRouter router;
  std::shared_ptr<Box> box = std::make_shared<Box>();
};

Async<std::unique_ptr<Node>> start_node(std::uint8_t seed) {
  auto bind = R::UdpSocket::bind(SocketAddr(IpAddr::loopback_v4(), 0));
  auto socket = co_await bind;
  if (!socket) throw std::runtime_error("bind failed");
  const auto local = *socket->local_address();
  auto node = std::make_unique<Node>(Node{testing::make_router(seed, local)});
  auto storage = profile::ProfileStorage<R>::create({}, {});
  auto events = events::EventManager<R>::create(std::nullopt);
  auto context = router_context::RouterContext<R>::create(
      storage, node->router.info.identity.id(), node->router.bytes, node->router.static_key,
      node->router.signing_key, 2, events.handle,
      korvalen_base::metrics::MetricsHandle::for_recorder(std::make_shared<korvalen_base::metrics::Recorder>()));
  node->box->socket.emplace(std::move(*socket), node->router.static_key, node->router.intro_key,
                            subsystem::SubsystemHandle(), context, /*allow_local=*/true);
  R::spawn(DriveSocket{node->box});
  co_return node;
}

TEST(Ssu2SocketLoopback, AnUnsendableDatagramIsDroppedAndTheNextDialCompletes) {
  korvalen_base::log::CaptureLogs logs;
  std::unique_ptr<Node> alice, bob;
  {
    korvalen_runtime::runtime::Executor executor(2);
    auto outcome = executor.block_on([](std::unique_ptr<Node>* alice, std::unique_ptr<Node>* bob) -> Async<bool> {
      *alice = co_await start_node(31);
      *bob = co_await start_node(32);
      auto broadcast = testing::make_router(33, SocketAddr(IpAddr::v4(255, 255, 255, 255), 9)).info;
      (*alice)->box->run([broadcast](Ssu2Socket<R>& s) { s.connect(broadcast); });
      auto info = (*bob)->router.info;
      (*alice)->box->run([info](Ssu2Socket<R>& s) { s.connect(info); });
      for (int i = 0; i < 1000; ++i) {
        if ((*alice)->box->established() == 1 && (*bob)->box->established() == 1) co_return true;
        co_await R::delay(10ms);
      }
      co_return false;
    }(&alice, &bob));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(*outcome);
    EXPECT_FALSE(alice->box->ended.load());
    for (auto* node : {alice.get(), bob.get()}) {
      std::lock_guard guard(node->box->lock);
      if (node == alice.get()) {
        EXPECT_GE(node->box->socket->dropped_writes(), 1u);
      }
      node->box->stop = true;
      node->box->waker.take().wake();
    }
    (void)executor.block_on([](Node* a, Node* b) -> Async<Unit> {
      for (int i = 0; i < 500; ++i) {
        {
          std::lock_guard guard_a(a->box->lock);
          std::lock_guard guard_b(b->box->lock);
          if (!a->box->socket && !b->box->socket) break;
        }
        co_await R::delay(10ms);
      }
      co_return Unit{};
    }(alice.get(), bob.get()));
    executor.shutdown();
  }
  EXPECT_TRUE(logs.contains("failed to send datagram"));
}

}  // namespace
}  // namespace korvalen_core::transport::ssu2
