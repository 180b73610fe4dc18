// The bridge's UDP socket over real loopback sockets: client datagrams of every size reach their
// session whole, malformed or undeliverable ones are dropped, logged within bounds and counted,
// and datagrams for clients go out to 127.0.0.1 at their port, in order.
#include "korvalen-core/sam/udp/datagram_relay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvalen-base/log/capture.hpp"
#include "korvalen-base/metrics/recorder.hpp"
#include "korvalen-base/task/async.hpp"
#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/error/plain_errors.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"
#include "korvalen-runtime/runtime/executor.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"

// The relay is generic over the runtime: the simulated one builds it too.
template class korvalen_core::sam::udp::DatagramRelay<korvalen_runtime::sim::SimRuntime>;

namespace {

using namespace korvalen_core;
using namespace std::chrono_literals;
using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;
using korvalen_base::task::Async;
using korvalen_base::task::Context;
using korvalen_base::task::Pending;
using korvalen_base::task::Poll;
using korvalen_base::task::poll_fn;
using korvalen_base::task::Unit;
using R = korvalen_runtime::runtime::AsyncRuntime;
using Relay = sam::udp::DatagramRelay<R>;
using Item = sam::protocol::datagram::ClientDatagramItem;
using Bytes = std::vector<std::uint8_t>;

const SocketAddr kLoopback(IpAddr::loopback_v4(), 0);

Bytes pattern(std::size_t len, std::uint8_t seed) {
  Bytes out(len);
  for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 13 + i / 251);
  return out;
}

struct Delivered {
  std::string session_id;
  primitives::Destination destination;
  Bytes payload;
};

// What a test run saw: the datagrams the relay delivered, and those a client received.
struct Seen {
  std::vector<Delivered> delivered;
  std::vector<Bytes> received;
};

struct Fixture {
  crypto::SigningPrivateKey signing = crypto::SigningPrivateKey::random();
  primitives::Destination remote = primitives::Destination::from_verifying_key(signing.public_key());
  std::shared_ptr<korvalen_base::metrics::Recorder> recorder = std::make_shared<korvalen_base::metrics::Recorder>();

  Bytes client_datagram(std::string_view session_id, const Bytes& payload) const {
    const std::string head = "3.0 " + std::string(session_id) + " " + crypto::base64_encode(remote.serialized_bytes()) + "\n";
    Bytes out(head.begin(), head.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }
  std::uint64_t dropped() const {
    return recorder->counter_value(sam::protocol::datagram::metrics::kDroppedDatagramCount).value_or(0);
  }

  // Sends `inbound` from a client socket to the relay and `outbound` from the sessions' side to
  // that client's port; runs until `deliveries` datagrams were delivered and every outbound one
  // was received, or two seconds passed. Sessions named "gone" refuse their datagrams.
  Seen run(std::vector<Bytes> inbound, std::vector<Bytes> outbound, std::size_t deliveries) {
    korvalen_runtime::runtime::Executor executor(2);
    auto seen = executor.block_on([](Fixture* f, std::vector<Bytes> inbound, std::vector<Bytes> outbound,
                                     std::size_t deliveries) -> Async<Seen> {
      auto relay_socket = co_await R::UdpSocket::bind(kLoopback);
      auto client = co_await R::UdpSocket::bind(kLoopback);
      if (!relay_socket || !client) throw std::runtime_error("bind failed");
      auto [tx, rx] = korvalen_base::task::channel<Item>(1024);
      Relay relay(std::move(*relay_socket), std::move(rx), nullptr,
                  korvalen_base::metrics::MetricsHandle::for_recorder(f->recorder));
      const auto relay_address = *relay.local_address();
      const auto client_port = client->local_address()->port();

      for (const auto& datagram : inbound) {
        co_await poll_fn([&](Context& cx) { return client->poll_send_to(cx, datagram, relay_address); });
      }
      for (auto& datagram : outbound) tx.try_send(Item{client_port, std::move(datagram)});

      Seen seen;
      Bytes buffer(70'000);
      auto deadline = R::timer(2s);
      co_await poll_fn([&](Context& cx) -> Poll<Unit> {
        if (deadline.poll(cx).is_ready()) return Unit{};
        (void)relay.poll_receive(cx, [&](sam::parser::ClientDatagram&& datagram) -> std::optional<error::ChannelError> {
          if (datagram.session_id == "gone") return error::ChannelError::DoesntExist;
          seen.delivered.push_back(Delivered{datagram.session_id, datagram.destination,
                                             Bytes(datagram.payload.begin(), datagram.payload.end())});
          return std::nullopt;
        });
        (void)relay.poll_send(cx);
        for (;;) {
          auto received = client->poll_recv_from(cx, buffer);
          if (received.is_pending()) break;
          auto result = received.take();
          if (!result) break;
          seen.received.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(result->first));
        }
        if (seen.delivered.size() >= deliveries && seen.received.size() >= outbound.size()) return Unit{};
        return Pending;
      });
      co_return seen;
    }(this, std::move(inbound), std::move(outbound), deliveries));
    executor.shutdown();
    EXPECT_TRUE(seen.has_value());
    return seen.value_or(Seen{});
  }
};

TEST(DatagramRelay, ClientDatagramsOfAnySizeReachTheirSessionWhole) {
  Fixture f;
  // Past the 4,095 bytes a smaller receive buffer held, up to nearly the largest UDP datagram
  // (65,507 bytes of payload over IPv4, the header included).
  const std::vector<std::size_t> sizes = {0, 1, 4095 - 540, 4096, 5000, 20 * 1024, 64'000};
  std::vector<Bytes> inbound;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    inbound.push_back(f.client_datagram("s" + std::to_string(i), pattern(sizes[i], static_cast<std::uint8_t>(i))));
  }
  const Seen seen = f.run(inbound, {}, sizes.size());
  ASSERT_EQ(seen.delivered.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    EXPECT_EQ(seen.delivered[i].session_id, "s" + std::to_string(i));
    EXPECT_EQ(seen.delivered[i].destination, f.remote);
    ASSERT_EQ(seen.delivered[i].payload.size(), sizes[i]);
    EXPECT_TRUE(seen.delivered[i].payload == pattern(sizes[i], static_cast<std::uint8_t>(i)));
  }
  EXPECT_EQ(f.dropped(), 0u);
}

TEST(DatagramRelay, MalformedAndUndeliverableDatagramsAreDroppedAndTheRestGoesOn) {
  Fixture f;
  korvalen_base::log::CaptureLogs logs;
  Bytes with_option = f.client_datagram("s1", Bytes{'x'});
  const std::string option = " FROM_PORT=1";
  with_option.insert(with_option.end() - 2, option.begin(), option.end());
  const std::vector<Bytes> inbound = {
      Bytes{'3', '.', '0'}, with_option, f.client_datagram("gone", Bytes{'y'}), Bytes(5000, 'z'),
      f.client_datagram("s1", Bytes{'o', 'k'}),
  };
  const Seen seen = f.run(inbound, {}, 1);
  ASSERT_EQ(seen.delivered.size(), 1u);
  EXPECT_EQ(seen.delivered[0].payload, (Bytes{'o', 'k'}));
  EXPECT_EQ(f.dropped(), 4u);
  // The server's limiter lets one line of each kind out per interval.
  EXPECT_EQ(logs.count("malformed datagram"), 1u);
  const auto refused = logs.find("failed to send datagram to active session");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->field("session_id"), "gone");
  EXPECT_EQ(refused->field("error"), error::to_string(error::ChannelError::DoesntExist));
}

TEST(DatagramRelay, DatagramsForClientsGoToTheirLoopbackPortInOrder) {
  Fixture f;
  std::vector<Bytes> outbound;
  for (std::size_t i = 0; i < 100; ++i) outbound.push_back(pattern(1 + i * 37, static_cast<std::uint8_t>(i)));
  outbound.push_back(pattern(20 * 1024, 7));
  const Seen seen = f.run({}, outbound, 0);
  EXPECT_EQ(seen.received, outbound);
}

}  // namespace
