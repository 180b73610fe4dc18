// A peer that speaks NTCP2 to a running floodfill, as a process of its own on the production
// runtime: it asks the floodfill for a router it holds and for an unknown key, then sends
// malformed, mis-keyed, stale, far-future, foreign and replayed router infos and a garbage
// lookup, and checks that none is acknowledged or kept and that the floodfill still answers with
// the router's newer bytes. A good store at the end must be acknowledged on the same session.
//
//   floodfill_peer --floodfill F1.info --other-floodfill F2.info --router A-first-start.info
//                  [--net-id 99] [--host 127.5.0.1]
//
// Prints one line per step and "bad router <id>" for every refused router, so that a caller can
// check the other floodfill's log for floods; exits 0 when every check held.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "korvalen-core/events/event_manager.hpp"
#include "korvalen-core/i2np/database/search_reply.hpp"
#include "korvalen-core/i2np/database/store.hpp"
#include "korvalen-core/netdb/lookup.hpp"
#include "korvalen-core/netdb/handle/handle.hpp"
#include "korvalen-core/netdb/tests/fixtures.hpp"
#include "korvalen-core/transport/ntcp2/bindings.hpp"
#include "korvalen-core/transport/testing/async_manager.hpp"
#include "korvalen-core/transport/testing/async_ntcp2.hpp"
#include "korvalen-core/transport/transport_manager_builder.hpp"
#include "korvalen-base/metrics/recorder.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"
#include "korvalen-runtime/runtime/executor.hpp"

namespace {

using namespace korvalen_core;
using namespace std::chrono_literals;
using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;
using korvalen_base::task::Async;
using korvalen_base::task::Context;
using korvalen_base::task::Poll;
using korvalen_base::task::Unit;
using primitives::RouterId;
using R = korvalen_runtime::runtime::AsyncRuntime;
using Bytes = std::vector<std::uint8_t>;

// Hand-off between the check coroutine and the tasks spawned beside it. The mutex guards both
// queues; the stop flag is atomic so that tasks can read it without the lock.
struct Shared {
  std::mutex lock;
  std::vector<i2np::Message> received;  // from the floodfill, on either service
  std::vector<Bytes> outgoing;          // to the floodfill
  std::atomic<bool> stop{false};
};

// Reads both subsystem services of the peer's transport manager and sends what the checks queue,
// dialing the floodfill first.
struct PeerTask {
  using Output = Unit;
  transport::TransportService netdb;
  transport::TransportService tunnel;
  RouterId floodfill;
  std::shared_ptr<Shared> shared;
  std::optional<R::Timer> tick;

  // Takes events until the service has none ready. True means it is still open, false that it has
  // ended.
  bool drain(transport::TransportService& service, Context& cx) {
    for (;;) {
      auto next = service.poll_next(cx);
      if (next.is_pending()) return true;
      auto event = next.take();
      if (!event) return false;
      if (auto* batch = std::get_if<transport::SubsystemEvent::I2np>(&event->value)) {
        std::lock_guard guard(shared->lock);
        for (auto& [from, message] : batch->messages) {
          if (from == floodfill) shared->received.push_back(std::move(message));
        }
      }
    }
  }

  // Ends on the stop flag or when either service has ended; otherwise collects incoming messages
  // first and then flushes the queue.
  Poll<Unit> poll(Context& cx) {
    if (shared->stop.load()) return Unit{};
    if (!drain(netdb, cx) || !drain(tunnel, cx)) return Unit{};
    {
      std::lock_guard guard(shared->lock);
      if (!shared->outgoing.empty()) {
        // While unconnected the queue is left intact and the dial is requested again on each poll,
        // so the first lookup can be queued before any session exists.
        if (!tunnel.is_connected(floodfill)) {
          (void)tunnel.connect(floodfill);
        } else {
          for (auto& bytes : shared->outgoing) (void)tunnel.send(floodfill, std::move(bytes));
          shared->outgoing.clear();
        }
      }
    }
    // Pushing to the queue or setting the stop flag wakes nobody, so a timer has to. Polling it
    // once ties it to this task, and it is a member because it must outlive this call.
    tick.emplace(R::timer(50ms));
    (void)tick->poll(cx);
    return korvalen_base::task::Pending;
  }
};

// Reads and drops the manager's commands (the peer's own publication).
struct IgnoreCommands {
  using Output = Unit;
  netdb::NetDbCommandReceiver commands;
  Poll<Unit> poll(Context& cx) {
    for (;;) {
      auto next = commands.poll_recv(cx);
      if (next.is_pending()) return korvalen_base::task::Pending;
      if (!next.take()) return Unit{};
    }
  }
};

// Owns the transport manager and polls it for as long as the checks run. The event manager is held
// to keep it alive and is not polled here.
struct DriveManager {
  using Output = Unit;
  std::unique_ptr<transport::TransportManager<R>> manager;
  std::shared_ptr<events::EventManager<R>> events;
  std::shared_ptr<Shared> shared;
  std::optional<R::Timer> tick;
  Poll<Unit> poll(Context& cx) {
    if (shared->stop.load()) {
      manager.reset();
      return Unit{};
    }
    if (manager->poll(cx).is_ready()) return Unit{};
    // Unlike the peer task's timer, this one is replaced only once it has fired. It bounds the
    // delay before the stop flag is noticed to about 100 ms.
    if (!tick || tick->poll(cx).is_ready()) {
      tick.emplace(R::timer(100ms));
      (void)tick->poll(cx);
    }
    return korvalen_base::task::Pending;
  }
};

struct Inputs {
  Bytes floodfill;        // F1's router info
  Bytes other_floodfill;  // F2's
  Bytes older_router;     // A's router info from its first start
  std::uint8_t net_id = 99;
  IpAddr host = IpAddr::v4(127, 5, 0, 1);
};

// The checks' end of the shared queues. Answers are taken in arrival order without being matched
// to a request, so a check must take its answer before the next one asks.
class Checks {
 public:
  Checks(std::shared_ptr<Shared> shared, RouterId local) : shared_(std::move(shared)), local_(std::move(local)) {}

  // Message ids count up from 1, and each message expires 60 seconds after it is built. The lock
  // is taken after building, so it covers just the push.
  void send(i2np::MessageType type, Bytes payload) {
    auto bytes = i2np::MessageBuilder::short_form()
                     .with_message_type(type)
                     .with_message_id(next_id_++)
                     .with_expiration(R::time_since_epoch() + 60s)
                     .with_payload(payload)
                     .build();
    std::lock_guard guard(shared_->lock);
    shared_->outgoing.push_back(std::move(bytes).value());
  }
  void lookup(std::span<const std::uint8_t, 32> key) {
    send(i2np::MessageType::DatabaseLookup, netdb::direct_router_info_lookup_payload(key, local_));
  }
  // The first message received within `limit`, or nothing.
  Async<std::optional<i2np::Message>> next(std::chrono::milliseconds limit) {
    // Looks at 0, 100, 200 ms and so on, the limit included: 10'000ms means 101 looks and about
    // 10.1 seconds before giving up.
    for (auto waited = 0ms; waited <= limit; waited += 100ms) {
      {
        // The inner scope releases the mutex before the coroutine suspends; holding it across the
        // delay would block the task that fills the queue.
        std::lock_guard guard(shared_->lock);
        if (!shared_->received.empty()) {
          auto message = std::move(shared_->received.front());
          shared_->received.erase(shared_->received.begin());
          co_return message;
        }
      }
      co_await R::delay(100ms);
    }
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<Shared> shared_;
  RouterId local_;
  std::uint32_t next_id_ = 1;
};

// Returns the whole store payload, not just the router info, if it holds a router info of the
// expected identity. The full bytes let a later answer be compared byte for byte.
std::optional<Bytes> stored_bytes(const i2np::Message& message, const RouterId& expected) {
  if (message.message_type != i2np::MessageType::DatabaseStore) return std::nullopt;
  auto store = i2np::database::DatabaseStore::parse<R>(message.payload);
  if (!store) return std::nullopt;
  const auto* info = std::get_if<primitives::RouterInfo>(&store->payload.value);
  if (!info || info->identity.id() != expected) return std::nullopt;
  return message.payload;
}

// Key and router info are separate arguments so that a store can be filed under a key that is not
// its router's. The token and the peer's id say what to acknowledge and to whom.
Bytes store_of(std::span<const std::uint8_t, 32> key, const Bytes& router_info, std::uint32_t token,
               const RouterId& local) {
  return *i2np::database::DatabaseStoreBuilder(
              key, i2np::database::DatabaseStoreKind{
                       i2np::database::DatabaseStoreKind::RouterInfo{*R::gzip_compress(router_info)}})
              .with_reply_type(i2np::database::ReplyType{i2np::database::ReplyType::Router{token, local}})
              .build();
}

// Returns an empty string when every check held, otherwise the reason for the first failure. The
// order of the steps matters: the bytes fetched first are the reference for the later check that
// the replay changed nothing.
Async<std::string> run(Inputs in, std::shared_ptr<Shared> shared) {
  auto f1 = primitives::RouterInfo::parse(in.floodfill);
  auto f2 = primitives::RouterInfo::parse(in.other_floodfill);
  auto older = primitives::RouterInfo::parse(in.older_router);
  if (!f1 || !f2 || !older) co_return "a router info given does not parse";
  const auto f1_id = f1->identity.id();
  const auto a_id = older->identity.id();
  const auto a_key = older->identity.hash();

  // Port 0 lets the system pick a free port. The real one goes into the signed router info, so
  // binding comes before building the router.
  auto listener = co_await R::TcpListener::bind(SocketAddr(in.host, 0));
  if (!listener) co_return "cannot listen on the peer's address";
  const auto local = *listener->local_address();
  // The current time is both the publication time and the seed, which gives a later run a new
  // identity. The routers made below use now_ms + 1 to now_ms + 5, so they differ from the peer
  // and from each other.
  const auto now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(R::time_since_epoch()).count());
  auto peer = netdb::testing::make_router(now_ms, "L", local, {now_ms, in.net_id});
  transport::ntcp2::Ntcp2Context<R> context{
      std::move(listener), local, peer.static_key, peer.iv,
      primitives::RouterAddress::new_published_ntcp2(peer.static_key, peer.iv, local.port(), in.host), in.host, true};
  // PeerTask knows the floodfill just by id; its router info in the storage supplies the address
  // to dial.
  const std::vector<Bytes> known = {in.floodfill};
  auto storage = profile::ProfileStorage<R>::create(known, {});
  auto events = events::EventManager<R>::create(std::nullopt);
  auto ctx = router_context::RouterContext<R>::create(
      storage, peer.id(), peer.bytes, peer.static_key, peer.signing_key, in.net_id, events.handle,
      korvalen_base::metrics::MetricsHandle::for_recorder(std::make_shared<korvalen_base::metrics::Recorder>()));
  // Local addresses must be allowed because the default host is a loopback address.
  transport::TransportManagerBuilder<R> builder(ctx, peer.info, /*allow_local=*/true);
  auto tunnel_service = builder.register_subsystem(subsystem::SubsystemKind::Tunnel);
  auto netdb_service = builder.register_subsystem(subsystem::SubsystemKind::NetDb);
  auto [handle, commands] = netdb::NetDbHandle::channel();
  builder.register_netdb_handle(std::move(handle));
  builder.register_ntcp2(std::move(context));
  R::spawn(IgnoreCommands{std::move(commands)});
  R::spawn(PeerTask{std::move(netdb_service), std::move(tunnel_service), f1_id, shared, std::nullopt});
  R::spawn(DriveManager{std::make_unique<transport::TransportManager<R>>(std::move(builder).build()),
                        std::make_shared<events::EventManager<R>>(std::move(events.manager)), shared, std::nullopt});

  Checks checks(shared, peer.id());
  // The router's stored bytes come back on the peer's own session.
  checks.lookup(a_key);
  // The first wait is longer than the later ones because it includes dialing and the handshake.
  auto first = co_await checks.next(30'000ms);
  if (!first) co_return "no answer to the lookup of the router";
  const auto a_bytes = stored_bytes(*first, a_id);
  if (!a_bytes) co_return "the lookup of the router was not answered with its router info";
  {
    auto store = i2np::database::DatabaseStore::parse<R>(*a_bytes);
    // The replay check needs the floodfill to hold something strictly newer than the file given;
    // equal publication times would prove nothing.
    if (std::get<primitives::RouterInfo>(store->payload.value).published <= older->published)
      co_return "the floodfill answered with the router's first router info";
  }
  std::printf("peer: the floodfill returned the router's stored router info\n");

  // An unknown key: a search reply from the floodfill naming the other floodfill.
  const std::array<std::uint8_t, 32> unknown{};
  checks.lookup(unknown);
  auto missing = co_await checks.next(10'000ms);
  if (!missing || missing->message_type != i2np::MessageType::DatabaseSearchReply)
    co_return "no search reply to the lookup of an unknown key";
  auto reply = i2np::database::DatabaseSearchReply::parse(missing->payload);
  if (!reply) co_return "the search reply does not parse";
  // Compares the full list, so an extra router or a repeated one fails too.
  if (reply->routers != std::vector<RouterId>{f2->identity.id()}) co_return "the search reply does not name just the other floodfill";
  if (RouterId::from(reply->from) != f1_id) co_return "the search reply names another sender";
  std::printf("peer: an unknown key got a search reply naming the other floodfill\n");

  // Bad stores, each asking for an acknowledgement, and garbage.
  using netdb::testing::make_router;
  // Each router is wrong in one way. Stale is 3,700,000 ms old (61 min 40 s), future is 700,000 ms
  // ahead (11 min 40 s), foreign has the next net id, 100 for the default 99, and wrong_key is
  // sent under the other floodfill's hash.
  const auto stale = make_router(now_ms + 1, "L", std::nullopt, {now_ms - 3'700'000, in.net_id});
  const auto future = make_router(now_ms + 2, "L", std::nullopt, {now_ms + 700'000, in.net_id});
  const auto foreign = make_router(now_ms + 3, "L", std::nullopt, {now_ms, static_cast<std::uint8_t>(in.net_id + 1)});
  const auto wrong_key = make_router(now_ms + 4, "L", std::nullopt, {now_ms, in.net_id});
  checks.send(i2np::MessageType::DatabaseStore, store_of(f2->identity.hash(), wrong_key.bytes, 11, peer.id()));
  checks.send(i2np::MessageType::DatabaseStore, store_of(stale.info.identity.hash(), stale.bytes, 12, peer.id()));
  checks.send(i2np::MessageType::DatabaseStore, store_of(future.info.identity.hash(), future.bytes, 13, peer.id()));
  checks.send(i2np::MessageType::DatabaseStore, store_of(foreign.info.identity.hash(), foreign.bytes, 14, peer.id()));
  checks.send(i2np::MessageType::DatabaseStore, store_of(a_key, in.older_router, 15, peer.id()));
  checks.send(i2np::MessageType::DatabaseStore, Bytes(100, 0xab));
  checks.send(i2np::MessageType::DatabaseLookup, Bytes(50, 0xcd));
  // The replayed router is left out, since the floodfill rightly holds a newer version of it. The
  // flush makes the lines visible to a caller during the wait that follows.
  for (const auto* bad : {&wrong_key, &stale, &future, &foreign}) std::printf("bad router %s\n", bad->id().to_string().c_str());
  std::fflush(stdout);
  // Silence for the full wait is the passing result, so any message at all fails. One wait covers
  // the whole batch.
  if (auto answer = co_await checks.next(10'000ms))
    co_return "the floodfill answered a bad store or lookup (message type " +
              std::to_string(static_cast<int>(answer->message_type)) + ")";
  std::printf("peer: no bad store or lookup was acknowledged or answered\n");

  // Nothing was kept: the router's newer bytes, and search replies for the refused routers.
  checks.lookup(a_key);
  auto again = co_await checks.next(10'000ms);
  if (!again || again->payload != *a_bytes) co_return "the floodfill no longer returns the router's newer bytes";
  // Each of these routers is asked for by its own hash. A search reply means it was not found
  // there, and silence is reported as a different failure from a kept router.
  for (const auto* bad : {&wrong_key, &stale, &future, &foreign}) {
    checks.lookup(bad->info.identity.hash());
    auto answer = co_await checks.next(10'000ms);
    if (!answer) co_return "the floodfill stopped answering";
    if (answer->message_type != i2np::MessageType::DatabaseSearchReply) co_return "the floodfill kept a bad router info";
  }
  std::printf("peer: the floodfill kept none of them and still answers\n");

  // A good store is acknowledged on the same session, with its reply token.
  const auto good = make_router(now_ms + 5, "L", std::nullopt, {now_ms, in.net_id});
  checks.send(i2np::MessageType::DatabaseStore, store_of(good.info.identity.hash(), good.bytes, 16, peer.id()));
  auto ack = co_await checks.next(10'000ms);
  // The status payload opens with the acknowledged id in big-endian, so token 16 puts 16 in byte
  // 3. The bad stores used 11 to 15, so a late acknowledgement of one of them fails here. The size
  // test must come before the index.
  if (!ack || ack->message_type != i2np::MessageType::DeliveryStatus || ack->payload.size() < 4 || ack->payload[3] != 16)
    co_return "a good store was not acknowledged";
  std::printf("peer: a good store was acknowledged\n");
  co_return "";
}

std::optional<Bytes> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// Exit status is 0 when every check held, 1 when one failed and 2 for bad arguments or an
// unreadable file.
int main(int argc, char** argv) {
  Inputs inputs;
  bool have[3] = {false, false, false};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--floodfill" || flag == "--other-floodfill" || flag == "--router") {
      auto bytes = read_file(value);
      if (!bytes) {
        std::fprintf(stderr, "floodfill_peer: cannot read %s\n", value.c_str());
        return 2;
      }
      const int slot = flag == "--floodfill" ? 0 : flag == "--other-floodfill" ? 1 : 2;
      (slot == 0 ? inputs.floodfill : slot == 1 ? inputs.other_floodfill : inputs.older_router) = std::move(*bytes);
      have[slot] = true;
    } else if (flag == "--net-id") {
      inputs.net_id = static_cast<std::uint8_t>(std::stoi(value));
    } else if (flag == "--host") {
      auto host = IpAddr::parse(value);
      if (!host) {
        std::fprintf(stderr, "floodfill_peer: bad host %s\n", value.c_str());
        return 2;
      }
      inputs.host = *host;
    } else {
      std::fprintf(stderr, "floodfill_peer: unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  if (!have[0] || !have[1] || !have[2]) {
    std::fprintf(stderr, "usage: floodfill_peer --floodfill F1.info --other-floodfill F2.info --router A.info\n");
    return 2;
  }
  auto shared = std::make_shared<Shared>();
  // Preset to a failure so that a block_on without a result is not taken for success.
  std::string failure = "the peer did not run";
  {
    korvalen_runtime::runtime::Executor executor(2);
    // A coroutine keeps its parameters in its own frame, but captures would stay in the temporary
    // lambda object. Hence the arguments are passed in and nothing is captured.
    auto result = executor.block_on([](Inputs in, std::shared_ptr<Shared> shared) -> Async<std::string> {
      auto outcome = co_await run(std::move(in), shared);
      // Stop is set whatever the outcome. The 300 ms leave time for the 50 ms and 100 ms timers to
      // fire, so that the tasks can notice it and finish before shutdown.
      shared->stop.store(true);
      co_await R::delay(300ms);
      co_return outcome;
    }(std::move(inputs), shared));
    if (result) failure = *result;
    executor.shutdown();
  }
  if (!failure.empty()) {
    std::printf("peer: FAILED: %s\n", failure.c_str());
    return 1;
  }
  std::printf("peer: every check held\n");
  return 0;
}
