// Prints what our routing keys, bucket walks, closest selections and lookup builders produce
// for fixed inputs, one record per line, for netdb_model.py to recompute from the protocol.

#include <cstdio>
#include <random>
#include <string>

#include "korvalen-core/i2np/database/store.hpp"
#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/netdb/answers.hpp"
#include "korvalen-core/netdb/lookup.hpp"
#include "korvalen-core/netdb/routing_table.hpp"
#include "korvalen-core/netdb/tests/fixtures.hpp"
#include "korvalen-runtime/runtime/gzip.hpp"

namespace {

using namespace korvalen_core;
using namespace korvalen_core::netdb;

std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Each byte costs one step of the shared generator, so adding, removing or moving a call changes
// each value drawn after it.
KeyBytes draw(std::mt19937_64& rng) {
  KeyBytes key;
  for (auto& b : key) b = static_cast<std::uint8_t>(rng());
  return key;
}

void line(const std::string& text) { std::printf("%s\n", text.c_str()); }

}  // namespace

// Each record starts with a word for its kind, then fields split by spaces, with lists joined by
// commas. A step that fails returns 1 after earlier records were printed, so a reader must check
// the exit status to know the output is complete.
int main() {
  // The standard fixes the sequence of mt19937_64 for a given seed, so these inputs are the same
  // on each platform.
  std::mt19937_64 rng(2024);

  // Routing keys around midnight and on leap days.
  const std::int64_t times[] = {951782400, 951868799, 951868800, 1709251199, 1709251200, 4107456000, 0};
  for (auto seconds : times) {
    const auto key = draw(rng);
    line("routing_key " + hex(key) + " " + std::to_string(seconds) + " " + format_date(seconds) + " " +
         hex(routing_key_at(key, seconds).bytes));
  }

  // Bucket walks.
  std::vector<Distance> distances(6);
  // Entry 0 stays at zero, the walk with no set bits. Entry 1 has bit 0 set, entry 2 bit 255, and
  // entry 3 bits 0, 5 and 248; the last two are random.
  distances[1].bytes[31] = 1;
  distances[2].bytes[0] = 0x80;
  distances[3].bytes[31] = 0x21;
  distances[3].bytes[0] = 0x01;
  distances[4].bytes = draw(rng);
  distances[5].bytes = draw(rng);
  for (const auto& d : distances) {
    std::string order;
    ClosestBucketsIter iter(d);
    while (auto index = iter.next()) order += (order.empty() ? "" : ",") + std::to_string(*index);
    line("walk " + hex(d.bytes) + " " + order);
  }

  // Closest routers of a fixed table.
  const auto local = primitives::RouterId::from(draw(rng));
  RoutingTable table(local);
  std::string members;
  for (int i = 0; i < 300; ++i) {
    const auto id = primitives::RouterId::from(draw(rng));
    table.add_router(id);
  }
  // Full buckets turn routers away, so the record lists what the table holds rather than the 300
  // ids offered. A model that used the offered ids would find other closest routers.
  for (std::size_t b = 0; b < kNumBuckets; ++b) {
    for (const auto& entry : table.bucket(b).entries()) members += (members.empty() ? "" : ",") + hex(entry.key);
  }
  line("table " + hex(local.to_bytes()) + " " + members);
  for (int i = 0; i < 5; ++i) {
    const DhtKey target{draw(rng)};
    std::string closest;
    for (const auto& id : table.closest(target, 10)) closest += (closest.empty() ? "" : ",") + hex(id.to_bytes());
    line("closest " + hex(target.bytes) + " 10 " + closest);
  }

  // A lease-set lookup sealed to a floodfill.
  const auto floodfill = netdb::testing::make_router(5, "Lf");
  const auto gateway = netdb::testing::make_router(6, "L");
  const crypto::StaticPrivateKey own_key(draw(rng));
  const tunnel::NoiseContext noise(own_key, draw(rng));
  // The lease ends 600 seconds after the whole second of `now`. The lookups that reply through a
  // tunnel share this lease, and their records print its gateway hash and tunnel id.
  const primitives::Lease lease{gateway.id(), primitives::TunnelId(0x01020304), std::chrono::seconds(1700000600)};
  // The extra 250 ms show up in a time kept in milliseconds and vanish in one cut to seconds.
  const auto now = std::chrono::seconds(1700000000) + std::chrono::milliseconds(250);
  // The values a lookup would otherwise draw at random are passed in, so the sealed bytes repeat
  // from run to run.
  LookupRandomness randomness{0x11223344, 0x55667788, draw(rng)};
  const auto key = draw(rng);
  auto sealed = seal_lease_set_lookup(noise, key, lease, floodfill.info.identity.static_key(), now, randomness);
  if (!sealed.ok()) return 1;
  line("lease_set_lookup " + hex(floodfill.static_key.bytes()) + " " + hex(key) + " " + hex(gateway.info.identity.hash()) +
       " " + std::to_string(lease.tunnel_id.value()) + " " + std::to_string(1700000000) + " " + hex(sealed.value()));

  line("router_info_lookup " + hex(key) + " " + hex(gateway.info.identity.hash()) + " " +
       std::to_string(lease.tunnel_id.value()) + " " + hex(wrap_router_info_lookup(key, lease, now, 0x0a0b0c0d)));
  // The direct form takes a router id where the one above takes a lease, so the record has no
  // tunnel id.
  line("direct_router_info_lookup " + hex(key) + " " + hex(floodfill.info.identity.hash()) + " " +
       hex(wrap_direct_router_info_lookup(key, floodfill.id(), now, 0x01010101)));

  // The publication of a router info.
  auto compressed = korvalen_runtime::runtime::gzip_compress(gateway.bytes);
  if (!compressed) return 1;
  // The gzip buffer is moved into the store and must not be used afterwards. The token 0xdeadbeef
  // is printed below as the literal 3735928559, so the two must change together.
  const auto store = publication_store(gateway.info.identity.hash(), std::move(*compressed), 0xdeadbeef, floodfill.id(),
                                       0x42424242, now + kLookupExpiration);
  // The record gives the router info uncompressed beside the store built from its gzip form, so a
  // reader can inflate the entry and compare contents.
  line("publication " + hex(gateway.bytes) + " " + hex(floodfill.info.identity.hash()) + " 3735928559 " + hex(store));

  // What a floodfill sends on: the flood of that store (the received bytes, no reply token), the
  // acknowledgement directly and through a reply tunnel, search replies, and a found lease set.
  const auto received = i2np::Message::parse_short(store);
  if (!received) return 1;
  // The `true` marks a router info, here and in entry_store_payload below; the lease-set answer
  // passes false. The entry is not compressed again, so the flood does not depend on the
  // compressor giving the same bytes twice.
  const auto raw = i2np::database::DatabaseStore::extract_raw_payload(received->payload, true);
  const auto flood = wrap_short_message(i2np::MessageType::DatabaseStore, 0x31323334, now + kLookupExpiration,
                                        entry_store_payload(gateway.info.identity.hash(), true, raw));
  line("flood " + hex(store) + " " + hex(flood));
  // This is the token the publication above carried, so both acknowledgements answer that store.
  // One payload serves both, and only the wrapping differs.
  const auto status = delivery_status_payload(0xdeadbeef, now);
  line("delivery_status 3735928559 " + hex(wrap_short_message(i2np::MessageType::DeliveryStatus, 0x01020304,
                                                              now + kLookupExpiration, status)));
  // The inner message is complete, with its own id and expiration, before it goes into the gateway
  // message, which gets another id. The tunnel id is printed in decimal.
  const auto inner = wrap_standard_message(i2np::MessageType::DeliveryStatus, 0x05060708, now + kLookupExpiration, status);
  line("tunnel_gateway 3735928559 " + std::to_string(0x0a0b0c0d) + " " +
       hex(wrap_tunnel_gateway(primitives::TunnelId(0x0a0b0c0d), inner, 0x090a0b0c, now + kLookupExpiration)));
  // Covers an empty list, a single name and several. The draws happen inside the loop, so changing
  // these counts also changes the ids of later rounds.
  for (std::size_t count : {0, 1, 5}) {
    std::vector<primitives::RouterId> named;
    std::string names;
    for (std::size_t i = 0; i < count; ++i) {
      named.push_back(primitives::RouterId::from(draw(rng)));
      names += (names.empty() ? "" : ",") + hex(named.back().to_bytes());
    }
    const auto reply = wrap_short_message(i2np::MessageType::DatabaseSearchReply, 0x11111111, now + kLookupExpiration,
                                          search_reply_payload(key, named, floodfill.id()));
    // An empty list is written as "-", because an empty field would leave two spaces in a row and
    // shift the fields for a reader that splits on whitespace.
    line("search_reply " + hex(key) + " " + hex(floodfill.info.identity.hash()) + " " + (names.empty() ? "-" : names) +
         " " + hex(reply));
  }
  // Published at 1700000000 with 600 seconds to run, while its one lease ends after 300.
  const auto lease_set = netdb::testing::make_lease_set(3, 1700000000, 600, {1700000300});
  line("lease_set_answer " + hex(lease_set.key) + " " + hex(lease_set.bytes) + " " +
       hex(wrap_short_message(i2np::MessageType::DatabaseStore, 0x22222222, now + kLookupExpiration,
                              entry_store_payload(lease_set.key, false, lease_set.bytes))));

  // Explorations through a reply tunnel and directly.
  line("exploration_lookup " + hex(key) + " " + hex(gateway.info.identity.hash()) + " " +
       std::to_string(lease.tunnel_id.value()) + " " +
       hex(wrap_standard_message(i2np::MessageType::DatabaseLookup, 0x0c0c0c0c, now + kLookupExpiration,
                                 exploration_lookup_payload(key, lease))));
  // Explores for the same key as the record above, with the floodfill's router id in place of the
  // lease.
  line("direct_exploration_lookup " + hex(key) + " " + hex(floodfill.info.identity.hash()) + " " +
       hex(wrap_short_message(i2np::MessageType::DatabaseLookup, 0x0d0d0d0d, now + kLookupExpiration,
                              direct_exploration_lookup_payload(key, floodfill.id()))));
  return 0;
}
