/*
 * Builds, parses and writes strings with a one-byte length prefix. Both parse functions get
 * checked text from frame_text; one copies it into a new buffer, the other keeps a view and a
 * share of the caller's buffer. The length limit is enforced by try_from and on writing, but not
 * by from, so an overlong Str can exist until it is serialized.
 */
#include "korvalen-core/primitives/string.hpp"

#include "korvalen-core/error/debug_text.hpp"
#include "korvalen-core/primitives/utf8.hpp"
#include "korvalen-base/log/limited.hpp"

namespace korvalen_core::primitives {

namespace {
constexpr const char* kLogTarget = "korvalen::primitives";
}

Str Str::from(std::string text) { return Str(std::make_shared<const std::string>(std::move(text))); }

ErrorOr<Str> Str::try_from(std::string_view text) {
  if (text.size() > kMaxLen) {
    KLOG_WARN_LIMITED(kLogTarget, "string is too large", KV("len", text.size()));
    return err(Error(Error::InvalidData{}));
  }
  return Str::from(std::string(text));
}

namespace {

// The text of one wire string at the front of `input`, checked; the rest follows it.
std::optional<Parsed<std::span<const std::uint8_t>>> frame_text(std::span<const std::uint8_t> input) {
  if (input.empty()) return std::nullopt;
  // The bytes 3, 'a', 'b', 'c', 'd' give the text "abc" and leave 'd' as the rest.
  const std::size_t len = input[0];
  const auto after_len = input.subspan(1);
  if (after_len.size() < len) return std::nullopt;
  const auto text = after_len.first(len);
  if (const auto bad = validate_utf8(text)) {
    KLOG_WARN_LIMITED(kLogTarget, "failed to parse `Str`", KV("error", bad->debug()));
    return std::nullopt;
  }
  return Parsed<std::span<const std::uint8_t>>{text, after_len.subspan(len)};
}

}  // namespace

std::optional<Parsed<Str>> Str::parse_frame(std::span<const std::uint8_t> input) {
  auto text = frame_text(input);
  if (!text) return std::nullopt;
  return Parsed<Str>{Str::from(std::string(text->value.begin(), text->value.end())), text->rest};
}

std::optional<Parsed<Str>> Str::parse_frame_in(std::span<const std::uint8_t> input,
                                               const std::shared_ptr<const std::uint8_t[]>& buffer) {
  auto text = frame_text(input);
  if (!text) return std::nullopt;
  // The view points into the input, so the result must hold buffer to keep those bytes alive.
  const std::string_view view(reinterpret_cast<const char*>(text->value.data()), text->value.size());
  return Parsed<Str>{Str(view, buffer), text->rest};
}

ErrorOr<void> Str::serialize_into(std::vector<std::uint8_t>& out) const {
  // Tested before the first append, so a refusal leaves out unchanged and the cast below cannot
  // cut the length short.
  if (text_.size() > kMaxLen) return err(Error(Error::InvalidData{}));
  out.push_back(static_cast<std::uint8_t>(text_.size()));
  out.insert(out.end(), text_.begin(), text_.end());
  return Ok{};
}

ErrorOr<std::vector<std::uint8_t>> Str::serialize() const {
  std::vector<std::uint8_t> out;
  out.reserve(1 + text_.size());
  if (auto written = serialize_into(out); !written) return err(std::move(written).error());
  return out;
}

std::string Str::debug() const {
  // Having no owner counts as static, so default-made and moved-from strings print as Static too.
  return (is_static() ? "Static(" : "Allocated(") + error::debug_quoted(text_) + ")";
}

}  // namespace korvalen_core::primitives
