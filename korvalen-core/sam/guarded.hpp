#pragma once
// A task of one of the SAM server's task sets that cannot end without telling the server which
// one it was: should its future throw, the task ends with the output `on_failure` makes (naming
// the session), so the server forgets that task and its entries alone and goes on.

#include <exception>
#include <utility>

#include "korvalen-base/task/future.hpp"

namespace korvalen_core::sam {

template <class F, class OnFailure>
class Guarded {
 public:
  using Output = typename F::Output;

  Guarded(F future, OnFailure on_failure) : future_(std::move(future)), on_failure_(std::move(on_failure)) {}

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    try {
      return future_.poll(cx);
    } catch (...) {
      return on_failure_();
    }
  }

 private:
  F future_;
  OnFailure on_failure_;
};

}  // namespace korvalen_core::sam
