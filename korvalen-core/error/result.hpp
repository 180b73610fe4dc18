#pragma once
// The router's Result<T, E> is the base layer's: the task model below the core speaks it too.

#include "korvalen-base/result/result.hpp"

namespace korvalen_core {

using korvalen_base::result::Err;
using korvalen_base::result::err;
using korvalen_base::result::Ok;
using korvalen_base::result::Result;

}  // namespace korvalen_core
