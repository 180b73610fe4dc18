/*
 * Downloads a reseed bundle from randomly chosen servers until one parses and verifies. reseed()
 * settles on a host list and a signer table, then loops: draw an untried host, fetch through one
 * shared HttpClient, and hand the body to the SU3 parser. A failed download or a rejected bundle
 * moves on to the next host, while an abort ends the call at once. The loop also ends when the
 * attempts, the hosts or the random source run out.
 */
#include "korvalen-runtime/reseeder/reseeder.hpp"

#include <limits>
#include <optional>
#include <set>

#include <openssl/rand.h>

#include "korvalen-runtime/certificates/reseed_certificates.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-runtime/reseeder/http_get.hpp"

namespace korvalen_runtime::reseeder {
namespace {

constexpr const char* kTarget = "korvalen::reseeder";
constexpr int kMaxAttempts = 5;

// A uniform integer in [0, bound) from the system's random source; nothing if it fails.
std::optional<std::size_t> random_below(std::size_t bound) {
  // The largest multiple of `bound` that fits; values from there up are redrawn, since keeping
  // them would favour small remainders. For a bound of 10 the maximum ends in 615 and the limit in
  // 610, so the top six values are rejected. `bound` must not be zero.
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() -
                              std::numeric_limits<std::uint64_t>::max() % bound;
  for (;;) {
    std::uint64_t value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) return std::nullopt;
    if (value < limit) return static_cast<std::size_t>(value % bound);
  }
}

}  // namespace

std::string_view ReseedError::message() const noexcept {
  return kind == Kind::Aborted ? "reseed aborted" : "failed to reseed server";
}

Reseeder::Reseeder(ReseederSettings settings, AbortFlag abort)
    : settings_(std::move(settings)), abort_(std::move(abort)) {}

korvalen_core::Result<std::vector<su3::ReseedEntry>, ReseedError> Reseeder::reseed(
    const std::optional<std::vector<std::string>>& hosts) const {
  std::vector<std::string> list;
  if (hosts) {
    list = *hosts;
  } else {
    list.assign(RESEED_SERVERS.begin(), RESEED_SERVERS.end());
  }
  const certificates::SignerTable& signers =
      settings_.signers ? *settings_.signers : certificates::RESEED_CERTIFICATES.get();

  HttpClient client(settings_, abort_);
  std::set<std::size_t> tried;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    if (abort_.aborted()) return korvalen_core::err(ReseedError{ReseedError::Kind::Aborted});
    // Besides ending the loop once every host was tried, this stops an empty list before
    // random_below would divide by zero.
    if (tried.size() == list.size()) break;
    std::optional<std::size_t> index;
    // Redraws until an untried index comes up; the check above guarantees that there is one.
    do {
      index = random_below(list.size());
    } while (index && tried.contains(*index));
    if (!index) break;
    tried.insert(*index);

    const std::string& host = list[*index];
    auto body = client.get(host + "/i2pseeds.su3");
    if (!body) {
      const HttpFailure& failure = body.error();
      switch (failure.stage) {
        case HttpFailure::Stage::Aborted:
          return korvalen_core::err(ReseedError{ReseedError::Kind::Aborted});
        case HttpFailure::Stage::Request:
          KLOG_DEBUG(kTarget, "failed to reseed", KV("server", host), KV("error", failure.error));
          break;
        case HttpFailure::Stage::Status:
          KLOG_DEBUG(kTarget, "request to reseed server failed", KV("status", failure.status));
          break;
        case HttpFailure::Stage::Body:
          KLOG_DEBUG(kTarget, "failed to get response from reseeed server", KV("server", host),
                     KV("error", failure.error));
          break;
      }
      continue;
    }
    // A bundle that is refused logs nothing here and simply uses up one attempt.
    if (auto entries = su3::Su3::parse_reseed(*body, true, signers, settings_.archive_limits)) {
      return std::move(*entries);
    }
  }
  return korvalen_core::err(ReseedError{ReseedError::Kind::Failed});
}

}  // namespace korvalen_runtime::reseeder
