// Retry tokens: the MAC is HMAC-SHA256 of address, port and window (checked against the one-shot
// HMAC, itself checked with the public vectors), and a token is good in its window and the next
// one only, for its own address and port only.

#include <gtest/gtest.h>

#include <array>

#include "korvalen-core/crypto/hmac.hpp"
#include "korvalen-core/transport/ssu2/session/pending/retry_token.hpp"

namespace korvalen_core::transport::ssu2 {
namespace {

using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;

std::array<std::uint8_t, 32> secret() {
  std::array<std::uint8_t, 32> s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(0xa0 + i);
  return s;
}

TEST(RetryTokens, TheMacIsHmacSha256OfAddressPortAndWindow) {
  RetryTokens tokens(secret());
  const SocketAddr cases[] = {SocketAddr(IpAddr::v4(198, 51, 100, 7), 9001),
                              SocketAddr(*IpAddr::parse("2001:db8::5"), 65535), SocketAddr(IpAddr::v4(0, 0, 0, 0), 0)};
  for (const auto& address : cases) {
    for (std::uint32_t window : {0u, 1u, 113'333'333u, 0xffffffffu / RetryTokens::kWindowSecs}) {
      std::array<std::uint8_t, 22> input{};
      const auto& ip = address.ip().bytes();
      std::copy(ip.begin(), ip.end(), input.begin());
      input[16] = static_cast<std::uint8_t>(address.port() >> 8);
      input[17] = static_cast<std::uint8_t>(address.port());
      for (std::size_t i = 0; i < 4; ++i) input[18 + i] = static_cast<std::uint8_t>(window >> (24 - 8 * i));
      const auto expected = crypto::hmac_sha256(secret(), input);
      EXPECT_EQ(tokens.mac(address, window), expected);
      std::uint64_t token = 0;
      for (std::size_t i = 0; i < 8; ++i) token = (token << 8) | expected[i];
      token = (token & ~std::uint64_t{1}) | (window & 1);
      EXPECT_EQ(tokens.issue(address, window * RetryTokens::kWindowSecs), token);
    }
  }
}

TEST(RetryTokens, ATokenIsGoodInItsWindowAndTheNextForItsOwnAddressOnly) {
  RetryTokens tokens(secret());
  const SocketAddr alice(IpAddr::v4(127, 0, 0, 2), 4000);
  const std::uint32_t issued = 1'700'000'010;  // the first second of its window
  const auto token = tokens.issue(alice, issued);
  ASSERT_NE(token, 0u);
  struct Case {
    SocketAddr from;
    std::uint32_t at;
    bool good;
  };
  const Case cases[] = {
      {alice, issued, true},
      {alice, issued + 14, true},                                   // the last second of its window
      {alice, issued + 15, true},                                   // the next one begins
      {alice, issued + 15 + 14, true},                              // its last second
      {alice, issued + 15 + 15, false},                             // two windows later
      {alice, issued + 60, false},                                  // same parity, four later
      {alice, issued - 15, false},                                  // the window before
      {SocketAddr(IpAddr::v4(127, 0, 0, 2), 4001), issued, false},  // another port
      {SocketAddr(IpAddr::v4(127, 0, 0, 3), 4000), issued, false},  // another address
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<std::int64_t>(c.at) - issued);
    EXPECT_EQ(tokens.check(c.from, token, c.at), c.good);
  }
  EXPECT_FALSE(tokens.check(alice, 0, issued));
  EXPECT_FALSE(tokens.check(alice, token ^ 0x100, issued));
  // Another secret, another token.
  auto other_secret = secret();
  other_secret[0] ^= 1;
  RetryTokens other(other_secret);
  EXPECT_FALSE(other.check(alice, token, issued));
}

}  // namespace
}  // namespace korvalen_core::transport::ssu2
