#pragma once
// The router's Result<T, E> is the base layer's: the task model below the core speaks it too.

#include "korvalen-util/result/result.hpp"

namespace korvalen_core {

using korvalen_util::result::Err;
using korvalen_util::result::err;
using korvalen_util::result::Ok;
using korvalen_util::result::Result;

}  // namespace korvalen_core
