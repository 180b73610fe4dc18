#pragma once
// The web console's colour theme; held by the [router-ui] table and set by `--theme`.

namespace korvalen_cli::args {

enum class Theme { Light, Dark };

}  // namespace korvalen_cli::args
