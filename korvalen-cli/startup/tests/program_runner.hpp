#pragma once
// Test helper: runs a built program as a child process with its own environment, collects its
// standard output and error, and lets the test signal it and wait for it.
//
// It refuses (throws) to start a router that could send port-mapping requests off this machine:
// the default router.toml maps ports with NAT-PMP and UPnP, and a first run writes it and ignores
// the command line. A run needs its router.toml written first, without a [port-forwarding] table
// or with nat_pmp_gateway and upnp_igd_url on 127.x; a first run (or --overwrite-config) is
// started only inside the loopback-only namespace of scripts/netns.sh (KORVALEN_TEST_NETNS=1).

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvalen_cli::startup::testing {

class ProgramRunner {
 public:
  // What the run may do: start a router (checked as above), or end at the command line (help,
  // version, rejected options), which the caller vouches for.
  enum class Start { Router, CommandLineOnly };

  ProgramRunner(const std::string& program, const std::vector<std::string>& arguments,
                const std::map<std::string, std::string>& environment, Start start = Start::Router);

  // Why starting a router with these arguments and this environment is refused, if it is.
  static std::optional<std::string> refusal(const std::vector<std::string>& arguments,
                                            const std::map<std::string, std::string>& environment);
  ~ProgramRunner();
  ProgramRunner(const ProgramRunner&) = delete;
  ProgramRunner& operator=(const ProgramRunner&) = delete;

  // True once standard output holds `text`, false when the time ran out or the program ended first.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
  void send_signal(int signal_number);
  // The exit status, or nothing when the program is still running after `timeout` (it is then
  // killed) or ended by a signal.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  std::string standard_output() const;
  std::string standard_error() const;

 private:
  void read_into(int fd, std::string& out);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string stdout_;
  std::string stderr_;
  int open_streams_ = 2;
  std::thread stdout_reader_;
  std::thread stderr_reader_;
};

}  // namespace korvalen_cli::startup::testing
