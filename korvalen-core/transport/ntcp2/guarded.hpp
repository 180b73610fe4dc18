#pragma once
// A future whose failure (an exception escaping its poll) becomes a chosen output, so that one
// broken connection task is reported as that connection ending rather than ending the set of
// tasks that holds it.

#include <exception>
#include <optional>
#include <utility>

#include "korvalen-base/task/future.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_core::transport::ntcp2 {

template <korvalen_base::task::Future F>
class Guarded {
 public:
  using Output = korvalen_base::task::OutputOf<F>;
  Guarded(F inner, Output fallback) : inner_(std::move(inner)), fallback_(std::move(fallback)) {}

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    try {
      return inner_.poll(cx);
    } catch (const std::exception& e) {
      KLOG_WARN("korvalen::ntcp2", "connection task failed", KV("error", e.what()));
    } catch (...) {
      KLOG_WARN("korvalen::ntcp2", "connection task failed");
    }
    return std::move(*fallback_);
  }

 private:
  F inner_;
  std::optional<Output> fallback_;
};

}  // namespace korvalen_core::transport::ntcp2
