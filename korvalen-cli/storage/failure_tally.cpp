/*
 * Counts failures but keeps the router id and error text of the first one, so a batch can be
 * reported in a single warning.
 */
#include "korvalen-cli/storage/failure_tally.hpp"

#include "korvalen-base/log/log.hpp"

namespace korvalen_cli::storage {

void FailureTally::add(std::string_view router_id, std::string error) {
  // The increment counts each failure, while only the first gets past this line.
  if (count_++ > 0) return;
  first_router_id_ = router_id;
  first_error_ = std::move(error);
}

void FailureTally::log() const {
  if (count_ == 0) return;
  if (first_error_.empty()) {
    KLOG_WARN("korvalen::router-storage", message_, KV("count", count_), KV("router_id", first_router_id_));
  } else {
    KLOG_WARN("korvalen::router-storage", message_, KV("count", count_), KV("router_id", first_router_id_),
              KV("error", first_error_));
  }
}

}  // namespace korvalen_cli::storage
