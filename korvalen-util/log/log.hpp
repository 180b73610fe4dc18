#pragma once
// Structured logging: every event has a target, a level, a message and named fields.
//
//   KLOG_INFO("korvalen::router", "starting korvalen");
//   KLOG_DEBUG("korvalen::runtime", "failed to connect", KV("address", addr), KV("error", text));
//
// The level check is one relaxed atomic load per call site when the filter has not changed, so
// a disabled event costs no formatting and no allocation: field values are only formatted once
// the event is known to be enabled.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace korvalen_util::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

struct Field {
  std::string_view name;
  std::string value;
};

template <class T>
Field field(std::string_view name, const T& value) {
  return Field{name, fmt::format("{}", value)};
}

// One per call site; resolves its target's level lazily and again after every filter change.
class Site {
 public:
  constexpr explicit Site(std::string_view target) noexcept : target_(target) {}
  bool enabled(Level level) const noexcept;
  std::string_view target() const noexcept { return target_; }

 private:
  std::string_view target_;
  mutable std::atomic<std::uint32_t> generation_{0};  // 0: never resolved
  mutable std::atomic<std::uint8_t> threshold_{static_cast<std::uint8_t>(Level::Off)};
};

void emit(const Site& site, Level level, std::string_view message, std::initializer_list<Field> fields);

// Filter generation, bumped by every (re)installation of a filter; Site caches against it.
std::uint32_t filter_generation() noexcept;
// The threshold the current filter gives a target (slow path, takes a lock).
Level resolve_level(std::string_view target);

}  // namespace korvalen_util::log

#define KV(name, value) ::korvalen_util::log::field((name), (value))

#define KLOG(level, target, message, ...)                                                  \
  do {                                                                                     \
    static ::korvalen_util::log::Site korvalen_log_site_{target};                          \
    if (korvalen_log_site_.enabled(level)) {                                               \
      ::korvalen_util::log::emit(korvalen_log_site_, level, message, {__VA_ARGS__});       \
    }                                                                                      \
  } while (0)

#define KLOG_TRACE(target, message, ...) KLOG(::korvalen_util::log::Level::Trace, target, message __VA_OPT__(,) __VA_ARGS__)
#define KLOG_DEBUG(target, message, ...) KLOG(::korvalen_util::log::Level::Debug, target, message __VA_OPT__(,) __VA_ARGS__)
#define KLOG_INFO(target, message, ...) KLOG(::korvalen_util::log::Level::Info, target, message __VA_OPT__(,) __VA_ARGS__)
#define KLOG_WARN(target, message, ...) KLOG(::korvalen_util::log::Level::Warn, target, message __VA_OPT__(,) __VA_ARGS__)
#define KLOG_ERROR(target, message, ...) KLOG(::korvalen_util::log::Level::Error, target, message __VA_OPT__(,) __VA_ARGS__)
