// Runs the installed logger in a child process whose standard output is a pipe, so the real
// destination, the environment and the one-time installation are all exercised.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "korvalen-cli/logger/filter_text.hpp"
#include "korvalen-cli/logger/install.hpp"
#include "korvalen-base/log/log.hpp"

namespace {

// Emits lines that tell the filters apart: korvalen::tunnel=debug lets both pool lines through but
// not the ntcp2 one, and plain INFO lets only the milestone through. The round number shows on
// which side of the reload a line was logged.
void log_round(int round) {
  KLOG_DEBUG("korvalen::tunnel::pool", "pool detail", KV("round", round));
  KLOG_INFO("korvalen::tunnel::pool", "pool milestone", KV("round", round));
  KLOG_DEBUG("korvalen::ntcp2", "ntcp2 detail", KV("round", round));
}

// The child's standard output after it installed the logger with `--log` text, logged, reloaded
// with the configuration's text and logged again.
std::string run_child(const char* no_color, const char* first, std::optional<const char*> second) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    // Done before install, so that the subscriber's standard output is already the pipe.
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    // Settled before install, which takes the colour choice from the environment.
    if (no_color) {
      setenv("NO_COLOR", no_color, 1);
    } else {
      unsetenv("NO_COLOR");
    }
    const auto handle = korvalen_cli::logger::install(korvalen_cli::logger::init(first));
    log_round(1);
    const bool reloaded = handle.reload(korvalen_cli::logger::init(second));
    log_round(2);
    // Leaves without running the exit handlers or flushing the stdio buffers inherited from the
    // test process. Status 3 tells the parent that the reload failed.
    _exit(reloaded ? 0 : 3);
  }
  // While the parent holds a write end, read would never report end of file. Draining the pipe
  // before waitpid also keeps a child from blocking on a full pipe while the parent waits for it.
  close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

std::string strip_colour(const std::string& text) { return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), ""); }

TEST(LoggerOutput, FirstFilterUntilReloadThenTheConfigurationsFilter) {
  const std::string out = strip_colour(run_child("1", "korvalen::tunnel=debug", std::nullopt));
  const std::string time = R"(\d\d:\d\d:\d\d\.\d{3} )";
  const std::regex expected(time + "DEBUG korvalen::tunnel::pool: pool detail round=1\n" +  //
                            time + " INFO korvalen::tunnel::pool: pool milestone round=1\n" +  //
                            time + " INFO korvalen::tunnel::pool: pool milestone round=2\n");
  // The match must cover the whole output, so one extra line, such as the pool detail of round 2,
  // fails the test.
  EXPECT_TRUE(std::regex_match(out, expected)) << out;
}

TEST(LoggerOutput, PresetAppliesAfterReload) {
  const std::string out = strip_colour(run_child("1", "korvalen::ntcp2=debug", "i2cp"));
  EXPECT_NE(out.find("ntcp2 detail round=1"), std::string::npos) << out;
  // The preset has no directive for ntcp2, so that target is back at INFO and its DEBUG line is
  // dropped.
  EXPECT_EQ(out.find("ntcp2 detail round=2"), std::string::npos) << out;
  EXPECT_EQ(out.find("round=2"), std::string::npos) << out;  // tunnel pools are off in the preset
}

TEST(LoggerOutput, NoColorDecidesEscapeSequences) {
  const struct {
    const char* no_color;
    bool escapes;
  } cases[] = {{nullptr, true}, {"", true}, {"1", false}};
  for (const auto& c : cases) {
    const std::string out = run_child(c.no_color, "", std::nullopt);
    // Proves that there was output at all; without it, a missing escape sequence would mean
    // nothing.
    EXPECT_NE(out.find("pool milestone"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b') != std::string::npos, c.escapes) << (c.no_color ? c.no_color : "<unset>");
  }
}

}  // namespace
