#pragma once
// Bounds and trust settings of the reseed download.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "korvalen-runtime/certificates/signer_table.hpp"
#include "korvalen-runtime/su3/limits.hpp"

namespace korvalen_runtime::reseeder {

struct ReseederSettings {
  // A server that does not answer within these bounds is abandoned for the next one, so that a
  // stalled server cannot hold start-up.
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds total_timeout{120'000};
  // Abort a transfer slower than low_speed_limit bytes per second for low_speed_time.
  long low_speed_limit = 1'024;
  std::chrono::seconds low_speed_time{20};
  // A larger body (announced or received) is refused; bundles are a few hundred kilobytes.
  std::size_t max_body_size = 8 * 1024 * 1024;
  su3::Su3Limits archive_limits{};

  // For tests only: trust the CA certificates of this PEM file instead of the system's store.
  std::optional<std::string> ca_file;
  // For tests only: verify bundles against these signers instead of the built-in ones.
  std::shared_ptr<const certificates::SignerTable> signers;
};

}  // namespace korvalen_runtime::reseeder
