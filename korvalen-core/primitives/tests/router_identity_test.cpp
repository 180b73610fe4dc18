/*
 * Tests the 391-byte router identity: 384 bytes of keys and padding, then a 7-byte certificate
 * naming the key kinds. Identities come from testing::Keys or RouterIdentity::from_keys, are
 * serialized, sometimes patched at a fixed offset, and parsed again. The id is the SHA-256 of the
 * full serialized form, so padding and certificate count towards it just as the keys do.
 */
#include "korvalen-core/primitives/router_identity.hpp"

#include <gtest/gtest.h>

#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/primitives/tests/structure_fixtures.hpp"
#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::primitives {
namespace {

using korvalen_base::log::CaptureLogs;

TEST(RouterIdentity, RoundTripKeepsPaddingAndHash) {
  testing::Keys keys;
  const auto bytes = keys.identity.serialize();
  ASSERT_EQ(bytes.size(), 391u);
  std::vector<std::uint8_t> with_trailer = bytes;
  // The extra byte must land in rest and stay out of the hash, which is checked below against the
  // digest of the 391 bytes alone.
  with_trailer.push_back(0xaa);

  const auto parsed = RouterIdentity::parse(with_trailer);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->rest.size(), 1u);
  // Exact equality matters because the id is a hash of these bytes: padding that was dropped or
  // redrawn would change the router's id.
  EXPECT_EQ(parsed->value.serialize(), bytes);
  const auto digest = crypto::sha256(bytes);
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), parsed->value.hash().begin()));
  EXPECT_EQ(parsed->value.id(), RouterId::from(digest));
  EXPECT_EQ(parsed->value.id().text().size(), 44u);
  EXPECT_EQ(parsed->value.signing_key(), keys.signing_key.public_key());
  EXPECT_EQ(parsed->value.static_key(), keys.static_key.public_key());

  const auto exact = RouterIdentity::parse(bytes);
  ASSERT_TRUE(exact);
  EXPECT_TRUE(exact->rest.empty());
}

TEST(RouterIdentity, FromKeysDrawsFreshPadding) {
  testing::Keys keys;
  // Same keys, new padding, hence a new id. Keeping a router's id across restarts therefore takes
  // the stored identity, not just its keys.
  const auto other = RouterIdentity::from_keys(keys.static_key, keys.signing_key);
  EXPECT_EQ(other.static_key(), keys.identity.static_key());
  EXPECT_EQ(other.signing_key(), keys.identity.signing_key());
  EXPECT_FALSE(std::equal(other.padding().begin(), other.padding().end(), keys.identity.padding().begin()));
  EXPECT_NE(other.id(), keys.identity.id());
  // Bytes 352..384 carry the verifying key, the certificate follows.
  const auto bytes = other.serialize();
  const std::vector<std::uint8_t> cert(bytes.begin() + 384, bytes.end());
  // Type 5, length 4, signing key kind 7, static key kind 4, the last three as big-endian 16-bit
  // numbers.
  EXPECT_EQ(cert, (std::vector<std::uint8_t>{5, 0, 4, 0, 7, 0, 4}));
}

TEST(RouterIdentity, Refusals) {
  testing::Keys keys;
  const auto good = keys.identity.serialize();
  struct Case {
    const char* name;
    std::size_t offset;
    std::vector<std::uint8_t> patch;
    const char* message;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  // Offset 384 is the certificate type, 385 its length, 387 the signing kind and 389 the static
  // kind. "both wrong" zeroes both kinds and expects the static one to be named, which fixes the
  // order of the checks.
  const std::vector<Case> cases = {
      {"cert length 5", 384, {5, 0, 5}, "unsupported certificate type", {{"cert_len", "5"}, {"cert_type", "5"}}},
      {"null cert", 384, {0, 0, 4}, "unsupported certificate type", {{"cert_type", "0"}}},
      {"crypto type 0", 389, {0, 0}, "unsupported static key kind", {{"kind", "0"}}},
      {"dsa signing key", 387, {0, 0}, "unsupported signing key kind", {{"kind", "0"}}},
      {"both wrong", 387, {0, 0, 0, 0}, "unsupported static key kind", {{"kind", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = good;
    std::copy(c.patch.begin(), c.patch.end(), bytes.begin() + static_cast<std::ptrdiff_t>(c.offset));
    CaptureLogs logs;
    EXPECT_FALSE(RouterIdentity::parse(bytes));
    const auto event = logs.find(c.message);
    ASSERT_TRUE(event);
    for (const auto& [name, value] : c.fields) EXPECT_EQ(event->field(name), value);
    // Parsing stops at the first problem, so exactly one event is logged.
    EXPECT_EQ(logs.events().size(), 1u);
  }

  CaptureLogs logs;
  // One byte less than a full identity.
  EXPECT_FALSE(RouterIdentity::parse(std::span(good).first(390)));
  EXPECT_EQ(logs.find("router identity is too short")->field("len"), "390");

  // A verifying key that is not a canonical point: refused silently.
  auto bad_point = good;
  std::fill(bad_point.begin() + 352, bad_point.begin() + 384, 0xff);
  // The capture still holds the message about the short input, which would make the check for
  // silence fail.
  logs.clear();
  EXPECT_FALSE(RouterIdentity::parse(bad_point));
  EXPECT_TRUE(logs.events().empty());
}

}  // namespace
}  // namespace korvalen_core::primitives
