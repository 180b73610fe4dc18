// How a transit role paces itself, each role run by its start routine and polled by the test on
// a simulated clock: messages can wait in the channel while the lifetime ends (as when the
// role's worker is busy), and more messages can wait than one wake-up takes.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "korvalen-core/crypto/aes/cbc.hpp"
#include "korvalen-core/crypto/aes/ecb.hpp"
#include "korvalen-core/events/event_manager.hpp"
#include "korvalen-core/i2np/tunnel/data.hpp"
#include "korvalen-core/i2np/tunnel_gateway.hpp"
#include "korvalen-core/primitives/wire.hpp"
#include "korvalen-core/tunnel/testing/sim_transit.hpp"
#include "korvalen-core/tunnel/transit/manager.hpp"
#include "korvalen-base/metrics/recorder.hpp"
#include "korvalen-base/task/channel.hpp"
#include "korvalen-base/task/oneshot.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace korvalen_core::tunnel::transit {
namespace {

using R = korvalen_runtime::sim::SimRuntime;
using i2np::HopRole;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr std::uint32_t kTunnelId = 3100;
constexpr std::uint32_t kNextTunnelId = 3200;

std::array<std::uint8_t, 32> filled(std::uint8_t b) {
  std::array<std::uint8_t, 32> a;
  a.fill(b);
  return a;
}

struct CountingTarget : korvalen_base::task::WakeTarget {
  int wakes = 0;
  void wake() noexcept override { ++wakes; }
};

// What the creator does for an outbound endpoint in advance: removes the hop's layer, which the
// hop then adds back.
void remove_layer(const TunnelKeys& keys, Bytes& payload) {
  auto iv = std::span<std::uint8_t, 16>(payload.data() + 4, 16);
  auto ecb = crypto::aes::ecb::Aes::new_decryptor(keys.iv_key.span());
  std::array<std::uint8_t, 16> iv1;
  std::copy(iv.begin(), iv.end(), iv1.begin());
  ecb.decrypt_in_place(iv1);
  crypto::aes::cbc::Aes::new_decryptor(keys.layer_key.span(), iv1).decrypt_in_place(std::span(payload).subspan(20));
  ecb.decrypt_in_place(iv1);
  std::copy(iv1.begin(), iv1.end(), iv.begin());
}

class RoleBench {
 public:
  // `channel_slots` 0: the transit channel the routing table gives a build record's tunnel (64
  // messages, 128 KiB). A larger plain channel stands in for the senders on other workers that
  // refill the channel while the role works.
  RoleBench(HopRole role, std::size_t channel_slots) : role_(role) {
    sim.set_wall_clock_start(1'900'000'000s);
    auto [manager_tx, manager_rx] = korvalen_base::task::channel<TunnelManagerMessage>(kManagerChannelCapacity);
    auto [transit_tx, transit_rx] = korvalen_base::task::channel<i2np::Message>(kTransitChannelCapacity);
    manager_rx_.emplace(std::move(manager_rx));
    transit_rx_.emplace(std::move(transit_rx));
    routing_table_.emplace(primitives::RouterId::from(filled(1)), std::move(manager_tx), std::move(transit_tx));
    TunnelReceiver receiver;
    if (channel_slots == 0) {
      receiver = routing_table_->try_insert_tunnel(ids::TunnelId(kTunnelId)).value();
    } else {
      auto [tx, rx] = korvalen_base::task::channel<i2np::Message>(channel_slots);
      plain_tx_.emplace(std::move(tx));
      receiver = TunnelReceiver(std::move(rx));
    }
    keys_.iv_key = crypto::SecretBytes<32>(filled(0x31));
    keys_.layer_key = crypto::SecretBytes<32>(filled(0x32));
    auto events = events::EventManager<R>::create(std::nullopt);
    event_manager_.emplace(std::move(events.manager));
    auto [dial_tx, dial_rx] = korvalen_base::task::oneshot<korvalen_base::task::Unit>();
    (void)dial_tx.send(korvalen_base::task::Unit{});
    start_.emplace(
        typename TransitTunnelStart<R>::Inputs{role, ids::TunnelId(kTunnelId), ids::TunnelId(kNextTunnelId),
                                               primitives::RouterId::from(filled(9)), keys_, *routing_table_,
                                               std::move(receiver), std::move(events.handle),
                                               TransitShared<R>(korvalen_base::metrics::MetricsHandle::for_recorder(recorder_),
                                                                TransitLimits{})},
        std::move(dial_rx));
  }

  // One wake-up of the tunnel's task; the first starts the role and its 620 s.
  korvalen_base::task::Poll<TransitTunnelEnded> poll() { return start_->poll(cx_); }
  int wakes() const { return target_->wakes; }

  // One message the role can use, for the next router.
  i2np::Message usable(std::uint32_t n) const {
    // Far from expiry, so that nothing but the tunnel's own lifetime can stop it.
    const auto inner_expiration = std::chrono::floor<std::chrono::seconds>(R::time_since_epoch()) + 3600s;
    i2np::Message m;
    m.message_id = n;
    m.expiration = inner_expiration;
    if (role_ == HopRole::Participant) {
      m.message_type = i2np::MessageType::TunnelData;
      m.payload.assign(1028, static_cast<std::uint8_t>(n));
      primitives::wire::store_be32(m.payload.data(), kTunnelId);
      return m;
    }
    i2np::Message inner{i2np::MessageType::Data, 1000 + n, inner_expiration, Bytes(40, static_cast<std::uint8_t>(n))};
    const auto standard = i2np::Message::serialize_standard(inner).value();
    if (role_ == HopRole::InboundGateway) {
      m.message_type = i2np::MessageType::TunnelGateway;
      m.payload = i2np::TunnelGateway{ids::TunnelId(kTunnelId), standard}.serialize().value();
      return m;
    }
    std::array<std::uint8_t, 1028> padding;
    padding.fill(0x11);
    auto payloads = i2np::tunnel::TunnelDataBuilder(ids::TunnelId(kTunnelId))
                        .with_router_delivery(filled(0x70), standard)
                        .build(padding)
                        .value();
    EXPECT_EQ(payloads.size(), 1u);
    m.message_type = i2np::MessageType::TunnelData;
    m.payload = std::move(payloads.front());
    remove_layer(keys_, m.payload);
    return m;
  }

  void deliver(i2np::Message message) {
    if (plain_tx_) {
      EXPECT_FALSE(plain_tx_->try_send(std::move(message)));
    } else {
      EXPECT_TRUE(routing_table_->route_local(std::move(message)).ok());
    }
  }

  // Messages the role handed on since the last call.
  std::size_t forwarded() {
    std::size_t n = 0;
    for (auto next = manager_rx_->try_recv(); next.ok(); next = manager_rx_->try_recv()) ++n;
    return n;
  }

  // Declared first, so that it is dropped last.
  korvalen_runtime::sim::Simulation sim{21};

 private:
  HopRole role_;
  std::shared_ptr<korvalen_base::metrics::Recorder> recorder_ = std::make_shared<korvalen_base::metrics::Recorder>();
  std::shared_ptr<CountingTarget> target_ = std::make_shared<CountingTarget>();
  korvalen_base::task::Waker waker_{target_};
  korvalen_base::task::Context cx_{waker_};
  std::optional<ManagerReceiver> manager_rx_;
  std::optional<MessageReceiver> transit_rx_;
  std::optional<TunnelRoutingTable> routing_table_;
  std::optional<MessageSender> plain_tx_;
  TunnelKeys keys_;
  std::optional<events::EventManager<R>> event_manager_;
  std::optional<TransitTunnelStart<R>> start_;
};

const HopRole kRoles[] = {HopRole::Participant, HopRole::InboundGateway, HopRole::OutboundEndpoint};

// The lifetime is looked at before every message: what still waits in the channel when the
// 620 s have passed is not handed on, however much there is.
TEST(TransitRolePacing, MessagesWaitingPastTheLifetimeAreNotHandedOn) {
  for (const auto role : kRoles) {
    SCOPED_TRACE(i2np::debug(role));
    RoleBench bench(role, 0);
    ASSERT_TRUE(bench.poll().is_pending());
    bench.sim.run_for(619s);
    bench.deliver(bench.usable(1));
    ASSERT_TRUE(bench.poll().is_pending());
    ASSERT_EQ(bench.forwarded(), 1u);  // alive until then, and the messages are usable

    for (std::uint32_t i = 0; i < 40; ++i) bench.deliver(bench.usable(10 + i));
    bench.sim.run_for(2s);
    auto ended = bench.poll();
    ASSERT_TRUE(ended.is_ready());
    const auto output = ended.take();
    EXPECT_EQ(output.tunnel_id, ids::TunnelId(kTunnelId));
    EXPECT_TRUE(output.started);
    EXPECT_EQ(bench.forwarded(), 0u);
  }
}

// One wake-up hands on at most 64 messages and asks to be polled again; the rest follow on the
// next wake-ups, none lost.
TEST(TransitRolePacing, OneWakeUpTakesAtMost64MessagesAndYields) {
  for (const auto role : kRoles) {
    SCOPED_TRACE(i2np::debug(role));
    RoleBench bench(role, 256);
    ASSERT_TRUE(bench.poll().is_pending());
    for (std::uint32_t i = 0; i < 150; ++i) bench.deliver(bench.usable(i));
    const int wakes_before = bench.wakes();
    ASSERT_TRUE(bench.poll().is_pending());
    EXPECT_EQ(bench.forwarded(), kMessagesPerWake);
    EXPECT_GT(bench.wakes(), wakes_before);  // it woke itself: the channel is not empty
    ASSERT_TRUE(bench.poll().is_pending());
    EXPECT_EQ(bench.forwarded(), kMessagesPerWake);
    ASSERT_TRUE(bench.poll().is_pending());
    EXPECT_EQ(bench.forwarded(), 150 - 2 * kMessagesPerWake);
  }
}

}  // namespace
}  // namespace korvalen_core::tunnel::transit
