// korvalen: the I2P router daemon.
#include <cstdio>
#include <string>

#include "korvalen-cli/args/arguments.hpp"
#include "korvalen-cli/startup/process_error.hpp"
#include "korvalen-cli/startup/reseeder_settings.hpp"
#include "korvalen-cli/startup/setup.hpp"
#include "korvalen-util/runtime/executor.hpp"

int main(int argc, char** argv) {
  using namespace korvalen_cli;
  // Help, version and rejected command lines end the process here, before any thread exists.
  auto arguments = args::Arguments::from_parsed(argc, argv);

  korvalen_util::runtime::Executor executor(0);
  auto outcome = executor.block_on(startup::setup(std::move(arguments), startup::reseeder_settings()));
  if (!outcome) {
    std::fputs("fatal: start-up ended abnormally\n", stderr);
    return 101;
  }
  if (!*outcome) {
    const std::string text = startup::render(outcome->error());
    std::fputs(text.c_str(), stderr);
    executor.shutdown();
    return 1;
  }
  executor.shutdown();
  return 0;
}
