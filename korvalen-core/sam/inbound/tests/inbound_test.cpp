// What a session's destination delivers, unpacked and handed on: streaming packets to the stream
// manager, datagrams to the client's channel, one failing message never stopping the others, and
// the lines remotes cause bounded per session.
#include "korvalen-core/sam/inbound/inbound.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "korvalen-base/log/capture.hpp"
#include "korvalen-base/metrics/recorder.hpp"
#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace {

using namespace korvalen_core;
using namespace korvalen_core::sam::protocol::datagram;
using korvalen_base::log::CaptureLogs;
using korvalen_core::i2cp::payload::I2cpPayload;
using korvalen_core::i2cp::payload::I2cpPayloadBuilder;
using korvalen_core::protocol::Protocol;
using R = korvalen_runtime::sim::SimRuntime;
using Bytes = std::vector<std::uint8_t>;

Bytes wrap(const Bytes& data, std::uint16_t src, std::uint16_t dst, Protocol protocol) {
  return I2cpPayloadBuilder{data, src, dst, protocol}.build<R>().value();
}

struct Session {
  explicit Session(sam::parser::SessionKind kind) {
    auto [tx, rx] = korvalen_base::task::channel<ClientDatagramItem>(64);
    client = std::move(rx);
    datagrams = std::make_unique<DatagramManager>(destination, std::move(tx), sam::parser::Options{{"PORT", "9000"}},
                                                  signing, kind,
                                                  korvalen_base::metrics::MetricsHandle::for_recorder(recorder));
  }

  // Hands a batch over; the stream manager stand-in refuses packets whose first byte is 0xee.
  void deliver(std::vector<Bytes> batch) {
    sam::inbound::on_inbound_message<R>(
        batch, *datagrams, "s1",
        [this](I2cpPayload&& packet) -> ErrorOr<void> {
          const bool refused = !packet.payload.empty() && packet.payload[0] == 0xee;
          packets.push_back(std::move(packet));
          if (refused) return err(Error(Error::InvalidData{}));
          return Ok{};
        },
        lines);
  }
  std::vector<Bytes> received() {
    std::vector<Bytes> out;
    while (auto item = client.try_recv()) out.push_back(std::move(item).value().second);
    return out;
  }
  std::uint64_t dropped() const { return recorder->counter_value(metrics::kDroppedDatagramCount).value_or(0); }

  crypto::SigningPrivateKey signing = crypto::SigningPrivateKey::random();
  primitives::Destination destination = primitives::Destination::from_verifying_key(signing.public_key());
  std::shared_ptr<korvalen_base::metrics::Recorder> recorder = std::make_shared<korvalen_base::metrics::Recorder>();
  korvalen_base::task::Receiver<ClientDatagramItem> client;
  std::unique_ptr<DatagramManager> datagrams;
  sam::inbound::InboundLines<R> lines;
  std::vector<I2cpPayload> packets;
};

TEST(InboundMessages, EachMessageGoesToItsLayerAndAFailingOneStopsNothing) {
  korvalen_runtime::sim::Simulation sim(1);
  CaptureLogs logs;
  Session session(sam::parser::SessionKind::Anonymous);
  const Bytes first = {'o', 'n', 'e'};
  const Bytes third = {'t', 'h', 'r', 'e', 'e'};
  Bytes not_gzip = wrap(first, 0, 0, Protocol::Anonymous);
  not_gzip[12] ^= 0xff;  // the deflate data no longer inflates to what the CRC-32 says
  const Bytes packet = {1, 2, 3, 4};

  session.deliver({wrap(first, 0, 0, Protocol::Anonymous), not_gzip, wrap(third, 0, 0, Protocol::Anonymous),
                   wrap(packet, 1234, 80, Protocol::Streaming), Bytes{1, 2, 3}});

  EXPECT_EQ(session.received(), (std::vector<Bytes>{first, third}));
  ASSERT_EQ(session.packets.size(), 1u);
  EXPECT_EQ(session.packets[0].payload, packet);
  EXPECT_EQ(session.packets[0].src_port, 1234);
  EXPECT_EQ(session.packets[0].dst_port, 80);
  // One line for the two bad messages: the second of the same text within 10 s is held back.
  EXPECT_EQ(logs.count("failed to decompress i2cp payload"), 1u);
  // The raw datagram that did not inflate is counted; the three short bytes were no datagram.
  EXPECT_EQ(session.dropped(), 1u);
}

TEST(InboundMessages, RefusedPacketsAndDatagramsAreWarnedOncePerIntervalWithTheHeldBackCount) {
  korvalen_runtime::sim::Simulation sim(2);
  CaptureLogs logs;
  Session session(sam::parser::SessionKind::Datagram);
  Session remote(sam::parser::SessionKind::Datagram);
  Bytes altered = remote.datagrams->make_datagram(Bytes{'h', 'i'});
  altered.back() ^= 1;

  for (int round = 0; round < 50; ++round) {
    session.deliver({wrap(altered, 0, 0, Protocol::Datagram), wrap(Bytes{0xee}, 0, 0, Protocol::Streaming)});
  }
  EXPECT_EQ(logs.count("failed to handle datagram"), 1u);
  EXPECT_EQ(logs.count("failed to handle streaming protocol packet"), 1u);
  const auto warned = logs.find("failed to handle datagram");
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->field("session_id"), "s1");
  EXPECT_EQ(warned->field("protocol"), korvalen_core::protocol::debug(Protocol::Datagram));
  EXPECT_EQ(session.dropped(), 50u);
  EXPECT_TRUE(session.received().empty());

  // After the interval the next line goes out with the count held back meanwhile; the good
  // datagram of the same batch still arrives.
  sim.run_for(std::chrono::seconds(11));
  logs.clear();
  session.deliver({wrap(altered, 0, 0, Protocol::Datagram), wrap(remote.datagrams->make_datagram(Bytes{'o', 'k'}), 5, 6,
                                                                 Protocol::Datagram)});
  const auto again = logs.find("failed to handle datagram");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->field("suppressed"), "49");
  const auto received = session.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(std::string(received[0].begin(), received[0].end()).ends_with(" FROM_PORT=5 TO_PORT=6\nok"));
}

TEST(InboundMessages, PayloadInflatingPastTheCapIsRefused) {
  korvalen_runtime::sim::Simulation sim(3);
  Session session(sam::parser::SessionKind::Anonymous);
  const Bytes whole(60 * 1024, 'a');
  const Bytes too_big(sam::inbound::kMaxInboundPayload + 1, 'a');
  session.deliver({wrap(whole, 0, 0, Protocol::Anonymous), wrap(too_big, 0, 0, Protocol::Anonymous)});
  EXPECT_EQ(session.received(), (std::vector<Bytes>{whole}));
  EXPECT_EQ(session.dropped(), 1u);
}

}  // namespace
