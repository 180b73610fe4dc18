#pragma once
// A session task with what the socket must know of it once it ends (its connection id, the
// router dialled, the source address it counts against). An exception escaping the task's poll
// ends only that task: it finishes with no output, so the socket ends that one connection and
// not its event stream.

#include <exception>
#include <optional>
#include <utility>

#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/future.hpp"

namespace korvalen_core::transport::ssu2 {

template <class Tag, class Out>
struct TaskEnd {
  Tag tag;
  std::optional<Out> output;  // nothing: the task failed
};

template <class Tag, korvalen_base::task::Future F>
class Tagged {
 public:
  using Output = TaskEnd<Tag, korvalen_base::task::OutputOf<F>>;

  Tagged(Tag tag, F inner) : tag_(std::move(tag)), inner_(std::move(inner)) {}

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    try {
      auto polled = inner_.poll(cx);
      if (polled.is_pending()) return korvalen_base::task::Pending;
      return Output{std::move(tag_), polled.take()};
    } catch (const std::exception& e) {
      KLOG_WARN("korvalen::ssu2::socket", "ssu2 session task failed", KV("error", e.what()));
    } catch (...) {
      KLOG_WARN("korvalen::ssu2::socket", "ssu2 session task failed");
    }
    return Output{std::move(tag_), std::nullopt};
  }

 private:
  Tag tag_;
  F inner_;
};

}  // namespace korvalen_core::transport::ssu2
