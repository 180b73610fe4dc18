// Writes a router info and a lease set signed by this code base into the given directory, for
// an independent reader to verify.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "korvalen-core/primitives/secure_random.hpp"
#include "korvalen-core/primitives/lease_set.hpp"
#include "korvalen-core/primitives/router_info_builder.hpp"

namespace {

struct WallClock {
  static korvalen_base::task::Duration time_since_epoch() {
    // The cast is needed because the system clock's own tick may differ from the runtime's
    // duration unit.
    return std::chrono::duration_cast<korvalen_base::task::Duration>(
        std::chrono::system_clock::now().time_since_epoch());
  }
  static void fill_random(std::span<std::uint8_t> out) { korvalen_core::primitives::fill_secure_random(out); }
};

// Replaces any earlier file of that name. Binary mode keeps bytes equal to a newline from being
// translated on some platforms. A failed open leaves the stream in a failed state, so it too comes
// back as false.
bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvalen_core;
  using namespace korvalen_core::primitives;
  // Exit status 2 means wrong usage, 1 a failed write.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const auto static_key = crypto::StaticPrivateKey::random();
  const auto signing_key = crypto::SigningPrivateKey::random();
  // The signing key passed to the build must be the one given to serialize further down, or the
  // signature would not match the identity. The published address is from a range reserved for
  // documentation.
  const auto info = RouterInfoBuilder()
                        .with_caps("XR")
                        .with_ntcp2(RouterAddress::new_published_ntcp2(crypto::StaticPrivateKey::random(), {}, 25115,
                                                                       korvalen_base::net::IpAddr::v4(203, 0, 113, 5)))
                        .with_ssu2(RouterAddress::new_unpublished_ssu2(crypto::StaticPrivateKey::random(), {}, 9000))
                        .build<WallClock>(static_key, signing_key);

  const auto destination_key = crypto::SigningPrivateKey::random();
  // The destination has its own signing key, separate from the router's. Its public half goes in
  // here and the private half signs the lease set.
  const auto destination = Destination::from_verifying_key(destination_key.public_key());
  std::array<std::uint8_t, 32> gateway{};
  // Both leases share this made-up gateway and differ in tunnel id and expiry.
  gateway.fill(0x61);
  const auto now = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                  WallClock::time_since_epoch())
                                                  .count());
  // Lease expiries are absolute times: with now at 1'700'000'000 they are 1'700'000'600 and
  // 1'700'000'500.
  LeaseSet2 lease_set{LeaseSet2Header{destination, now, 600, false, std::nullopt},
                      {crypto::StaticPublicKey(crypto::StaticPrivateKey::random().public_key())},
                      {Lease{RouterId::from(gateway), TunnelId(7), std::chrono::seconds(now + 600)},
                       Lease{RouterId::from(gateway), TunnelId(8), std::chrono::seconds(now + 500)}}};
  // The second write is skipped when the first fails. If only the second fails, the router info
  // stays on disk.
  if (!write_file(dir + "/router_info.dat", info.serialize(signing_key)) ||
      !write_file(dir + "/lease_set.dat", LeaseSet2::serialize(lease_set, destination_key))) {
    std::fprintf(stderr, "failed to write output\n");
    return 1;
  }
  return 0;
}
