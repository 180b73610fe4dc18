#pragma once
// Failures of one kind within one batch of file operations: counted, the first kept, and logged
// as one WARN line when the batch is done, so that a full disk or an unwritable directory gives
// one line per batch instead of one per file.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvalen_cli::storage {

class FailureTally {
 public:
  explicit FailureTally(std::string_view message) : message_(message) {}

  void add(std::string_view router_id, std::string error);
  // One WARN with `count`, and the `router_id` and `error` of the first failure; nothing when
  // there was none.
  void log() const;
  std::size_t count() const noexcept { return count_; }

 private:
  std::string_view message_;
  std::size_t count_ = 0;
  std::string first_router_id_;
  std::string first_error_;
};

}  // namespace korvalen_cli::storage
