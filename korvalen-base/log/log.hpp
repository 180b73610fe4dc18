#pragma once
// Structured logging: every event has a target, a level, a message and named fields.
//
//   KLOG_INFO("korvalen::router", "starting korvalen");
//   KLOG_DEBUG("korvalen::runtime", "failed to connect", KV("address", addr), KV("error", text));
//
// The level check is one relaxed atomic load of the call site's cached threshold plus one of the
// filter generation, so a disabled event costs no formatting and no allocation: the message and
// the field values are only formatted once the event is known to be enabled.
//
// Where events go:
//   - Nowhere until a subscriber is installed (korvalen-base/log/subscriber.hpp; the program does
//     it through korvalen_cli::logger::install). The subscriber writes one line per event to
//     standard output and can have its filter replaced while it runs.
//   - In tests, to a korvalen_base::log::CaptureLogs (korvalen-base/log/capture.hpp) while one is
//     alive. It turns every level on at every call site and records copies of the events:
//
//       korvalen_base::log::CaptureLogs logs;
//       code_under_test();
//       EXPECT_TRUE(logs.contains("failed to connect"));
//       auto event = logs.find("failed to connect");
//       EXPECT_EQ(event->field("address"), "127.0.0.1:80");
//
//     Events are recorded from every thread; while a capture is alive nothing is written to
//     standard output.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace korvalen_base::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

struct Field {
  std::string_view name;
  std::string value;
};

template <class T>
Field field(std::string_view name, const T& value) {
  return Field{name, fmt::format("{}", value)};
}

// One emitted event as the subscriber (or a capture) sees it; valid only during the call.
struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

namespace detail {
// Bumped by every installation or replacement of a filter and by every capture starting or
// ending; call sites compare their cached generation against it.
inline std::atomic<std::uint32_t> filter_generation{1};

constexpr std::uint64_t pack(std::uint32_t generation, Level threshold) noexcept {
  return (static_cast<std::uint64_t>(generation) << 8) | static_cast<std::uint8_t>(threshold);
}
}  // namespace detail

// One per call site; resolves its target's level lazily and again after every filter change.
class Site {
 public:
  constexpr explicit Site(std::string_view target) noexcept : target_(target) {}

  bool enabled(Level level) const noexcept {
    const std::uint64_t cached = state_.load(std::memory_order_relaxed);
    const std::uint32_t current = detail::filter_generation.load(std::memory_order_relaxed);
    const std::uint8_t threshold = (cached >> 8) == current ? static_cast<std::uint8_t>(cached & 0xff) : refresh();
    return static_cast<std::uint8_t>(level) >= threshold;
  }
  std::string_view target() const noexcept { return target_; }

 private:
  std::uint8_t refresh() const noexcept;

  std::string_view target_;
  // Generation in the high bits, threshold in the low byte, one word so both change together.
  // Generation 0 means never resolved.
  mutable std::atomic<std::uint64_t> state_{0};
};

void emit(const Site& site, Level level, std::string_view message, std::initializer_list<Field> fields);

// The current filter generation; Site caches against it.
inline std::uint32_t filter_generation() noexcept {
  return detail::filter_generation.load(std::memory_order_relaxed);
}
// The threshold the current filter gives a target (slow path, takes a lock). Off while neither a
// subscriber nor a capture is present.
Level resolve_level(std::string_view target);

}  // namespace korvalen_base::log

#define KV(name, value) ::korvalen_base::log::field((name), (value))

#define KLOG(level, target, message, ...)                                                  \
  do {                                                                                     \
    static ::korvalen_base::log::Site korvalen_log_site_{target};                          \
    if (korvalen_log_site_.enabled(level)) {                                               \
      ::korvalen_base::log::emit(korvalen_log_site_, level, message, {__VA_ARGS__});       \
    }                                                                                      \
  } while (0)

#define KLOG_TRACE(target, message, ...) KLOG(::korvalen_base::log::Level::Trace, target, message __VA_OPT__(,) __VA_ARGS__)
#define KLOG_DEBUG(target, message, ...) KLOG(::korvalen_base::log::Level::Debug, target, message __VA_OPT__(,) __VA_ARGS__)
#define KLOG_INFO(target, message, ...) KLOG(::korvalen_base::log::Level::Info, target, message __VA_OPT__(,) __VA_ARGS__)
#define KLOG_WARN(target, message, ...) KLOG(::korvalen_base::log::Level::Warn, target, message __VA_OPT__(,) __VA_ARGS__)
#define KLOG_ERROR(target, message, ...) KLOG(::korvalen_base::log::Level::Error, target, message __VA_OPT__(,) __VA_ARGS__)
