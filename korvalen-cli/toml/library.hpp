#pragma once
// The TOML library, included only through this header so that every file sees it alike. Its
// internal checks are assertions that release builds turn into optimiser assumptions, and some
// of them are broken by ordinary input (a table header "[%" for one), where only the code after
// them answers with an error. Here they are no-ops in every build, so a broken one is never
// undefined behaviour and the library's own error stands.
#ifdef NDEBUG
#define KORVALEN_TOML_RESTORE_NDEBUG
#undef NDEBUG
#endif
#define TOML_ASSERT(expr) static_cast<void>(0)
#include <toml++/toml.h>
#ifdef KORVALEN_TOML_RESTORE_NDEBUG
#define NDEBUG
#undef KORVALEN_TOML_RESTORE_NDEBUG
#endif
// assert() once more as the build defines it, whatever the library's headers did to it.
#include <cassert>
