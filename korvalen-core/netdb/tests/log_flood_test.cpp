// What one stranger's stream of bad database messages makes a router log and count: a minute of
// every kind of refused store, lookup and reply, at a hundred rounds a second over one session,
// through the real parsers, to a floodfill and to a router that is not one. The log stays small
// (each line once per interval, with the count held back) and every refusal is counted by reason.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "korvalen-core/i2np/database/store.hpp"
#include "korvalen-core/netdb/tests/netdb_messages.hpp"
#include "korvalen-core/primitives/wire.hpp"
#include "korvalen-base/log/capture.hpp"
#include "korvalen-base/log/format.hpp"

namespace korvalen_core::netdb::testing {
namespace {

using korvalen_base::log::CaptureLogs;
using korvalen_base::log::CapturedEvent;
using korvalen_base::log::Level;

constexpr std::uint32_t kNow = 1'700'000'600;

// A store header (key, type byte, no reply token) and whatever body is given.
i2np::Message raw_store(std::uint8_t type, const Bytes& body) {
  Bytes payload(32, 0x42);
  payload.push_back(type);
  primitives::wire::put_be32(payload, 0);
  payload.insert(payload.end(), body.begin(), body.end());
  return db_message(i2np::MessageType::DatabaseStore, std::move(payload));
}

i2np::Message lookup(std::uint8_t flags, const RouterId& from) {
  Bytes out(32, 0x17);
  primitives::wire::put_bytes(out, from.to_bytes());
  out.push_back(flags);
  primitives::wire::put_be16(out, 0);
  return db_message(i2np::MessageType::DatabaseLookup, std::move(out));
}

// One of each bad message a stranger can send at will, with the counter each one moves.
struct BadMessage {
  const char* name;
  i2np::Message message;
  std::string_view counter;
  bool floodfill_only;  // a router that is not a floodfill drops it unread
};

std::vector<BadMessage> bad_messages(const RouterId& sender) {
  auto tampered = make_router(61, "L").bytes;
  tampered.back() ^= 1;
  const auto foreign = make_router(62, "L", std::nullopt, {kDefaultPublishedMs, 3});
  const auto expired = make_lease_set(2, kNow - 700, 600, {kNow + 100});
  const auto ahead = stored_router(63, "L");
  const auto ahead_info = republished(ahead, {kDefaultPublishedMs + 3'600'000, 2}, "L");
  const auto ahead_lease_set = make_lease_set(4, kNow + 1000, 600, {kNow + 1100});
  return {
      {"not gzip", router_store(Bytes(32, 1), Bytes(40, 0x5a)), metrics::kStoreRefusedMalformed, false},
      {"bad signature", router_store(Bytes(32, 2), *R::gzip_compress(tampered)), metrics::kStoreRefusedMalformed,
       false},
      {"other network", router_store(Bytes(foreign.info.identity.hash().begin(), foreign.info.identity.hash().end()),
                    *R::gzip_compress(foreign.bytes)),
       metrics::kStoreRefusedNetwork, false},
      {"old lease set kind", raw_store(1, Bytes(64, 0)), metrics::kStoreRefusedMalformed, false},
      {"short destination", raw_store(3, Bytes(100, 0)), metrics::kStoreRefusedMalformed, false},
      {"expired lease set", lease_set_store(expired), metrics::kStoreRefusedExpired, true},
      {"router info from the future",
       router_store(Bytes(ahead.info.identity.hash().begin(), ahead.info.identity.hash().end()),
                    *R::gzip_compress(ahead_info.bytes)),
       metrics::kStoreRefusedAhead, false},
      {"lease set from the future", lease_set_store(ahead_lease_set), metrics::kStoreRefusedAhead, true},
      {"unparsable lookup", db_message(i2np::MessageType::DatabaseLookup, Bytes(40, 1)),
       metrics::kLookupRefusedMalformed, true},
      {"normal lookup", lookup(0, sender), metrics::kLookupRefusedUnsupported, true},
      {"unparsable search reply", db_message(i2np::MessageType::DatabaseSearchReply, Bytes(10, 0)),
       metrics::kSearchReplyRefusedMalformed, false},
      {"other type", db_message(i2np::MessageType::Data, Bytes(4, 0)), metrics::kMessageRefusedUnsupported, false},
  };
}

// The bytes these lines take at the default level, as the program writes them.
std::size_t default_level_bytes(const std::vector<CapturedEvent>& events) {
  std::size_t total = 0;
  std::string line;
  for (const auto& event : events) {
    if (event.level < Level::Info) continue;
    std::vector<korvalen_base::log::Field> fields;
    for (const auto& f : event.fields) fields.push_back({f.name, f.value});
    line.clear();
    korvalen_base::log::append_line(line, {event.level, event.target, event.message, fields},
                                    std::chrono::system_clock::now(), false);
    total += line.size();
  }
  return total;
}

TEST(NetDbLogFlood, AMinuteOfBadMessagesFromOnePeerLogsLittleAndCountsEveryRefusalByReason) {
  constexpr int kRounds = 6000;  // one of each bad message every 10 ms for 60 s
  for (const bool floodfill : {true, false}) {
    SCOPED_TRACE(floodfill ? "floodfill" : "not a floodfill");
    auto peers = std::vector<TestRouter>{stored_router(1, "Lf"), stored_router(2, "Lf")};
    NetDbSim net(peers, {.floodfill = floodfill, .wall_clock_start = kTestStart});
    const auto sender = peers[0].id();
    auto session = net.connect(sender);
    const auto bad = bad_messages(sender);

    CaptureLogs logs;
    for (int round = 0; round < kRounds; ++round) {
      std::vector<i2np::Message> batch;
      for (const auto& b : bad) batch.push_back(b.message);
      net.deliver(sender, std::move(batch));
      net.sim().run_for(9ms);
    }
    const auto events = logs.events();
    const auto bytes = default_level_bytes(events);
    RecordProperty(floodfill ? "floodfill_log_bytes" : "router_log_bytes", std::to_string(bytes));
    EXPECT_LT(bytes, 100'000u);

    // Each kind of line still goes out, every ten seconds, with what it held back.
    for (const char* text : {"failed to decompress gzip", "invalid signature for router info",
                             "invalid network id, ignoring router info store", "support for store kind not implemented",
                             "not enough bytes in destination", "malformed database search reply",
                             "unsupported message"}) {
      SCOPED_TRACE(text);
      EXPECT_EQ(logs.count(text), 6u);
      const auto last = std::find_if(events.rbegin(), events.rend(), [&](const auto& e) { return e.message == text; });
      ASSERT_NE(last, events.rend());
      EXPECT_EQ(last->field("suppressed"), "999");
    }
    for (const char* text : {"received an expired lease set, ignoring", "malformed database lookup received",
                             "unsupported lookup kind"}) {
      EXPECT_EQ(logs.count(text), floodfill ? 6u : 0u) << text;
    }

    std::map<std::string_view, std::uint64_t> expected;
    for (const auto& b : bad) expected[b.counter] += (floodfill || !b.floodfill_only) ? kRounds : 0;
    if (!floodfill) expected[metrics::kLookupRefusedNotFloodfill] = 2 * kRounds;
    for (const auto& [counter, count] : expected) {
      EXPECT_EQ(net.recorder().counter_value(counter).value_or(0), count) << counter;
    }
    EXPECT_EQ(net.recorder().counter_value(metrics::kNetDbMessageCount), bad.size() * kRounds);
  }
}

}  // namespace
}  // namespace korvalen_core::netdb::testing
