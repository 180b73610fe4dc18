// The lease sets a session signs, read back by our own parser: their fields, the unpublished flag
// only for the exact "true", and published times that always move forward.
#include "korvalen-core/sam/lease_set/lease_set_signer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <vector>

namespace {

using namespace korvalen_core;
using namespace korvalen_core::sam::lease_set;

// A fixed clock for signing, lease expiry and parsing, so the results don't depend on when the
// tests run.
constexpr std::uint32_t kNow = 1'800'000'000;

// Member order matters: initialisers run in declaration order, so signing must precede destination
// and key_bytes must precede encryption_key, which are built from them.
struct Fixture {
  crypto::SigningPrivateKey signing = crypto::SigningPrivateKey::random();
  primitives::Destination destination = primitives::Destination::from_verifying_key(signing.public_key());
  std::array<std::uint8_t, 32> key_bytes = [] {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
    return bytes;
  }();
  crypto::StaticPublicKey encryption_key{key_bytes};

  // Lease i gets a router id of 32 bytes of value i, tunnel 100 + i and an expiry of kNow + 500 +
  // i. Nothing is random here, so two calls with the same n compare equal.
  static std::vector<primitives::Lease> leases(std::size_t n) {
    std::vector<primitives::Lease> out;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(primitives::Lease{primitives::RouterId::from(std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(i))),
                                      primitives::TunnelId(100 + static_cast<std::uint32_t>(i)),
                                      std::chrono::seconds(kNow + 500 + i)});
    }
    return out;
  }
  primitives::LeaseSet2 read(const std::vector<std::uint8_t>& bytes) const {
    auto parsed = primitives::LeaseSet2::parse(bytes, kNow);
    EXPECT_TRUE(parsed.has_value());
    return std::move(parsed->value);
  }
};

TEST(LeaseSetSigner, SignsTheSessionsDestinationKeyAndLeases) {
  Fixture f;
  for (const bool unpublished : {false, true}) {
    LeaseSetSigner signer(f.destination, f.signing, f.encryption_key, unpublished);
    const auto lease_set = f.read(signer.sign(Fixture::leases(3), kNow));
    EXPECT_EQ(lease_set.header.destination, f.destination);
    EXPECT_EQ(lease_set.header.published, kNow);
    EXPECT_EQ(lease_set.header.expires, kNow + kLifetimeSeconds);
    EXPECT_EQ(lease_set.header.is_unpublished, unpublished);
    EXPECT_FALSE(lease_set.header.offline_signature);
    EXPECT_EQ(lease_set.public_keys, (std::vector<crypto::StaticPublicKey>{f.encryption_key}));
    // The signer took the first vector, so an equal one is built again; comparing the two also
    // checks that the leases keep their order.
    EXPECT_EQ(lease_set.leases, Fixture::leases(3));
  }
}

TEST(LeaseSetSigner, EachLeaseSetIsPublishedAfterThePreviousOne) {
  Fixture f;
  // One signer serves all steps, since the previous published time lives in it; a new one per step
  // would publish at the clock each time.
  LeaseSetSigner signer(f.destination, f.signing, f.encryption_key, false);
  // Three within one second, then one after a clock step back, then the clock catches up.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> steps = {
      {kNow, kNow}, {kNow, kNow + 1}, {kNow, kNow + 2}, {kNow - 30, kNow + 3}, {kNow + 10, kNow + 10}};
  // In the fourth step the signer holds kNow + 2, so max(kNow - 30, kNow + 3) gives kNow + 3; in
  // the fifth the clock, kNow + 10, beats kNow + 4.
  for (const auto& [now, published] : steps) {
    const auto lease_set = f.read(signer.sign(Fixture::leases(1), now));
    EXPECT_EQ(lease_set.header.published, published) << now;
    EXPECT_EQ(lease_set.header.expires, published + kLifetimeSeconds);
    EXPECT_EQ(signer.last_published(), published);
  }
}

TEST(LeaseSetSigner, DontPublishOnlyForTheExactOptionAndValue) {
  const std::vector<std::pair<sam::parser::Options, bool>> cases = {
      {{{"i2cp.dontPublishLeaseSet", "true"}}, true},   {{{"i2cp.dontPublishLeaseSet", "TRUE"}}, false},
      {{{"i2cp.dontPublishLeaseSet", "1"}}, false},     {{{"i2cp.dontpublishleaseset", "true"}}, false},
      {{{"i2cp.dontPublishLeaseSet", "true "}}, false}, {{}, false},
  };
  // The empty map covers the missing key; the other false cases differ from the exact pair in
  // letter case, in value or by one trailing space.
  for (const auto& [options, expected] : cases) EXPECT_EQ(dont_publish(options), expected);
}

}  // namespace
