#pragma once
// The bounded request routine of both mappers: at most three attempts of five seconds each. An
// attempt that runs out of time leaves the exchange running (its request is not sent again) and
// the next attempt drives it on under a fresh deadline; an exchange that ends in an error is
// started anew with a new request. `Target` names the log target ("operation timed out",
// "operation failed"), so that each mapper's lines carry its own.

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "korvalen-base/log/log.hpp"
#include "korvalen-base/result/result.hpp"
#include "korvalen-base/task/async.hpp"
#include "korvalen-base/task/future.hpp"

namespace korvalen_cli::port_mapper {

inline constexpr int kAttempts = 3;
inline constexpr std::chrono::seconds kAttemptLimit{5};

// What one exchange ends in: the gateway's answer or an error text for the log.
template <class T>
using Exchange = korvalen_base::result::Result<T, std::string>;

template <class F>
using ExchangeValue = typename korvalen_base::task::OutputOf<F>::value_type;

// `start()` makes one exchange: a future whose output is Exchange<T>.
template <class R, class Target, class Start>
auto with_timeout(Start start) -> korvalen_base::task::Async<std::optional<ExchangeValue<decltype(start())>>> {
  using Operation = decltype(start());
  using Value = ExchangeValue<Operation>;
  using korvalen_base::task::Context;
  using korvalen_base::task::Pending;
  using korvalen_base::task::Poll;

  std::optional<Operation> operation;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (!operation) operation.emplace(start());
    auto deadline = R::timer(kAttemptLimit);
    auto outcome = co_await korvalen_base::task::poll_fn([&](Context& cx) -> Poll<std::optional<Exchange<Value>>> {
      if (auto answer = operation->poll(cx); answer.is_ready()) return std::optional<Exchange<Value>>(answer.take());
      if (deadline.poll(cx).is_ready()) return std::optional<Exchange<Value>>();
      return Pending;
    });
    if (!outcome) {
      KLOG_DEBUG(Target::kLogTarget, "operation timed out");
      continue;
    }
    if (outcome->ok()) co_return std::optional<Value>(std::move(*outcome).value());
    KLOG_DEBUG(Target::kLogTarget, "operation failed", KV("error", outcome->error()));
    operation.reset();
  }
  co_return std::nullopt;
}

}  // namespace korvalen_cli::port_mapper
