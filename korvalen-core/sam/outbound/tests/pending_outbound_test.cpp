// The session's table of outbound work waiting for lease sets: order kept, only the settled
// stream leaving its remote's entry, failed lookups split into clients to refuse and SYNs to
// drop, and parked datagrams bounded.
#include "korvalen-core/sam/outbound/pending_outbound.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "korvalen-core/crypto/signing_private_key.hpp"

namespace {

using namespace korvalen_core;
using namespace korvalen_core::sam::outbound;

// A client connection stand-in: move-only, like the real socket.
using Socket = std::unique_ptr<std::string>;
using Table = PendingOutboundTable<Socket>;
using Stream = PendingOutboundStream<Socket>;

Socket client(std::string name) { return std::make_unique<std::string>(std::move(name)); }

primitives::Destination make_destination() {
  return primitives::Destination::from_verifying_key(crypto::SigningPrivateKey::random().public_key());
}

// "C:<name>" for a parked CONNECT, "S:<id>" for a stream awaiting its session.
std::vector<std::string> describe(const std::vector<Stream>& streams) {
  std::vector<std::string> out;
  for (const auto& s : streams) {
    if (const auto* w = std::get_if<Stream::AwaitingLeaseSet>(&s.value)) {
      out.push_back("C:" + *w->socket);
    } else {
      out.push_back("S:" + std::to_string(std::get<Stream::AwaitingSession>(s.value).stream_id));
    }
  }
  return out;
}

TEST(PendingOutbound, ParkedWorkKeepsArrivalOrderAndTheFirstDatagramsDestination) {
  Table table;
  const auto remote = make_destination();
  const auto& id = remote.id();
  table.park_stream(id, client("a"), {{"SILENT", "false"}});
  table.add_awaiting_session(id, 7);
  table.park_stream(id, client("b"), {});
  ASSERT_TRUE(table.park_datagram(remote, {1}));
  ASSERT_TRUE(table.park_datagram(remote, {2, 2}));

  auto entry = table.take(id);
  ASSERT_TRUE(entry);
  EXPECT_EQ(describe(entry->streams), (std::vector<std::string>{"C:a", "S:7", "C:b"}));
  EXPECT_EQ(std::get<Stream::AwaitingLeaseSet>(entry->streams[0].value).options.at("SILENT"), "false");
  ASSERT_TRUE(entry->datagrams);
  EXPECT_EQ(entry->datagrams->destination, remote);
  EXPECT_EQ(entry->datagrams->payloads, (std::vector<std::vector<std::uint8_t>>{{1}, {2, 2}}));
  EXPECT_FALSE(table.take(id));
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.datagram_bytes(), 0u);
}

TEST(PendingOutbound, SettledStreamTakesOnlyItsOwnEntry) {
  Table table;
  const auto remote = make_destination();
  const auto other = make_destination();
  const auto& id = remote.id();
  table.add_awaiting_session(id, 1);
  table.park_stream(id, client("waiting"), {});
  table.add_awaiting_session(id, 2);
  ASSERT_TRUE(table.park_datagram(remote, {9}));
  table.add_awaiting_session(other.id(), 1);

  // Stream 1 to `remote` opened: the parked CONNECT, the other SYN and the datagram stay.
  table.settle_stream(id, 1);
  ASSERT_NE(table.find(id), nullptr);
  EXPECT_EQ(describe(table.find(id)->streams), (std::vector<std::string>{"C:waiting", "S:2"}));
  EXPECT_TRUE(table.find(id)->datagrams);
  // The same id of another remote is another stream.
  EXPECT_NE(table.find(other.id()), nullptr);
  // An unknown id changes nothing.
  table.settle_stream(id, 99);
  EXPECT_EQ(table.find(id)->streams.size(), 2u);

  // A remote whose entry held only that stream is forgotten.
  table.settle_stream(other.id(), 1);
  EXPECT_EQ(table.find(other.id()), nullptr);
  EXPECT_EQ(table.size(), 1u);
}

TEST(PendingOutbound, FailedLookupSplitsClientsToRefuseFromSynsToDrop) {
  Table table;
  const auto remote = make_destination();
  const auto& id = remote.id();
  table.park_stream(id, client("first"), {});
  table.add_awaiting_session(id, 11);
  table.park_stream(id, client("second"), {});
  table.add_awaiting_session(id, 12);
  table.park_stream(id, client("third"), {});
  auto failed = split_failed(std::move(table.take(id)->streams));
  ASSERT_EQ(failed.sockets.size(), 3u);
  EXPECT_EQ(*failed.sockets[0], "first");
  EXPECT_EQ(*failed.sockets[1], "second");
  EXPECT_EQ(*failed.sockets[2], "third");
  EXPECT_EQ(failed.stream_ids, (std::vector<std::uint32_t>{11, 12}));
}

TEST(PendingOutbound, ParkedDatagramsAreBoundedPerRemoteAndInAll) {
  Table table;
  const auto remote = make_destination();
  for (std::size_t i = 0; i < Table::kMaxDatagramsPerRemote; ++i) ASSERT_TRUE(table.park_datagram(remote, {1, 2, 3}));
  EXPECT_FALSE(table.park_datagram(remote, {4}));
  EXPECT_EQ(table.find(remote.id())->datagrams->payloads.size(), Table::kMaxDatagramsPerRemote);

  // Across remotes, by bytes: 60 KiB payloads to fresh remotes until the session's bound.
  const std::vector<std::uint8_t> big(60 * 1024, 7);
  std::size_t parked = 0;
  while (table.park_datagram(make_destination(), big)) ++parked;
  EXPECT_EQ(parked, (Table::kMaxDatagramBytes - 3 * Table::kMaxDatagramsPerRemote) / big.size());
  EXPECT_LE(table.datagram_bytes(), Table::kMaxDatagramBytes);
  // Taking an entry frees its bytes.
  const auto before = table.datagram_bytes();
  table.take(remote.id());
  EXPECT_EQ(table.datagram_bytes(), before - 3 * Table::kMaxDatagramsPerRemote);
}

}  // namespace
