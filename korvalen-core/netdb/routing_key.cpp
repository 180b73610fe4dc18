/*
 * Computes the positions used by the XOR metric. routing_key_at hashes a key together with the
 * text from format_date, so the same key gets a new search target at each UTC midnight, and
 * Distance finds the top bit in which two keys differ.
 */
#include "korvalen-core/netdb/routing_key.hpp"

#include <fmt/format.h>

#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/error/invariant.hpp"

namespace korvalen_core::netdb {

DhtKey DhtKey::from_digest(std::span<const std::uint8_t> digest) {
  if (digest.size() != 32) error::invariant_failed("routing key digest to be 32 bytes");
  DhtKey key;
  std::copy(digest.begin(), digest.end(), key.bytes.begin());
  return key;
}

bool Distance::is_zero() const noexcept {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

std::size_t Distance::highest_bit() const noexcept {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // __builtin_clz counts over 32 bits, so 24 is taken off for the widened byte. A first byte of
    // 1 has 31 leading zeros, which leaves 7 and gives bit 248.
    if (bytes[i] != 0) return 255 - (i * 8 + static_cast<std::size_t>(__builtin_clz(bytes[i]) - 24));
  }
  return 0;
}

std::string format_date(std::int64_t seconds_since_epoch) {
  // Days to civil date (Howard Hinnant's algorithm), valid for the whole proleptic calendar.
  std::int64_t days = seconds_since_epoch / 86400;
  // Division rounds towards zero, so second -1 would land on day 0; the step back makes it
  // 1969-12-31.
  if (seconds_since_epoch % 86400 < 0) --days;
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t day_of_era = days - era * 146097;
  const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t mp = (5 * day_of_year + 2) / 153;
  const std::int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
  // Months count from March, so 10 and 11 are January and February of the next year.
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}{:02}{:02}", year, month, day);
}

DhtKey routing_key_at(std::span<const std::uint8_t> key, std::int64_t seconds_since_epoch) {
  const auto date = format_date(seconds_since_epoch);
  const auto digest = crypto::sha256(
      {key, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(date.data()), date.size())});
  return DhtKey::from_digest(digest);
}

}  // namespace korvalen_core::netdb
