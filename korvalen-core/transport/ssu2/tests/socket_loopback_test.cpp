// SSU2 sockets on the production runtime over loopback: a dial whose datagrams the system
// refuses to send (the broadcast address) is dropped without ending the socket, and a dial of
// the other socket then completes on both sides; valid handshakes complete while floods of
// TokenRequests and of handshakes that stop after their SessionRequest come from 200 addresses.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "korvalen-core/events/event_manager.hpp"
#include "korvalen-core/transport/ssu2/message/handshake.hpp"
#include "korvalen-core/transport/ssu2/session/pending/outbound_handshake.hpp"
#include "korvalen-core/transport/ssu2/socket/socket.hpp"
#include "korvalen-core/transport/ssu2/tests/fixtures.hpp"
#include "korvalen-base/log/capture.hpp"
#include "korvalen-base/metrics/recorder.hpp"
#include "korvalen-core/transport/testing/async_ssu2.hpp"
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
  // Guards the fields below: the test's threads and the runtime worker that polls the driver both
  // use them. `ended` alone is also read without it, which is why it is atomic.
  std::mutex lock;
  std::optional<Ssu2Socket<R>> socket;
  // Run by the driver inside its poll with `lock` held, so an action must not call run() or
  // established() on the same box: the mutex is not recursive and the worker would deadlock.
  std::vector<std::function<void(Ssu2Socket<R>&)>> actions;
  std::vector<TransportEvent> events;
  korvalen_base::task::WakerSlot waker;
  std::atomic<bool> ended = false;
  bool stop = false;  // the driver drops the socket while the runtime still runs

  // Queues the call and wakes the driver, which takes the whole queue in its next poll. The caller
  // returns before the action has run, so an action has to own what it captures.
  void run(std::function<void(Ssu2Socket<R>&)> action) {
    std::lock_guard guard(lock);
    actions.push_back(std::move(action));
    waker.take().wake();
  }
  // Counts from the start of the socket, since events are appended and never removed. A result of
  // 1 after one dial therefore also says that the session was reported once, not twice.
  std::size_t established() {
    std::lock_guard guard(lock);
    std::size_t n = 0;
    for (const auto& e : events) n += std::holds_alternative<TransportEvent::ConnectionEstablished>(e.value);
    return n;
  }
};

// The task that owns all polling of the socket. Every poll holds the box's lock from start to end,
// so test code that takes the lock sees the socket between two polls, never in the middle of one.
struct DriveSocket {
  using Output = Unit;
  std::shared_ptr<Box> box;
  Poll<Unit> poll(Context& cx) {
    std::lock_guard guard(box->lock);
    // Checked before the socket is touched. Resetting it here destroys it on a runtime worker, and
    // finishing the task means nothing dereferences the empty optional afterwards.
    if (box->stop) {
      box->socket.reset();
      return Unit{};
    }
    // Registered on each poll, because run() takes the waker out when it wakes. Both sides hold
    // the lock, so an action is either in the queue drained below or finds this waker in place;
    // none is left waiting.
    box->waker.register_waker(cx.waker());
    // Before the socket is polled, so that a dial begun by an action is driven in this same pass.
    for (auto& action : box->actions) action(*box->socket);
    box->actions.clear();
    // Polls on after each event until the socket says Pending. Returning Pending right after an
    // event would leave the task without a wakeup from the socket for what is still ready.
    for (;;) {
      auto next = box->socket->poll_next(cx);
      if (next.is_pending()) return korvalen_base::task::Pending;
      // An empty value means the event stream is over. The socket stays in the box, so its
      // counters can still be read.
      if (!next->has_value()) {
        box->ended = true;
        return Unit{};
      }
      box->events.push_back(std::move(**next));
    }
  }
};

// The box is shared with the spawned driver, so it lives until both the node and the task have let
// go of it.
struct Node {
  testing::TestRouter router;
  std::shared_ptr<Box> box = std::make_shared<Box>();
};

// Binds first and builds the router from the result: port 0 lets the system choose, and the router
// info must carry the real port or nobody could dial it. Throws when the address cannot be bound.
Async<std::unique_ptr<Node>> start_node(std::uint8_t seed, IpAddr at = IpAddr::loopback_v4()) {
  auto bind = R::UdpSocket::bind(SocketAddr(at, 0));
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
  // Last, because the driver dereferences the socket in its first poll, which may start on another
  // worker at once.
  R::spawn(DriveSocket{node->box});
  co_return node;
}

// Both dials are queued on Alice in order, the one that cannot be sent first. Success needs an
// established session at both ends, an ended flag still false on Alice, and the refused write
// visible in her counter and in the log.
TEST(Ssu2SocketLoopback, AnUnsendableDatagramIsDroppedAndTheNextDialCompletes) {
  korvalen_base::log::CaptureLogs logs;
  // Declared outside the executor's scope, so the nodes outlive it and can be inspected after
  // block_on returns.
  std::unique_ptr<Node> alice, bob;
  {
    korvalen_runtime::runtime::Executor executor(2);
    // The pointers are parameters, not captures: parameters are copied into the coroutine's frame,
    // while captures would stay in the temporary lambda object.
    auto outcome = executor.block_on([](std::unique_ptr<Node>* alice, std::unique_ptr<Node>* bob) -> Async<bool> {
      *alice = co_await start_node(31);
      *bob = co_await start_node(32);
      // Linux refuses a send to the broadcast address from a socket without SO_BROADCAST, so the
      // error comes from the send call itself and not from a silent peer.
      auto broadcast = testing::make_router(33, SocketAddr(IpAddr::v4(255, 255, 255, 255), 9)).info;
      (*alice)->box->run([broadcast](Ssu2Socket<R>& s) { s.connect(broadcast); });
      auto info = (*bob)->router.info;
      (*alice)->box->run([info](Ssu2Socket<R>& s) { s.connect(info); });
      // At most 1000 waits of 10 ms, about 10 s. Initiator and responder finish at different
      // moments, so both are asked in each round.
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
      // Set under the lock together with the wake: an idle driver would otherwise not look at the
      // flag until some datagram or timer polled it.
      node->box->stop = true;
      node->box->waker.take().wake();
    }
    (void)executor.block_on([](Node* a, Node* b) -> Async<Unit> {
      // Waits up to about 5 s for both drivers to drop their sockets, which has to happen before
      // the shutdown below.
      for (int i = 0; i < 500; ++i) {
        {
          // The guards end before the co_await. Held across it, they would keep the drivers from
          // ever reaching their reset, and the coroutine might resume on a thread that does not
          // own the mutexes.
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

// A blocking UDP socket bound to `ip` (a loopback address), or -1.
int udp_from(const std::string& ip) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The port stays zero, so the kernel picks a free one.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip.c_str(), &local.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// IPv4 only. The result is ignored and the call does not wait: when the send buffer is full the
// datagram is lost, as on a real network, and the flood keeps its pace.
void send_to(int fd, const std::vector<std::uint8_t>& datagram, const SocketAddr& to) {
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(to.port());
  const auto octets = to.ip().v4_octets();
  std::memcpy(&remote.sin_addr, octets.data(), 4);
  (void)::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
}

// The next datagram from `fd` within 200 ms, or nothing.
std::optional<std::vector<std::uint8_t>> receive(int fd) {
  pollfd p{fd, POLLIN, 0};
  // Zero is the timeout and -1 an error; both count as no datagram.
  if (::poll(&p, 1, 200) != 1) return std::nullopt;
  std::vector<std::uint8_t> buffer(2048);
  const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
  // An empty datagram gives 0 and is treated like an error.
  if (n <= 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

// Drops whatever has come in, so that the flooders' receive buffers never fill.
void drain(int fd) {
  std::array<std::uint8_t, 2048> sink;
  // Ends when nothing is queued, as recv then returns -1 instead of waiting.
  while (::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
  }
}

// Two floods at once against one socket with the default limits, from 200 addresses in other
// networks: TokenRequests to fresh ids at about 10,000 a second, and handshakes that stop after
// their SessionRequest (1,600, more than every pending slot). Twenty valid routers from other
// addresses dial meanwhile; at least 95 % of them must get through while the floods still run.
TEST(Ssu2SocketLoopback, ValidHandshakesCompleteDuringTokenRequestAndHalfHandshakeFloods) {
#if defined(KORVALEN_INSTRUMENTED)
  // The flood's rate is the real one's; an instrumented socket cannot open that many TokenRequests
  // a second, so the kernel drops the valid routers' datagrams with the flood's, whatever the
  // admission does. The admission itself is checked under the sanitizers on the simulated socket.
  GTEST_SKIP() << "the flood's rate is beyond what an instrumented build serves";
#endif
  korvalen_runtime::runtime::Executor executor(3);
  std::unique_ptr<Node> bob;
  executor.block_on([](std::unique_ptr<Node>* bob) -> Async<Unit> {
    *bob = co_await start_node(1);
    co_return Unit{};
  }(&bob));
  const auto target = *bob->router.info.address(primitives::TransportKind::Ssu2)->socket_address;

  std::vector<int> flooders;
  for (unsigned i = 0; i < 200; ++i) {
    flooders.push_back(udp_from("127.100." + std::to_string(i) + ".1"));
    ASSERT_GE(flooders.back(), 0);
  }
  // TokenRequests, built before the flood so that it runs at full speed.
  std::vector<std::vector<std::uint8_t>> token_requests;
  // Destination ids are 1 << 20 up to 20,000 << 20 = 20,971,520,000, far below the range the half
  // handshakes use, so the two floods never meet on an id.
  for (std::uint64_t id = 1; id <= 20'000; ++id) {
    PacketEntropy entropy{static_cast<std::uint32_t>(id), static_cast<std::uint32_t>(std::time(nullptr)),
                          std::vector<std::uint8_t>(8, 1)};
    token_requests.push_back(build_token_request(id << 20, id, 2, bob->router.intro_key, entropy));
  }
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> half_handshakes{0};
  std::thread token_flood([&] {
    // About ten a millisecond, for at most 20 s.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // 20,000 is a multiple of 200, so a request comes from the same address each time the list
    // repeats: n = 5 and n = 20,005 both send request 5 from flooder 5.
    for (std::size_t n = 0; !stop.load() && std::chrono::steady_clock::now() < until; ++n) {
      send_to(flooders[n % flooders.size()], token_requests[n % token_requests.size()], target);
      if (n % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread half_flood([&] {
    std::vector<int> own;
    for (unsigned i = 0; i < 200; ++i) own.push_back(udp_from("127.101." + std::to_string(i) + ".1"));
    // 1600 over 200 addresses makes eight handshakes from each, provided that all of them could be
    // bound.
    for (std::size_t n = 0; n < 1600 && !stop.load(); ++n) {
      const int fd = own[n % own.size()];
      if (fd < 0) continue;
      // The socket served another handshake 200 rounds earlier. Late replies to that one must go
      // first, or receive() below would take one of them for this handshake's Retry.
      drain(fd);
      // Wraps at 256, so router seeds repeat (n = 256 gives 0 again), while the ephemeral key is
      // random in every round.
      const auto seed = static_cast<std::uint8_t>(n);
      auto alice = testing::make_router(seed);
      const std::uint64_t dst_id = 0x5000'0000'0000ull + n;
      OutboundHandshake handshake(
          OutboundHandshakeParams{primitives::RouterId::from(bob->router.info.identity.hash()), dst_id, dst_id + 1,
                                  initial_noise_state(bob->router.static_key.public_key()), alice.static_key,
                                  bob->router.static_key.public_key(), bob->router.intro_key, alice.intro_key,
                                  alice.bytes, 2},
          PacketEntropy{static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(std::time(nullptr)),
                        std::vector<std::uint8_t>(20, 0x44)},
          SessionRequestEntropy{crypto::EphemeralPrivateKey::random(), static_cast<std::uint32_t>(n),
                                std::vector<std::uint8_t>(8, 0x55)});
      send_to(fd, handshake.take_token_request(), target);
      auto retry = receive(fd);
      // Without a Retry in time the round is given up and not counted, so the total can stay below
      // 1600.
      if (!retry) continue;
      auto reader = HeaderReader::create(*retry, bob->router.intro_key);
      if (!reader) continue;
      (void)reader->dst_id();
      auto step = handshake.on_packet(*retry, static_cast<std::uint32_t>(std::time(nullptr)));
      // Points into `step`, which has to stay alive until the packet has been sent.
      const auto* request = step ? std::get_if<OutboundHandshake::Send>(&*step) : nullptr;
      if (request == nullptr) continue;
      send_to(fd, request->packet, target);
      // Counts SessionRequests handed to the kernel, not those the socket admitted.
      ++half_handshakes;
    }
    // SessionCreated packets may still arrive, so the sockets stay open and are emptied until the
    // test ends.
    while (!stop.load()) {
      for (int fd : own) drain(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int fd : own) ::close(fd);
  });
  std::thread drainer([&] {
    while (!stop.load()) {
      for (int fd : flooders) drain(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  // Every pending slot is taken before the valid routers dial.
  const auto filled_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Gives up after 10 s and goes on with however many were sent; the number pending is printed,
  // not asserted.
  while (half_handshakes.load() < 1600 && std::chrono::steady_clock::now() < filled_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::size_t pending_before = 0;
  {
    std::lock_guard guard(bob->box->lock);
    pending_before = bob->box->socket->num_pending_inbound();
  }
  constexpr std::size_t kDials = 20;
  std::vector<std::unique_ptr<Node>> alices;
  const auto dials = executor.block_on([](std::vector<std::unique_ptr<Node>>* alices, Node* bob) -> Async<std::size_t> {
    for (std::size_t i = 0; i < kDials; ++i) {
      alices->push_back(co_await start_node(static_cast<std::uint8_t>(100 + i),
                                            IpAddr::v4(127, 200, static_cast<std::uint8_t>(i), 1)));
    }
    const auto info = bob->router.info;
    for (auto& alice : *alices) alice->box->run([info](Ssu2Socket<R>& s) { s.connect(info); });
    // Within 5 s, while both floods go on.
    std::size_t established = 0;
    for (int i = 0; i < 500; ++i) {
      // Counted afresh in each round, because established() returns a running total and adding
      // rounds up would count sessions again.
      established = 0;
      for (auto& alice : *alices) established += alice->box->established();
      if (established == alices->size()) break;
      co_await R::delay(10ms);
    }
    co_return established;
  }(&alices, bob.get()));
  // Read before the floods are told to stop, so the cap is checked under load.
  std::size_t pending_after = 0;
  {
    std::lock_guard guard(bob->box->lock);
    pending_after = bob->box->socket->num_pending_inbound();
  }
  // Must come before the joins: two of the three threads loop until they see it.
  stop = true;
  token_flood.join();
  half_flood.join();
  drainer.join();
  // Only after the joins, since the token flood and the drainer use these descriptors and a closed
  // number could be handed out again.
  for (int fd : flooders) ::close(fd);
  std::printf("floods of TokenRequests and %zu half handshakes: %zu pending before the dials, %zu after; %zu of %zu "
              "valid handshakes completed\n",
              half_handshakes.load(), pending_before, pending_after, dials.value_or(0), kDials);
  // The fatal check waits until the threads are joined: returning from the test with a joinable
  // std::thread would terminate the process.
  ASSERT_TRUE(dials.has_value());
  // In whole numbers: 19 of 20 gives 1900 >= 1900 and passes, 18 gives 1800 and fails.
  EXPECT_GE(*dials * 100, kDials * 95);
  EXPECT_LE(pending_after, Ssu2Limits{}.max_pending_inbound);

  for (auto* node : {bob.get()}) {
    std::lock_guard guard(node->box->lock);
    node->box->stop = true;
    node->box->waker.take().wake();
  }
  for (auto& alice : alices) {
    std::lock_guard guard(alice->box->lock);
    alice->box->stop = true;
    alice->box->waker.take().wake();
  }
  (void)executor.block_on([](Node* b) -> Async<Unit> {
    // As in the first test, up to about 5 s for the driver to destroy Bob's socket while the
    // executor still runs.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard guard(b->box->lock);
        if (!b->box->socket) break;
      }
      co_await R::delay(10ms);
    }
    co_return Unit{};
  }(bob.get()));
  executor.shutdown();
}

}  // namespace
}  // namespace korvalen_core::transport::ssu2
