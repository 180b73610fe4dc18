#pragma once
// Fetches one signed SU3 bundle of router infos from the reseed servers.
//
//   Reseeder reseeder;                              // built-in signers, default bounds
//   interrupt_handler.on_interrupt([flag = reseeder.abort_flag()] { flag.abort(); });
//   auto entries = reseeder.reseed(config_hosts);   // blocks; one server at a time
//   if (entries) store_router_infos(*entries); else log(entries.error().message());

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvalen-core/error/result.hpp"
#include "korvalen-runtime/reseeder/abort_flag.hpp"
#include "korvalen-runtime/reseeder/reseed_servers.hpp"
#include "korvalen-runtime/reseeder/settings.hpp"
#include "korvalen-runtime/su3/su3.hpp"

namespace korvalen_runtime::reseeder {

struct ReseedError {
  enum class Kind { Failed, Aborted };
  Kind kind = Kind::Failed;

  // "failed to reseed server", or "reseed aborted" after the abort flag was set.
  std::string_view message() const noexcept;
};

class Reseeder {
 public:
  explicit Reseeder(ReseederSettings settings = {}, AbortFlag abort = {});

  // Tries up to five servers, each at most once, chosen uniformly among those not tried yet, and
  // returns the entries of the first bundle that verifies against the signers. `hosts` are base
  // URLs; absent means RESEED_SERVERS, an empty list fails at once. Blocks the calling thread for
  // at most five times the total time-out; setting the abort flag ends it within about a second.
  korvalen_core::Result<std::vector<su3::ReseedEntry>, ReseedError> reseed(
      const std::optional<std::vector<std::string>>& hosts) const;

  const AbortFlag& abort_flag() const noexcept { return abort_; }

 private:
  ReseederSettings settings_;
  AbortFlag abort_;
};

}  // namespace korvalen_runtime::reseeder
