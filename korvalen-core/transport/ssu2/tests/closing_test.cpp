// A whole connection end on the simulated runtime: the data-phase task announces the
// connection, ends on the peer's Termination or its idle time, announces the end and hands on
// its termination record; the closing task built from it answers the peer with one unchanging
// datagram for 60 seconds.

#include <memory>

#include <gtest/gtest.h>

#include "korvalen-core/transport/ssu2/session/active/session.hpp"
#include "korvalen-core/transport/ssu2/session/terminating/session.hpp"
#include "korvalen-core/transport/ssu2/tests/data_peer.hpp"
#include "korvalen-base/log/capture.hpp"
#include "korvalen-core/transport/testing/sim_ssu2_session.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace korvalen_core::transport::ssu2 {
namespace {

using namespace std::chrono_literals;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::Simulation;
using korvalen_base::task::Duration;
using Kind = error::TerminationReason::Kind;
using Session = Ssu2Session<SimRuntime>;
using Terminating = TerminatingSsu2Session<SimRuntime>;
using testing::DataPeer;

const auto kPeerAddress = *korvalen_base::net::SocketAddr::parse("10.0.0.2:5000");
// Simulated wall clock at the start. Message expirations are given relative to it, so kWallStart +
// 1h is still ahead when the message arrives.
constexpr Duration kWallStart = std::chrono::seconds(1'700'000'000);

struct Observed {
  std::optional<error::TerminationReason> reason;
  bool peer_terminated = false;
  std::uint32_t pkt_num = 0;
  std::optional<Duration> closing_started;
  std::optional<Duration> closing_ended;
  std::optional<Terminating::Output> output;
};

// What the socket does with a session: runs it, then closes the connection from its record.
struct SocketStandIn {
  using Output = korvalen_base::task::Unit;
  // Context and sender are optional so that the first poll can move them into the session; they
  // are not used again after that.
  std::optional<Ssu2SessionContext> context;
  std::optional<korvalen_base::task::Sender<Ssu2Packet>> pkt_tx;
  subsystem::SubsystemHandle subsystems;
  Ssu2SessionOptions options;
  std::shared_ptr<Observed> observed;
  std::optional<korvalen_base::task::Async<TerminationContext>> running;
  std::optional<Terminating> closing;

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    // The session is created on the first poll, so its construction already happens inside the
    // simulated runtime.
    if (!running && !closing) {
      running.emplace(Session::run(Session(std::move(*context), std::move(*pkt_tx), subsystems, options)));
    }
    if (running) {
      auto done = running->poll(cx);
      if (done.is_pending()) return korvalen_base::task::Pending;
      auto record = done.take();
      running.reset();
      // These fields have to be copied out before the record is moved into the closing task below.
      observed->reason = record.reason;
      observed->peer_terminated = record.peer_terminated;
      observed->pkt_num = record.pkt_num;
      observed->closing_started = SimRuntime::now().since_start();
      closing.emplace(Terminating::create(std::move(record)));
    }
    // Reached in the same poll in which the session ended. The new closing task must be polled
    // right away, since returning Pending without that would leave nothing registered to wake this
    // task.
    auto ended = closing->poll(cx);
    if (ended.is_pending()) return korvalen_base::task::Pending;
    observed->closing_ended = SimRuntime::now().since_start();
    observed->output = ended.take();
    return Output{};
  }
};

class Closing : public ::testing::Test {
 protected:
  void start(Ssu2SessionOptions options = {}) {
    sim_.set_wall_clock_start(kWallStart);
    auto [out_tx, out_rx] = korvalen_base::task::channel<Ssu2Packet>(8192);
    auto [in_tx, in_rx] = korvalen_base::task::channel<Ssu2Packet>(256);
    auto [ev_tx, ev_rx] = korvalen_base::task::channel<subsystem::InnerSubsystemEvent>(4096);
    out_rx_.emplace(std::move(out_rx));
    inbox_.emplace(std::move(in_tx));
    events_.emplace(std::move(ev_rx));
    subsystem::SubsystemHandle handle;
    handle.add_subsystem(std::move(ev_tx));
    sim_.spawn(SocketStandIn{peer_.context(kPeerAddress, std::move(in_rx)), std::move(out_tx), handle, options,
                             observed_, std::nullopt, std::nullopt});
    sim_.run_for(10ms);
  }

  // Seals the payload under the peer's next packet number and lets the session react for 10ms.
  // try_send returns an error when it fails, hence the ASSERT_FALSE.
  void deliver_blocks(const std::vector<std::uint8_t>& payload) {
    ASSERT_FALSE(inbox_->try_send(Ssu2Packet{peer_.seal(payload), kPeerAddress}));
    sim_.run_for(10ms);
  }
  // One padding block of 3 + 5 = 8 bytes: a valid Data packet that carries nothing to act on.
  void deliver_padding() { deliver_blocks({0xfe, 0, 5, 0, 0, 0, 0, 0}); }
  void deliver_termination(std::uint8_t code) {
    std::vector<std::uint8_t> p;
    testing::append_termination(p, code, 1);
    deliver_blocks(p);
  }

  // Drains the channel, so each call returns only what was sent since the previous one.
  std::vector<std::vector<std::uint8_t>> sent() {
    std::vector<std::vector<std::uint8_t>> out;
    while (auto item = out_rx_->try_recv()) out.push_back(std::move(item->pkt));
    return out;
  }

  // The kinds of subsystem events in order: 'E'stablished (with the session's remote address;
  // 'e' without), 'C'losed, 'M'essages.
  std::string event_kinds() {
    // Drains the events as well; an empty string means nothing new since the last call.
    std::string kinds;
    while (auto event = events_->try_recv()) {
      if (auto* up = std::get_if<subsystem::InnerSubsystemEvent::ConnectionEstablished>(&event->value)) {
        kinds += up->address ? 'E' : 'e';
      }
      if (std::holds_alternative<subsystem::InnerSubsystemEvent::ConnectionClosed>(event->value)) kinds += 'C';
      if (std::holds_alternative<subsystem::InnerSubsystemEvent::I2np>(event->value)) kinds += 'M';
    }
    return kinds;
  }

  // The Termination block of a datagram the closing task sent.
  std::optional<Block::Termination> termination_of(const std::vector<std::uint8_t>& datagram) {
    auto opened = peer_.open(datagram);
    if (!opened) return std::nullopt;
    for (const auto& b : opened->blocks) {
      if (const auto* t = b.get<Block::Termination>()) return *t;
    }
    return std::nullopt;
  }

  // Declared before the simulation and therefore destroyed after it, so logs are still captured
  // while the tasks are torn down.
  korvalen_base::log::CaptureLogs logs_;
  Simulation sim_{11};
  DataPeer peer_;
  std::shared_ptr<Observed> observed_ = std::make_shared<Observed>();
  std::optional<korvalen_base::task::Receiver<Ssu2Packet>> out_rx_;
  std::optional<korvalen_base::task::Sender<Ssu2Packet>> inbox_;
  std::optional<subsystem::EventReceiver> events_;
};

TEST_F(Closing, PeerTerminationIsAnsweredWithTerminationReceivedAndTheSameDatagramFor60Seconds) {
  start();
  std::vector<std::uint8_t> message;
  // Expires an hour after the simulated start, so it is delivered and shows up as the M below.
  testing::append_i2np(message, testing::short_message(1, 40, kWallStart + 1h));
  deliver_blocks(message);
  deliver_termination(3);
  ASSERT_EQ(observed_->reason, error::TerminationReason(Kind::RouterShutdown));
  EXPECT_TRUE(observed_->peer_terminated);
  EXPECT_EQ(event_kinds(), "EMC");

  auto first = sent();
  // Covers everything since the start, so this also shows that the message got no separate ACK
  // datagram.
  ASSERT_EQ(first.size(), 1u);
  const auto termination = termination_of(first[0]);
  ASSERT_TRUE(termination);
  EXPECT_EQ(termination->reason, 1) << "the peer hears that we received its termination, not its own reason";
  // Both the message packet and the packet with the Termination count as valid.
  EXPECT_EQ(termination->num_valid_pkts, 2u);
  EXPECT_EQ(peer_.open(first[0])->pkt_num, observed_->pkt_num);

  // Data packets get the very same datagram; those carrying a Termination, forged ones and
  // handshake messages get nothing.
  deliver_blocks(message);
  deliver_padding();
  deliver_termination(1);
  auto forged = peer_.seal(std::vector<std::uint8_t>{0xfe, 0, 5, 0, 0, 0, 0, 0});
  // Byte 20 lies behind the 16-byte header, in the sealed part, so the packet no longer
  // authenticates.
  forged[20] ^= 1;
  ASSERT_FALSE(inbox_->try_send(Ssu2Packet{forged, kPeerAddress}));
  sim_.run_for(10ms);
  const auto answers = sent();
  // Four datagrams went in: the message and the padding are answered, the Termination and the
  // forged one are not.
  ASSERT_EQ(answers.size(), 2u);
  // Equality covers the packet number and the tag too, so the stored datagram is repeated and not
  // sealed anew.
  for (const auto& a : answers) EXPECT_EQ(a, first[0]);
  EXPECT_EQ(event_kinds(), "") << "nothing reaches the subsystems after the end";
  EXPECT_EQ(logs_.count("failed to handle packet"), 1u);

  // Traffic does not extend the 60 seconds.
  sim_.run_for(50s);
  deliver_padding();
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_FALSE(observed_->output);
  // This passes 65 seconds since closing began. Had the padding at about 50 seconds restarted the
  // timer, the task would run until about 110 and there would be no output yet.
  sim_.run_for(15s);
  ASSERT_TRUE(observed_->output);
  EXPECT_EQ(*observed_->closing_ended - *observed_->closing_started, 60s);
  EXPECT_TRUE(logs_.contains("shutting down session"));
  EXPECT_TRUE(inbox_->try_send(Ssu2Packet{peer_.seal(std::vector<std::uint8_t>(8)), kPeerAddress}))
      << "the connection's inbox is gone with the task";
}

// Code 1 is itself the answer to a Termination, so replying at once would only acknowledge an
// acknowledgement.
TEST_F(Closing, TerminationReceivedGetsNoImmediateAnswer) {
  start();
  deliver_termination(1);
  ASSERT_EQ(observed_->reason, error::TerminationReason(Kind::TerminationReceived));
  EXPECT_EQ(sent().size(), 0u);
  // A later Data packet still hears the stored Termination.
  deliver_padding();
  const auto later = sent();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(termination_of(later[0])->reason, 1);
}

// Datagrams that wait in the inbox behind the Termination, read in the same go as it, still reach
// the closing exchange in order: each Data packet hears the stored Termination, the repeated
// Termination nothing.
TEST_F(Closing, DatagramsQueuedBehindTheTerminationAreHandledByTheClosingExchange) {
  start();
  const auto termination = [] {
    std::vector<std::uint8_t> p;
    testing::append_termination(p, 1, 1);
    return p;
  }();
  const std::vector<std::uint8_t> padding{0xfe, 0, 5, 0, 0, 0, 0, 0};
  // The simulation does not run between the sends, so all five wait in the inbox together. The
  // first Termination ends the session, and of the four behind it the three padding packets are
  // answered. Each is sealed separately and has its own packet number.
  for (const auto* payload : {&termination, &padding, &termination, &padding, &padding}) {
    ASSERT_FALSE(inbox_->try_send(Ssu2Packet{peer_.seal(*payload), kPeerAddress}));
  }
  sim_.run_for(10ms);
  ASSERT_EQ(observed_->reason, error::TerminationReason(Kind::TerminationReceived));
  const auto answers = sent();
  ASSERT_EQ(answers.size(), 3u);
  for (const auto& a : answers) EXPECT_EQ(termination_of(a)->reason, 1);
  EXPECT_EQ(event_kinds(), "EC");
}

TEST_F(Closing, IdleSessionEndsAndSendsItsOwnReason) {
  start({.idle_timeout = 5min});
  // start() has already run for 10ms, so this ends just past the five-minute limit.
  sim_.run_for(5min);
  ASSERT_EQ(observed_->reason, error::TerminationReason(Kind::IdleTimeout));
  EXPECT_FALSE(observed_->peer_terminated);
  EXPECT_EQ(event_kinds(), "EC");
  const auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  // Nobody has terminated before, so the peer gets the session's own reason, 2 for the idle
  // timeout, and not the 1 that answers a received Termination.
  EXPECT_EQ(termination_of(out[0])->reason, 2);
  EXPECT_EQ(peer_.open(out[0])->pkt_num, 1u);
}

}  // namespace
}  // namespace korvalen_core::transport::ssu2
