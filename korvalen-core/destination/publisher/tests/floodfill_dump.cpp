// Prints what a lease-set manager hands its pool in one publication cycle (the store at the
// closest floodfill, the lookups at the next two, the store at the second), with the keys a
// floodfill needs to open it, for floodfill_model.py to read back from the protocol alone.
//
//   destination <hash> <lease set> <gateway> <tunnel id>
//   sent <floodfill hash> <floodfill static private key> <wall-clock seconds> <delivery> <message>

#include <cstdio>
#include <string>

#include "korvalen-core/destination/publisher/tests/publisher_fixture.hpp"

namespace {

using namespace korvalen_core;
using namespace korvalen_core::destination::publisher::testing;

std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace

int main() {
  PublisherFixture f;
  const auto lease = f.manager().current_leases().at(0);
  std::printf("destination %s %s %s %u\n", hex(f.key()).c_str(), hex(*f.lease_set_bytes).c_str(),
              hex(lease.router_id.to_bytes()).c_str(), lease.tunnel_id.value());
  std::size_t count = 0;
  for (const auto at : {0s, 10s, 12s, 25s}) {
    f.run_for(at - f.now());
    f.run_for(0ns);
    for (const auto& o : f.take_sent()) {
      const auto* floodfill = f.floodfill(o.to);
      if (floodfill == nullptr) return 1;
      const auto wall = std::chrono::duration_cast<std::chrono::seconds>(kWallClockStart + f.now()).count();
      std::printf("sent %s %s %lld %s %s\n", hex(o.to.to_bytes()).c_str(),
                  hex(floodfill->router.static_key.bytes()).c_str(), static_cast<long long>(wall),
                  o.router_delivery && !o.outbound ? "router" : "other", hex(o.raw).c_str());
      ++count;
    }
  }
  return count == 4 ? 0 : 2;
}
