#pragma once
// A file operation run on the runtime's pool for blocking work when it has one (the production
// runtime), in place otherwise (the simulated runtime, whose files are in memory).

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "korvalen-base/task/async.hpp"
#include "korvalen-base/task/oneshot.hpp"

namespace korvalen_cli::tunnel::server {

namespace detail {

template <class R, class T, class Job>
void spawn_job(Job job, std::shared_ptr<korvalen_base::task::OneshotSender<T>> sender) {
  R::spawn_blocking([job = std::move(job), sender = std::move(sender)]() mutable { (void)sender->send(job()); });
}

}  // namespace detail

// The job's result; nothing only when the pool dropped the job unrun.
template <class R, class T, class Job>
korvalen_base::task::Async<std::optional<T>> run_blocking(Job job) {
  if constexpr (requires { R::spawn_blocking(std::function<void()>{}); }) {
    auto channel = korvalen_base::task::oneshot<T>();
    auto sender = std::make_shared<korvalen_base::task::OneshotSender<T>>(std::move(channel.first));
    auto receiver = std::move(channel.second);
    detail::spawn_job<R, T>(std::move(job), std::move(sender));
    co_return co_await receiver;
  } else {
    co_return std::optional<T>(job());
  }
}

}  // namespace korvalen_cli::tunnel::server
