#include "korvalen-runtime/runtime/detail/os_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace korvalen_runtime::runtime::detail {

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r: returns a pointer to the text, which may or may not be `buffer`.
  const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, error_number);
}

}  // namespace korvalen_runtime::runtime::detail
