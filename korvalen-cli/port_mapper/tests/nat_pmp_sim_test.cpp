// The NAT-PMP mapper and the PortMapper on the simulated runtime, against a simulated gateway host
// that answers as RFC 6886 describes and can be told to change its address, grant less, stay silent
// or grant another port.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "korvalen-base/log/capture.hpp"
#include "korvalen-base/task/async.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-cli/port_mapper/nat_pmp/mapper.hpp"
#include "korvalen-cli/port_mapper/port_mapper.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace {

using namespace std::chrono_literals;
using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;
using korvalen_base::task::Async;
using korvalen_base::task::Context;
using korvalen_base::task::Poll;
using korvalen_cli::port_mapper::MapperHandover;
using korvalen_cli::port_mapper::MapperLaunchers;
using korvalen_cli::port_mapper::PortMapper;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::Simulation;
using Mapper = korvalen_cli::port_mapper::nat_pmp::NatPmpMapper<SimRuntime>;

const IpAddr kGatewayIp = IpAddr::v4(10, 0, 0, 1);
const IpAddr kRouterIp = IpAddr::v4(10, 0, 0, 2);
constexpr std::uint16_t kNtcp2 = 25115;
constexpr std::uint16_t kSsu2 = 25116;

struct Request {
  std::chrono::nanoseconds at;
  std::vector<std::uint8_t> bytes;
};

// What the simulated gateway does; the test changes it between steps.
struct GatewayState {
  std::array<std::uint8_t, 4> address{127, 77, 0, 1};
  std::uint32_t granted_lifetime = 0;  // 0: as requested
  std::optional<std::uint16_t> granted_port;  // absent: as suggested
  bool silent = false;
  bool refuse = false;  // result code 2, not authorized
  std::vector<Request> requests;

  std::size_t count(std::uint8_t opcode) const {
    std::size_t n = 0;
    for (const auto& r : requests) n += r.bytes.size() >= 2 && r.bytes[1] == opcode;
    return n;
  }
};

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// Written from RFC 6886: opcode 0 answers 12 bytes with the address, opcodes 1 and 2 answer 16
// bytes with the internal port, the mapped port and the lifetime; the epoch counts seconds.
Async<void> gateway(Simulation& sim, std::shared_ptr<GatewayState> state) {
  auto socket = co_await SimRuntime::UdpSocket::bind(SocketAddr(kGatewayIp, 5351));
  std::array<std::uint8_t, 1100> buffer{};
  while (true) {
    auto got = co_await korvalen_base::task::poll_fn(
        [&](Context& cx) { return socket->poll_recv_from(cx, std::span<std::uint8_t>(buffer)); });
    if (!got) co_return;
    std::vector<std::uint8_t> request(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got->first));
    state->requests.push_back({sim.elapsed(), request});
    if (state->silent || request.size() < 2) continue;
    std::vector<std::uint8_t> answer{0, static_cast<std::uint8_t>(128 + request[1]), 0,
                                     static_cast<std::uint8_t>(state->refuse ? 2 : 0)};
    put32(answer, static_cast<std::uint32_t>(sim.elapsed() / 1s));
    if (request[1] == 0) {
      answer.insert(answer.end(), state->address.begin(), state->address.end());
    } else {
      const std::uint16_t internal = static_cast<std::uint16_t>((request[4] << 8) | request[5]);
      const std::uint16_t suggested = static_cast<std::uint16_t>((request[6] << 8) | request[7]);
      const std::uint32_t lifetime = (std::uint32_t{request[8]} << 24) | (std::uint32_t{request[9]} << 16) |
                                     (std::uint32_t{request[10]} << 8) | request[11];
      put16(answer, internal);
      put16(answer, state->granted_port.value_or(suggested));
      put32(answer, state->granted_lifetime != 0 ? state->granted_lifetime : lifetime);
    }
    (void)co_await korvalen_base::task::poll_fn(
        [&](Context& cx) { return socket->poll_send_to(cx, std::span<const std::uint8_t>(answer), got->second); });
  }
}

korvalen_cli::config::PortForwardingConfig config(bool upnp) {
  return {true, upnp, "korvalen", "10.0.0.1", std::nullopt};
}

class NatPmpSim : public ::testing::Test {
 protected:
  NatPmpSim() : gateway_host_(sim_.add_host(kGatewayIp)), router_host_(sim_.add_host(kRouterIp)) {
    gateway_host_.spawn(gateway(sim_, state_));
  }

  // A PortMapper whose NAT-PMP mapper runs on the router host; UPnP is a recorder of the hand-over.
  PortMapper start(bool upnp, std::optional<std::uint16_t> ssu2 = kSsu2) {
    MapperLaunchers launchers;
    launchers.nat_pmp = [this](MapperHandover h) {
      router_host_.spawn(Mapper::run(Mapper(std::move(h), [this](MapperHandover fallen) { upnp_.emplace(std::move(fallen)); })));
    };
    launchers.upnp = [this](MapperHandover h) { upnp_.emplace(std::move(h)); };
    return PortMapper::start(config(upnp), kNtcp2, ssu2, launchers);
  }

  // Every address the mapper has sent so far.
  static std::vector<IpAddr> drain(Simulation& sim, PortMapper& mapper) {
    std::vector<IpAddr> out;
    sim.block_on(korvalen_base::task::poll_fn([&](Context& cx) -> Poll<korvalen_base::task::Unit> {
      while (true) {
        auto next = mapper.poll_address(cx);
        if (next.is_pending()) return korvalen_base::task::Unit{};
        out.push_back(next.take());
      }
    }));
    return out;
  }

  Simulation sim_{7};
  korvalen_runtime::sim::Host& gateway_host_;
  korvalen_runtime::sim::Host& router_host_;
  std::shared_ptr<GatewayState> state_ = std::make_shared<GatewayState>();
  std::optional<MapperHandover> upnp_;
};

TEST_F(NatPmpSim, MapsBothPortsReportsTheAddressAndFollowsItsChanges) {
  korvalen_base::log::CaptureLogs logs;
  auto mapper = start(true);
  sim_.run_for(1s);
  ASSERT_EQ(state_->requests.size(), 3u);
  const std::vector<std::uint8_t> tcp{0, 2, 0, 0, 0x62, 0x1b, 0x62, 0x1b, 0, 0, 0x0e, 0x10};
  const std::vector<std::uint8_t> udp{0, 1, 0, 0, 0x62, 0x1c, 0x62, 0x1c, 0, 0, 0x0e, 0x10};
  EXPECT_EQ(state_->requests[0].bytes, tcp);
  EXPECT_EQ(state_->requests[1].bytes, udp);
  EXPECT_EQ(state_->requests[2].bytes, (std::vector<std::uint8_t>{0, 0}));
  EXPECT_TRUE(logs.contains("ntcp2 port mapped"));
  EXPECT_TRUE(logs.contains("ssu2 port mapped"));
  EXPECT_EQ(drain(sim_, mapper), (std::vector<IpAddr>{IpAddr::v4(127, 77, 0, 1)}));

  // A -> B -> A, each seen at the next check.
  state_->address = {127, 78, 0, 1};
  sim_.run_for(300s);
  state_->address = {127, 77, 0, 1};
  sim_.run_for(300s);
  EXPECT_EQ(drain(sim_, mapper), (std::vector<IpAddr>{IpAddr::v4(127, 78, 0, 1), IpAddr::v4(127, 77, 0, 1)}));
  std::vector<std::pair<std::string, std::string>> changes;
  for (const auto& e : logs.events()) {
    if (e.message == "new external address discovered") changes.emplace_back(*e.field("new_address"), *e.field("previous_address"));
  }
  EXPECT_EQ(changes, (std::vector<std::pair<std::string, std::string>>{{"127.78.0.1", "127.77.0.1"}, {"127.77.0.1", "127.78.0.1"}}));

  // An unchanged address is asked for but neither logged nor sent.
  sim_.run_for(300s);
  EXPECT_EQ(state_->count(0), 4u);
  EXPECT_TRUE(drain(sim_, mapper).empty());
  EXPECT_EQ(logs.count("new external address discovered"), 2u);
}

// The renewal follows the granted lifetime: 3,590 s for the full hour, half of a shorter grant, so
// that a 600-s grant does not lapse for most of the hour.
TEST_F(NatPmpSim, RenewsBeforeTheGrantedLifetimeRunsOut) {
  struct Case {
    std::uint32_t granted;
    std::chrono::seconds first_renewal;
  };
  for (const Case c : {Case{0, 3590s}, Case{600, 300s}, Case{60, 60s}}) {
    Simulation sim(11);
    auto& gateway_host = sim.add_host(kGatewayIp);
    auto& router_host = sim.add_host(kRouterIp);
    auto state = std::make_shared<GatewayState>();
    state->granted_lifetime = c.granted;
    gateway_host.spawn(gateway(sim, state));
    MapperLaunchers launchers;
    launchers.nat_pmp = [&](MapperHandover h) { router_host.spawn(Mapper::run(Mapper(std::move(h), nullptr))); };
    auto mapper = PortMapper::start(config(false), kNtcp2, kSsu2, launchers);
    sim.run_for(c.first_renewal - 1s);
    EXPECT_EQ(state->count(2), 1u) << c.granted;
    sim.run_for(2s);
    EXPECT_EQ(state->count(2), 2u) << c.granted;
    EXPECT_EQ(state->count(1), 2u) << c.granted;
  }
}

TEST_F(NatPmpSim, ACheckWithoutAnswerKeepsTheAddress) {
  korvalen_base::log::CaptureLogs logs;
  auto mapper = start(true);
  sim_.run_for(1s);
  EXPECT_EQ(drain(sim_, mapper).size(), 1u);
  state_->silent = true;
  state_->address = {127, 78, 0, 1};
  sim_.run_for(300s + 16s);
  EXPECT_EQ(logs.count("operation timed out"), 3u);
  EXPECT_EQ(state_->count(0), 2u) << "a timed-out attempt drives the same request on";
  // The next check comes 300 s after this one ended, and it sees the new address.
  state_->silent = false;
  sim_.run_for(297s);
  EXPECT_EQ(state_->count(0), 2u);
  sim_.run_for(3s);
  EXPECT_EQ(drain(sim_, mapper), (std::vector<IpAddr>{IpAddr::v4(127, 78, 0, 1)}));
  EXPECT_FALSE(upnp_) << "failures after start-up never lead to the fallback";
}

TEST_F(NatPmpSim, ASilentGatewayHandsTheSameChannelsToUpnp) {
  korvalen_base::log::CaptureLogs logs;
  state_->silent = true;
  auto mapper = start(true);
  sim_.run_for(14s);
  EXPECT_FALSE(upnp_);
  sim_.run_for(2s);
  ASSERT_TRUE(upnp_);
  EXPECT_EQ(logs.count("operation timed out"), 3u);
  EXPECT_TRUE(logs.contains("nat-pmp failed, switching to upnp"));
  ASSERT_EQ(state_->requests.size(), 1u) << "one request, driven on through three attempts";
  EXPECT_EQ(upnp_->config, config(true));
  EXPECT_EQ(upnp_->ntcp2_port, kNtcp2);
  EXPECT_EQ(upnp_->ssu2_port, kSsu2);
  // What UPnP sends reaches the PortMapper, and its shutdown request too.
  ASSERT_FALSE(upnp_->address_tx.try_send(IpAddr::v4(127, 78, 0, 1)).has_value());
  EXPECT_EQ(drain(sim_, mapper), (std::vector<IpAddr>{IpAddr::v4(127, 78, 0, 1)}));
  auto wait = mapper.shutdown();
  auto completion = upnp_->shutdown_rx.try_recv();
  ASSERT_TRUE(completion);
  (void)completion->send(korvalen_base::task::Unit{});
  EXPECT_TRUE(sim_.block_on(std::move(wait), 1s));
}

// A refusal ends the attempt at once and the next attempt sends a new request; the first failing
// exchange decides, the later ones are not tried.
TEST_F(NatPmpSim, ARefusingGatewayGetsThreeRequestsThenTheFallback) {
  korvalen_base::log::CaptureLogs logs;
  state_->refuse = true;
  auto mapper = start(true);
  sim_.run_for(1s);
  ASSERT_TRUE(upnp_);
  EXPECT_EQ(logs.count("operation failed"), 3u);
  EXPECT_EQ(logs.find("operation failed")->field("error"), "result code 2");
  EXPECT_EQ(state_->count(2), 3u);
  EXPECT_EQ(state_->requests.size(), 3u);
}

TEST_F(NatPmpSim, WithoutUpnpAFailedStartEndsThePortMapper) {
  korvalen_base::log::CaptureLogs logs;
  state_->silent = true;
  auto mapper = start(false);
  sim_.run_for(16s);
  EXPECT_TRUE(logs.contains("nat-pmp failed and upnp not enabled, shutting down port mapper"));
  EXPECT_TRUE(drain(sim_, mapper).empty());
  EXPECT_TRUE(sim_.block_on(mapper.shutdown(), 1ms)) << "no mapper left to wait for";
}

// A gateway's grant of another port is not logged as the port mapped; an address of 0.0.0.0 (not
// known yet) is never published and counts as unusable.
TEST_F(NatPmpSim, AnotherPortOrAnUnknownAddressIsNotTakenAsDone) {
  korvalen_base::log::CaptureLogs logs;
  state_->granted_port = 40000;
  state_->address = {0, 0, 0, 0};
  auto mapper = start(true, std::nullopt);
  sim_.run_for(1s);
  const auto warned = logs.find("gateway mapped another external port");
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->field("requested"), "25115");
  EXPECT_EQ(warned->field("granted"), "40000");
  EXPECT_FALSE(logs.contains("ntcp2 port mapped"));
  EXPECT_EQ(state_->count(1), 0u) << "no SSU2 port, no UDP mapping";
  EXPECT_TRUE(drain(sim_, mapper).empty());
  EXPECT_TRUE(upnp_) << "an unusable first address hands over to UPnP";
}

// The 65th address waits until the run loop takes one; the loop does not go on meanwhile.
TEST_F(NatPmpSim, SixtyFiveUnreadAddressesHoldTheMapper) {
  auto mapper = start(true);
  sim_.run_for(1s);
  for (int i = 1; i <= 70; ++i) {
    state_->address = {127, 77, static_cast<std::uint8_t>(i), 1};
    sim_.run_for(300s);
  }
  // 64 queued, the 65th waiting: the check that found it was the last one made.
  EXPECT_EQ(state_->count(0), 65u);
  const auto read = drain(sim_, mapper);
  ASSERT_EQ(read.size(), 64u);
  EXPECT_EQ(read.front(), IpAddr::v4(127, 77, 0, 1));
  EXPECT_EQ(read.back(), IpAddr::v4(127, 77, 63, 1));
  // The freed slot lets the waiting send through, and the checks go on from there.
  sim_.run_for(1ms);
  EXPECT_EQ(drain(sim_, mapper), (std::vector<IpAddr>{IpAddr::v4(127, 77, 64, 1)}));
  EXPECT_EQ(state_->count(0), 65u);
  sim_.run_for(301s);
  EXPECT_EQ(drain(sim_, mapper), (std::vector<IpAddr>{IpAddr::v4(127, 77, 70, 1)}));
}

TEST_F(NatPmpSim, ShutdownTwiceAndADroppedPortMapper) {
  {
    korvalen_base::log::CaptureLogs logs;
    auto mapper = start(true);
    sim_.run_for(1s);
    EXPECT_TRUE(sim_.block_on(mapper.shutdown(), 1s));
    EXPECT_EQ(logs.count("shutting down nat-pmp port manager"), 1u);
    EXPECT_TRUE(sim_.block_on(mapper.shutdown(), 1ms)) << "the second call returns at once";
    const auto before = state_->requests.size();
    sim_.run_for(4000s);
    EXPECT_EQ(state_->requests.size(), before) << "nothing is removed or renewed after the shutdown";
    EXPECT_EQ(logs.count("shutting down nat-pmp port manager"), 1u);
  }
  state_->requests.clear();
  korvalen_base::log::CaptureLogs logs;
  {
    auto mapper = start(true);
    sim_.run_for(1s);
  }
  sim_.run_for(4000s);
  EXPECT_EQ(state_->requests.size(), 3u) << "a dropped PortMapper ends the mapper at once";
  EXPECT_FALSE(logs.contains("shutting down nat-pmp port manager"));
}

TEST(PortMapperSelection, DisabledRunsNoMapper) {
  Simulation sim(3);
  for (const auto& config : {std::optional<korvalen_cli::config::PortForwardingConfig>(),
                             std::optional<korvalen_cli::config::PortForwardingConfig>({false, false, "korvalen"})}) {
    korvalen_base::log::CaptureLogs logs;
    int started = 0;
    MapperLaunchers launchers{[&](MapperHandover) { ++started; }, [&](MapperHandover) { ++started; }};
    auto mapper = PortMapper::start(config, kNtcp2, kSsu2, launchers);
    EXPECT_EQ(started, 0);
    EXPECT_TRUE(logs.contains("port forwarding disabled"));
    EXPECT_FALSE(sim.block_on(korvalen_base::task::poll_fn([&](Context& cx) { return mapper.poll_address(cx); }), 1s));
    EXPECT_TRUE(sim.block_on(mapper.shutdown(), 1ms));
  }
  // UPnP alone: no NAT-PMP.
  std::vector<std::string> started;
  MapperLaunchers launchers{[&](MapperHandover) { started.emplace_back("nat-pmp"); },
                            [&](MapperHandover) { started.emplace_back("upnp"); }};
  (void)PortMapper::start(korvalen_cli::config::PortForwardingConfig{false, true, "korvalen"}, kNtcp2, kSsu2, launchers);
  (void)PortMapper::start(korvalen_cli::config::PortForwardingConfig{true, false, "korvalen"}, kNtcp2, kSsu2, launchers);
  EXPECT_EQ(started, (std::vector<std::string>{"upnp", "nat-pmp"}));
}

}  // namespace
