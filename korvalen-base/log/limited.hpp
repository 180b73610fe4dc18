#pragma once
// Lines that outside input can cause in code that knows neither the time nor who bounds what the
// input may make us log: the parsers of wire formats that every subsystem shares. Such a call
// site logs through KLOG_WARN_LIMITED (or another level); the subsystem that hands the input over
// opens a LimitScope around the call, with limits it owns and its own clock. Inside a scope each
// message text goes out at most once per interval, carrying the count held back meanwhile as
// "suppressed"; outside every scope (a file read from disk, a tool) the line goes out as a plain
// one. Scopes are per thread and nest, the innermost holds; a scope never outlives a suspension
// point, since it lives on the stack of one synchronous call.
//
//   korvalen_base::log::LimitScope scope(parse_lines_, started_.elapsed());
//   auto store = DatabaseStore::parse<R>(payload);  // its warnings are limited by parse_lines_

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "korvalen-base/log/log.hpp"
#include "korvalen-base/log/rate_limit.hpp"

namespace korvalen_base::log {

// One RateLimit per message text. The texts are the literals of the call sites (kept by view, so
// they must outlive the limits), hence few;
// past kMaxKinds the texts share one last limit rather than grow the table.
class LineLimits {
 public:
  static constexpr std::size_t kMaxKinds = 48;

  LineLimits() = default;
  explicit LineLimits(RateLimit::Duration interval) : interval_(interval) {}

  // The lines of this text held back since its last one when this one may go out; nothing (and
  // the line is counted) when it is held back.
  std::optional<std::uint64_t> admit(std::string_view message, RateLimit::Duration now);
  // Every line held back so far, of all texts.
  std::uint64_t total_suppressed() const noexcept { return total_suppressed_; }

 private:
  struct Slot {
    std::string_view message;
    RateLimit limit;
  };

  RateLimit::Duration interval_ = RateLimit::kDefaultInterval;
  std::array<Slot, kMaxKinds> slots_{};
  std::size_t used_ = 0;
  std::uint64_t total_suppressed_ = 0;
};

class LimitScope {
 public:
  // `lock`, when given, guards `limits` shared by tasks on other threads; it is taken only while
  // a line is admitted.
  LimitScope(LineLimits& limits, RateLimit::Duration now, std::mutex* lock = nullptr) noexcept;
  ~LimitScope();
  LimitScope(const LimitScope&) = delete;
  LimitScope& operator=(const LimitScope&) = delete;

  // The innermost scope open on this thread, or null.
  static LimitScope* current() noexcept;

  std::optional<std::uint64_t> admit(std::string_view message) {
    if (!lock_) return limits_.admit(message, now_);
    std::lock_guard guard(*lock_);
    return limits_.admit(message, now_);
  }

 private:
  LineLimits& limits_;
  RateLimit::Duration now_;
  std::mutex* lock_;
  LimitScope* previous_;
};

}  // namespace korvalen_base::log

// A line that outside input can cause; see above. The level check comes first, so a disabled
// line costs what any other does.
#define KLOG_LIMITED(level, target, message, ...)                                                             \
  do {                                                                                                         \
    static ::korvalen_base::log::Site korvalen_log_site_{target};                                              \
    if (korvalen_log_site_.enabled(level)) {                                                                   \
      if (auto* korvalen_log_scope_ = ::korvalen_base::log::LimitScope::current()) {                           \
        if (const auto korvalen_log_held_ = korvalen_log_scope_->admit(message)) {                             \
          ::korvalen_base::log::emit(korvalen_log_site_, level, message,                                       \
                                     {__VA_ARGS__ __VA_OPT__(, ) KV("suppressed", *korvalen_log_held_)});      \
        }                                                                                                      \
      } else {                                                                                                 \
        ::korvalen_base::log::emit(korvalen_log_site_, level, message, {__VA_ARGS__});                         \
      }                                                                                                        \
    }                                                                                                          \
  } while (0)

#define KLOG_INFO_LIMITED(target, message, ...) \
  KLOG_LIMITED(::korvalen_base::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_WARN_LIMITED(target, message, ...) \
  KLOG_LIMITED(::korvalen_base::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
