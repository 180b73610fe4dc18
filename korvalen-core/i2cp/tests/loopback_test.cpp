// The I2CP server on the production runtime, over loopback TCP and a fake router whose network
// database answers from lease-set files: what only shows when the server's work takes real time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "korvalen-core/i2cp/testing/async_i2cp.hpp"
#include "korvalen-core/i2cp/tests/fake_router.hpp"
#include "korvalen-core/i2cp/tests/test_client.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"
#include "korvalen-runtime/runtime/executor.hpp"

namespace {

using namespace korvalen_core::i2cp;
using namespace korvalen_core::i2cp::testing;
using namespace std::chrono_literals;
using korvalen_base::task::Async;
using korvalen_runtime::runtime::AsyncRuntime;
using korvalen_runtime::runtime::Executor;
using R = AsyncRuntime;
using Identity = ClientIdentity<R>;

constexpr std::uint8_t kMessagePayload = 31;

// A lease-set directory of its own, removed at the end.
struct LeaseSetDir {
  std::filesystem::path path;
  LeaseSetDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "i2cp-loopback-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~LeaseSetDir() { std::filesystem::remove_all(path); }

  void store(const Identity& identity, const std::vector<korvalen_core::primitives::Lease>& leases) const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name;
    for (const auto byte : identity.destination.id().to_vec()) {
      name += kHex[byte >> 4];
      name += kHex[byte & 15];
    }
    const auto bytes = identity.lease_set(leases);
    std::ofstream(path / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                       static_cast<std::streamsize>(bytes.size()));
  }
};

// The next MessagePayload's body, or nothing within `limit`.
Async<std::optional<Bytes>> next_payload(TestClient<R>& client, korvalen_base::task::Duration limit) {
  for (;;) {
    auto frame = co_await client.next(limit);
    if (!frame) co_return std::nullopt;
    if (frame->type == kMessagePayload) co_return std::move(frame->body);
  }
}

// B answers A's first payload, so B's side of the ratchet session is unconfirmed until A's next
// payload arrives; until then each payload of B goes out as a NewSessionReply (costly: each
// prepares its own receiving tags), of which a session allows 16. A confirms just as B's client
// sends a burst of 40 in one write: B's session must look at its destination's events between
// the burst's messages, or it sends them all unconfirmed and loses most of them.
TEST(I2cpLoopback, ClientBurstDoesNotHoldBackTheDestinationsEvents) {
  LeaseSetDir lease_sets;
  constexpr std::uint32_t kBurst = 40;
  Executor executor(2);
  auto received = executor.block_on([&]() -> Async<std::uint32_t> {
    FakeRouter<R> router;
    router.pools->lease_set_dir = lease_sets.path.string();
    auto [lifetime_tx, lifetime_rx] = korvalen_base::task::oneshot<korvalen_base::task::Unit>();
    auto server = co_await I2cpServer<R>::create("127.0.0.1", 0, router.handles(), std::move(lifetime_rx));
    if (!server.ok()) co_return 0;
    const auto address = *server.value().local_address();
    R::spawn(std::move(server).value());
    R::spawn(std::move(*router.manager_task));
    const Identity a_id;
    const Identity b_id;
    auto a = co_await open_session(address, a_id);
    auto b = co_await open_session(address, b_id);
    if (!a || !b) co_return 0;
    lease_sets.store(a_id, a->leases);
    lease_sets.store(b_id, b->leases);
    (void)co_await a->client.send(send_message_expires(a->session_id, b_id.destination, numbered(0, 16)));
    if (!co_await next_payload(b->client, 10s)) co_return 0;
    (void)co_await b->client.send(send_message_expires(b->session_id, a_id.destination, numbered(0, 16)));
    if (!co_await next_payload(a->client, 10s)) co_return 0;

    Bytes burst;
    for (std::uint32_t n = 1; n <= kBurst; ++n) {
      const auto one = send_message_expires(b->session_id, a_id.destination, numbered(n, 64));
      burst.insert(burst.end(), one.begin(), one.end());
    }
    (void)co_await b->client.send(std::move(burst));
    (void)co_await a->client.send(send_message_expires(a->session_id, b_id.destination, numbered(1, 16)));
    EXPECT_TRUE(co_await next_payload(b->client, 10s));
    std::uint32_t count = 0;
    while (auto body = co_await next_payload(a->client, count == 0 ? 20s : 3s)) {
      ++count;
      EXPECT_EQ(Bytes(body->begin() + 10, body->end()), numbered(count, 64));
    }
    (void)lifetime_tx.send(korvalen_base::task::Unit{});
    co_return count;
  }());
  EXPECT_EQ(received.value_or(0), kBurst);
}

}  // namespace
