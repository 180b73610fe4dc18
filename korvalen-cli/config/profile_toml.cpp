/*
 * Converts a router profile to TOML text and back, as a flat list of integers. Writing clamps
 * values to what TOML and the reader accept. Reading maps each key through a name table to a
 * field, then stores it as a time or a counter. Unknown keys are skipped, but a known key with a
 * wrong type or a negative number rejects the whole text. The names stand in both the table and
 * the writer, so the two must change together.
 */
#include "korvalen-cli/config/profile_toml.hpp"

#include <array>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "korvalen-cli/toml/document.hpp"

namespace korvalen_cli::config {
namespace {

using korvalen_core::profile::Profile;
using Seconds = std::chrono::seconds;

constexpr std::uint64_t kMaxTomlInteger = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The first three are times and go through from_seconds; the others are plain counters reached
// through counter().
enum class ProfileField {
  LastActivity,
  LastDeclined,
  LastDialFailure,
  NumAccepted,
  NumConnection,
  NumDialFailures,
  NumLookupFailures,
  NumLookupNoResponses,
  NumLookupSuccesses,
  NumRejected,
  NumSelected,
  NumTestFailures,
  NumTestSuccesses,
  NumUnaswered,
};

struct FieldName {
  std::string_view name;
  ProfileField field;
};

// The size must match the number of rows: a larger one would compile and leave entries with an
// empty name that map to LastActivity. Names are matched exactly, so respelling one here alone,
// num_unaswered included, would drop that value on reading.
constexpr std::array<FieldName, 14> kFields{{
    {"last_activity", ProfileField::LastActivity},
    {"last_declined", ProfileField::LastDeclined},
    {"last_dial_failure", ProfileField::LastDialFailure},
    {"num_accepted", ProfileField::NumAccepted},
    {"num_connection", ProfileField::NumConnection},
    {"num_dial_failures", ProfileField::NumDialFailures},
    {"num_lookup_failures", ProfileField::NumLookupFailures},
    {"num_lookup_no_responses", ProfileField::NumLookupNoResponses},
    {"num_lookup_successes", ProfileField::NumLookupSuccesses},
    {"num_rejected", ProfileField::NumRejected},
    {"num_selected", ProfileField::NumSelected},
    {"num_test_failures", ProfileField::NumTestFailures},
    {"num_test_successes", ProfileField::NumTestSuccesses},
    {"num_unaswered", ProfileField::NumUnaswered},
}};

std::optional<ProfileField> identify(std::string_view key) {
  for (const auto& entry : kFields) {
    if (entry.name == key) return entry.field;
  }
  return std::nullopt;
}

// Returns the address inside `p`, so one assignment in the reader serves all eleven counters. The
// time fields give null.
std::uint64_t* counter(Profile& p, ProfileField field) {
  switch (field) {
    case ProfileField::NumAccepted: return &p.num_accepted;
    case ProfileField::NumConnection: return &p.num_connection;
    case ProfileField::NumDialFailures: return &p.num_dial_failures;
    case ProfileField::NumLookupFailures: return &p.num_lookup_failures;
    case ProfileField::NumLookupNoResponses: return &p.num_lookup_no_responses;
    case ProfileField::NumLookupSuccesses: return &p.num_lookup_successes;
    case ProfileField::NumRejected: return &p.num_rejected;
    case ProfileField::NumSelected: return &p.num_selected;
    case ProfileField::NumTestFailures: return &p.num_test_failures;
    case ProfileField::NumTestSuccesses: return &p.num_test_successes;
    case ProfileField::NumUnaswered: return &p.num_unaswered;
    default: return nullptr;
  }
}

// Seconds beyond what the in-memory time can hold (the year 2262) saturate instead of overflowing.
Profile::Time from_seconds(std::uint64_t seconds) {
  // The limit is in whole seconds, rounded down, so the comparison happens before the conversion
  // to a finer unit could overflow.
  constexpr auto kMaxSeconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<Seconds>(Profile::Time::max()).count());
  if (seconds > kMaxSeconds) seconds = kMaxSeconds;
  return std::chrono::duration_cast<Profile::Time>(Seconds(static_cast<Seconds::rep>(seconds)));
}

std::uint64_t to_seconds(Profile::Time time) {
  const auto seconds = std::chrono::duration_cast<Seconds>(time).count();
  // The cast drops fractions, so 1.9 seconds is stored as 1. A negative time becomes 0, because
  // the reader would refuse the whole profile over a negative number.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

void write_line(std::string& out, std::string_view key, std::uint64_t value) {
  // TOML integers are signed 64-bit; a larger count is written as the largest one.
  if (value > kMaxTomlInteger) value = kMaxTomlInteger;
  fmt::format_to(std::back_inserter(out), "{} = {}\n", key, value);
}

}  // namespace

std::string profile_to_toml(const Profile& p) {
  std::string out;
  out.reserve(384);
  write_line(out, "last_activity", to_seconds(p.last_activity));
  // An unset time gets no line at all; writing 0 would read back as a time that is set.
  if (p.last_declined) write_line(out, "last_declined", to_seconds(*p.last_declined));
  if (p.last_dial_failure) write_line(out, "last_dial_failure", to_seconds(*p.last_dial_failure));
  write_line(out, "num_accepted", p.num_accepted);
  write_line(out, "num_connection", p.num_connection);
  write_line(out, "num_dial_failures", p.num_dial_failures);
  write_line(out, "num_lookup_failures", p.num_lookup_failures);
  write_line(out, "num_lookup_no_responses", p.num_lookup_no_responses);
  write_line(out, "num_lookup_successes", p.num_lookup_successes);
  write_line(out, "num_rejected", p.num_rejected);
  write_line(out, "num_selected", p.num_selected);
  write_line(out, "num_test_failures", p.num_test_failures);
  write_line(out, "num_test_successes", p.num_test_successes);
  write_line(out, "num_unaswered", p.num_unaswered);
  return out;
}

std::optional<Profile> profile_from_toml(std::string_view text) {
  auto parsed = toml_text::parse_document(text);
  if (!parsed) return std::nullopt;
  const toml::table& root = *parsed;

  // Fields whose keys are absent keep the values a new Profile starts with.
  Profile profile;
  for (const auto& [key, node] : root) {
    const auto field = identify(key.str());
    // Skipped before the type check, so an unknown key may hold any kind of value.
    if (!field) continue;
    const auto* integer = node.as_integer();
    // There is no conversion from other types: 3.0 or "3" under a known key rejects the profile.
    if (integer == nullptr || integer->get() < 0) return std::nullopt;
    const auto value = static_cast<std::uint64_t>(integer->get());
    switch (*field) {
      case ProfileField::LastActivity: profile.last_activity = from_seconds(value); break;
      case ProfileField::LastDeclined: profile.last_declined = from_seconds(value); break;
      case ProfileField::LastDialFailure: profile.last_dial_failure = from_seconds(value); break;
      // The three time fields are handled above, so the pointer is not null here. A new time field
      // needs its own case, or this would dereference null.
      default: *counter(profile, *field) = value; break;
    }
  }
  return profile;
}

}  // namespace korvalen_cli::config
