// Parses its own command line like korvalen-cli does and prints a few fields of the record.
#include <cstdio>

#include "korvalen-cli/args/arguments.hpp"

int main(int argc, char** argv) {
  const auto args = korvalen_cli::args::Arguments::from_parsed(argc, argv);
  std::printf("floodfill=%d net_id=%d hosts=%zu\n", args.floodfill ? 1 : 0,
              args.net_id ? static_cast<int>(*args.net_id) : -1,
              args.reseed_options.reseed_hosts ? args.reseed_options.reseed_hosts->size() : 0);
  return 0;
}
