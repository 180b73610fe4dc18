#pragma once
// Internal to the runtime: the display text of an operating-system error number, in the form
// "Connection reset by peer (os error 104)".

#include <string>

#include "korvalen-core/error/error.hpp"

namespace korvalen_runtime::runtime::detail {

std::string os_error_text(int error_number);
inline korvalen_core::Error os_error(int error_number) {
  return korvalen_core::Error::custom(os_error_text(error_number));
}

}  // namespace korvalen_runtime::runtime::detail
