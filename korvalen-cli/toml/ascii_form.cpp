/*
 * Turns a TOML text into ASCII in two passes over the input. The first checks that all of it is
 * UTF-8, which lets the second decode without checking again. In the second, `run` looks at the
 * character at `pos_` and calls the handler for a comment or one of the four string kinds; that
 * handler consumes its token, appends to `out_` and moves `pos_`, `line_` and `column_` together.
 * A handler that meets a misplaced character sets `error_`, which ends the loop. Unterminated
 * strings are passed on unterminated, so that the TOML library reports them.
 */
#include "korvalen-cli/toml/ascii_form.hpp"

#include <optional>

#include <fmt/format.h>

namespace korvalen_cli::toml_text {
namespace {

using korvalen_core::err;

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes
};

// The UTF-8 sequence at `at`: shortest form, no surrogates, at most U+10FFFF.
std::optional<CodePoint> decode(std::string_view text, std::size_t at) {
  // `at` must lie inside the text. For "é" (C3 A9) the lead byte gives 3 and length 2, and the
  // loop below makes (3 << 6) | 0x29 = 0xE9.
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return CodePoint{lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is refused here, before the loop could read past it.
  if (text.size() - at < length) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3F);
  }
  // Refuses overlong forms: C0 AF decodes to 0x2F in two bytes, though one would do.
  if ((length == 2 && value < 0x80) || (length == 3 && value < 0x800) || (length == 4 && value < 0x10000)) {
    return std::nullopt;
  }
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return CodePoint{value, length};
}

bool all_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

class Rewriter {
 public:
  explicit Rewriter(std::string_view text) : in_(text) { out_.reserve(text.size()); }

  // Moves `out_` or `error_` out of the object, hence callable on an rvalue only and good for one
  // run.
  korvalen_core::Result<std::string, SyntaxError> run() && {
    // Has to come first, since `current` dereferences the result of `decode` unchecked. Bad UTF-8
    // anywhere is therefore reported ahead of an earlier misplaced character.
    if (auto invalid = first_invalid_utf8()) return err(std::move(*invalid));
    // `column_` stays at 1, so the first character after the mark is column 1.
    if (in_.starts_with("\xEF\xBB\xBF")) pos_ = 3;  // a byte order mark is not part of the document
    while (!error_ && pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c == '#') {
        comment();
      } else if (c == '"') {
        // Three quotes are tested before one; otherwise `"""` would read as an empty string
        // followed by the start of another.
        if (in_.substr(pos_).starts_with("\"\"\"")) {
          multi_line_basic();
        } else {
          basic();
        }
      } else if (c == '\'') {
        if (in_.substr(pos_).starts_with("'''")) {
          multi_line_literal();
        } else {
          literal();
        }
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        fail(fmt::format("unexpected character '{}' outside a string or comment", current_text()));
      } else {
        copy_one();
      }
    }
    if (error_) return err(std::move(*error_));
    return std::move(out_);
  }

 private:
  // Counts in its own line and column, leaving the members at the start for the rewriting pass.
  std::optional<SyntaxError> first_invalid_utf8() {
    std::uint32_t line = 1;
    std::uint32_t column = 1;
    for (std::size_t at = 0; at < in_.size();) {
      const auto cp = decode(in_, at);
      if (!cp) return SyntaxError{"invalid UTF-8", line, column};
      advance_position(cp->value, line, column);
      at += cp->length;
    }
    return std::nullopt;
  }

  static void advance_position(char32_t value, std::uint32_t& line, std::uint32_t& column) {
    if (value == U'\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }

  // Valid UTF-8 was checked first, so every position decodes.
  CodePoint current() const { return *decode(in_, pos_); }
  std::string_view current_text() const { return in_.substr(pos_, current().length); }
  bool at_end() const { return pos_ >= in_.size(); }
  bool current_is_ascii() const { return static_cast<unsigned char>(in_[pos_]) < 0x80; }

  void skip() {
    const auto cp = current();
    advance_position(cp.value, line_, column_);
    pos_ += cp.length;
  }
  void copy_one() {
    out_.append(current_text());
    skip();
  }
  // `end` must fall on a character boundary, because whole characters are copied until it is
  // reached.
  void copy_up_to(std::size_t end) {
    while (pos_ < end) copy_one();
  }
  void escape_current() {
    const auto cp = current();
    if (cp.value <= 0xFFFF) {
      fmt::format_to(std::back_inserter(out_), "\\u{:04X}", static_cast<std::uint32_t>(cp.value));
    } else {
      fmt::format_to(std::back_inserter(out_), "\\U{:08X}", static_cast<std::uint32_t>(cp.value));
    }
    skip();
  }
  void fail(std::string description) { error_ = SyntaxError{std::move(description), line_, column_}; }

  std::size_t quote_run(char quote) const {
    std::size_t k = 0;
    while (pos_ + k < in_.size() && in_[pos_ + k] == quote) ++k;
    return k;
  }

  // Comments are dropped by every reader; only their length in characters is kept.
  void comment() {
    copy_one();
    while (!at_end() && in_[pos_] != '\n') {
      if (current_is_ascii()) {
        copy_one();
      } else {
        out_ += 'x';
        skip();
      }
    }
  }

  // After a backslash comes an ASCII letter of an escape, or white space ending the line.
  bool escape_sequence() {
    copy_one();
    if (at_end()) return true;
    if (!current_is_ascii()) {
      fail(fmt::format("unexpected character '{}' after a backslash", current_text()));
      return false;
    }
    copy_one();
    return true;
  }

  void basic() {
    copy_one();
    while (!at_end()) {
      const char c = in_[pos_];
      if (c == '\\') {
        if (!escape_sequence()) return;
      } else if (c == '"') {
        copy_one();
        return;
      } else if (c == '\n') {
        return;  // unterminated: the TOML reader says so
      } else if (!current_is_ascii()) {
        escape_current();
      } else {
        copy_one();
      }
    }
  }

  void multi_line_basic() {
    copy_up_to(pos_ + 3);
    while (!at_end()) {
      const char c = in_[pos_];
      if (c == '\\') {
        if (!escape_sequence()) return;
      } else if (c == '"') {
        // The run is taken whole: with `"""""` the last two quotes would otherwise go back to
        // `run` and open a new string. A run of one or two is content and the loop goes on.
        const std::size_t run = quote_run('"');
        copy_up_to(pos_ + run);
        if (run >= 3) return;  // up to two more quotes belong to the content
      } else if (!current_is_ascii()) {
        escape_current();
      } else {
        copy_one();
      }
    }
  }

  // The content of a literal string as the content of a basic string.
  void literal_content_as_basic(std::size_t end) {
    // Backslash and double quote stand for themselves in a literal string but not in a basic one,
    // so both are escaped: C:\dir becomes C:\\dir.
    while (pos_ < end) {
      const char c = in_[pos_];
      if (c == '\\') {
        out_ += "\\\\";
        skip();
      } else if (c == '"') {
        out_ += "\\\"";
        skip();
      } else if (!current_is_ascii()) {
        escape_current();
      } else {
        copy_one();
      }
    }
  }

  void literal() {
    // A byte scan is enough, as every byte of a longer UTF-8 sequence is 0x80 or above and cannot
    // match a quote or newline.
    std::size_t end = pos_ + 1;
    while (end < in_.size() && in_[end] != '\'' && in_[end] != '\n') ++end;
    const bool closed = end < in_.size() && in_[end] == '\'';
    if (all_ascii(in_.substr(pos_, end - pos_))) {
      copy_up_to(closed ? end + 1 : end);
      return;
    }
    out_ += '"';
    skip();
    literal_content_as_basic(end);
    // Without a closing quote in the source none is added, or a broken string would become valid.
    if (closed) {
      out_ += '"';
      skip();
    }
  }

  void multi_line_literal() {
    std::size_t end = pos_ + 3;
    std::size_t run = 0;
    while (end < in_.size()) {
      if (in_[end] == '\'') {
        std::size_t k = 0;
        while (end + k < in_.size() && in_[end + k] == '\'') ++k;
        if (k >= 3) {
          run = k;
          break;
        }
        end += k;
      } else {
        ++end;
      }
    }
    // Up to two quotes before the closing three belong to the content.
    const std::size_t content_quotes = run > 5 ? 2 : (run >= 3 ? run - 3 : 0);
    // In `'''é'''''` the run of 5 starts at byte 5: two quotes are content, `content_end` is 7 and
    // `closing_end` 10. With no closing run, `end` is the end of the text and all three are equal.
    const std::size_t content_end = end + content_quotes;
    const std::size_t closing_end = run >= 3 ? content_end + 3 : content_end;
    if (all_ascii(in_.substr(pos_, closing_end - pos_))) {
      copy_up_to(closing_end);
      return;
    }
    out_ += "\"\"\"";
    pos_ += 3;
    column_ += 3;
    literal_content_as_basic(content_end);
    if (run >= 3) {
      out_ += "\"\"\"";
      pos_ += 3;
      column_ += 3;
    }
  }

  // A view only: the caller's text must outlive the rewriter.
  std::string_view in_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t column_ = 1;
  std::string out_;
  std::optional<SyntaxError> error_;
};

}  // namespace

korvalen_core::Result<std::string, SyntaxError> ascii_form(std::string_view text) { return Rewriter(text).run(); }

}  // namespace korvalen_cli::toml_text
