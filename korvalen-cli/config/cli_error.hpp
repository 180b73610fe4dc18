#pragma once
// The front end's error value, returned by the configuration and the on-disk writers.

#include <string>
#include <system_error>
#include <variant>

namespace korvalen_cli::config {

class CliError {
 public:
  struct Io {
    std::error_code code;
  };
  struct InvalidData {};
  struct Custom {
    std::string text;
  };

  static CliError io(std::error_code code) { return CliError(Io{code}); }
  static CliError io_from_errno(int errno_value) { return io(std::error_code(errno_value, std::generic_category())); }
  static CliError invalid_data() { return CliError(InvalidData{}); }
  static CliError custom(std::string text) { return CliError(Custom{std::move(text)}); }

  bool is_io() const { return std::holds_alternative<Io>(value_); }
  bool is_invalid_data() const { return std::holds_alternative<InvalidData>(value_); }
  bool is_custom() const { return std::holds_alternative<Custom>(value_); }
  const std::variant<Io, InvalidData, Custom>& value() const { return value_; }

  // "I/O error: `{}`", "Invalid data", "Custom error: `{}`".
  std::string display() const;
  // The variant name with the wrapped value in parentheses, or the bare name: Io(...), InvalidData.
  std::string debug_text() const;
  // The text of the underlying I/O error, when there is one.
  std::string io_text() const;

  // Start-up reports an error by what it was doing ("cannot read key file /x/static.key") and
  // the cause; `detail` is the cause where the variant carries none (a TOML error text).
  CliError within(std::string context) && {
    context_ = std::move(context);
    return std::move(*this);
  }
  CliError with_detail(std::string detail) && {
    detail_ = std::move(detail);
    return std::move(*this);
  }
  // Marks the error as a rejected router.toml, which --overwrite-config would replace.
  CliError rejected_configuration() && {
    rejected_configuration_ = true;
    return std::move(*this);
  }
  const std::string& context() const { return context_; }
  // The detail, the I/O error's text or the display text, in that order of preference.
  std::string cause_text() const;
  bool is_rejected_configuration() const { return rejected_configuration_; }

 private:
  explicit CliError(std::variant<Io, InvalidData, Custom> value) : value_(std::move(value)) {}
  std::variant<Io, InvalidData, Custom> value_;
  std::string context_;
  std::string detail_;
  bool rejected_configuration_ = false;
};

}  // namespace korvalen_cli::config
