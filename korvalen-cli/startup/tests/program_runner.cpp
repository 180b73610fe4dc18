/*
 * Starts a program with fork and execve, gathers its standard output and error through two pipes,
 * and lets a test wait for text, send a signal or collect the exit status. Before forking a
 * router, the constructor asks refusal(), which scans the arguments, the environment and
 * router.toml and returns a reason to throw. Afterwards one reader thread per pipe appends to a
 * string under mutex_ and announces it through changed_, on which the waiting methods sleep. The
 * child is reaped by wait_exit(), which sets reaped_, or else by the destructor.
 */
#include "program_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace korvalen_cli::startup::testing {

namespace {

namespace fs = std::filesystem;

std::string_view trimmed(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// `key = "<prefix>..."` on a line of its own.
bool points_at(std::string_view line, std::string_view key, std::string_view prefix) {
  if (!line.starts_with(key)) return false;
  auto rest = trimmed(line.substr(key.size()));
  if (!rest.starts_with('=')) return false;
  rest = trimmed(rest.substr(1));
  // Needs both quotes with the prefix between them: for the prefix 127. that is at least six
  // characters, so the bare value "127." just passes. A comment after the value changes the last
  // character, and the line no longer counts.
  return rest.size() > prefix.size() + 1 && rest.starts_with('"') && rest.substr(1).starts_with(prefix) &&
         rest.back() == '"';
}

std::optional<fs::path> base_path(const std::vector<std::string>& arguments,
                                  const std::map<std::string, std::string>& environment) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view a = arguments[i];
    // The first match wins. A final -b with no value after it matches no branch, so the search
    // falls through to HOME; -b/tmp/x yields /tmp/x.
    if ((a == "--base-path" || a == "-b") && i + 1 < arguments.size()) return fs::path(arguments[i + 1]);
    if (a.starts_with("--base-path=")) return fs::path(a.substr(12));
    if (a.starts_with("-b") && a.size() > 2) return fs::path(a.substr(2));
  }
  const auto home = environment.find("HOME");
  if (home == environment.end()) return std::nullopt;
  return fs::path(home->second) / ".korvalen";
}

}  // namespace

std::optional<std::string> ProgramRunner::refusal(const std::vector<std::string>& arguments,
                                                  const std::map<std::string, std::string>& environment) {
  // Read from the test's own process, not from the environment map meant for the child.
  const char* netns = std::getenv("KORVALEN_TEST_NETNS");
  const bool in_netns = netns != nullptr && std::string_view(netns) == "1";
  const auto base = base_path(arguments, environment);
  if (!base) return "no base directory: neither --base-path nor HOME";
  const fs::path toml = *base / "router.toml";
  std::error_code error;
  const bool overwrite = std::find(arguments.begin(), arguments.end(), "--overwrite-config") != arguments.end();
  if (overwrite || !fs::exists(toml, error)) {
    if (in_netns) return std::nullopt;
    return toml.string() + ": a first run writes the default router.toml and maps ports on the real gateway; "
                           "write router.toml first or run inside scripts/netns.sh";
  }
  // Anything but a regular file is refused by the program itself (and a FIFO must not be read).
  if (!fs::is_regular_file(toml, error)) return std::nullopt;
  std::ifstream in(toml);
  std::stringstream text;
  text << in.rdbuf();
  bool table = false;
  bool nat_pmp = false;
  bool upnp = false;
  std::string line;
  while (std::getline(text, line)) {
    const auto l = trimmed(line);
    // The second prefix catches an inline table, port-forwarding = { ... }, whose keys share its
    // line; points_at() finds neither key there.
    if (l.starts_with("[port-forwarding]") || l.starts_with("port-forwarding")) table = true;
    nat_pmp = nat_pmp || points_at(l, "nat_pmp_gateway", "127.");
    upnp = upnp || points_at(l, "upnp_igd_url", "http://127.");
  }
  if (table && !(nat_pmp && upnp)) {
    return toml.string() + ": a [port-forwarding] table must point nat_pmp_gateway and upnp_igd_url at loopback fakes";
  }
  return std::nullopt;
}

ProgramRunner::ProgramRunner(const std::string& program, const std::vector<std::string>& arguments,
                             const std::map<std::string, std::string>& environment, Start start) {
  if (start == Start::Router) {
    if (auto reason = refusal(arguments, environment)) throw std::runtime_error("refusing to start the program: " + *reason);
  }
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> env_text;
  for (const auto& [key, value] : environment) env_text.push_back(key + "=" + value);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Pointers are taken only after env_text has its final size, since a growing vector would move
  // the strings and leave them dangling.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // argv and envp are ready before the fork, so the child only redirects its output and calls
  // execve. If that fails it exits with 127, which wait_exit() reports like any other status.
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends had to be closed first: a reader sees end of file only when no process
  // holds that end open.
  stdout_reader_ = std::thread([this, fd = out[0]] { read_into(fd, stdout_); });
  stderr_reader_ = std::thread([this, fd = err[0]] { read_into(fd, stderr_); });
}

ProgramRunner::~ProgramRunner() {
  // Once reaped, the pid may belong to another process and must not be signalled. Killing a
  // running child also closes its ends of the pipes, without which the joins below could block.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
  stdout_reader_.join();
  stderr_reader_.join();
}

void ProgramRunner::read_into(int fd, std::string& out) {
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    out.append(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  --open_streams_;
  changed_.notify_all();
}

bool ProgramRunner::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Searches everything collected so far, so text that arrived before the call, or was split over
  // two reads, is found. The second search tells a match from closed streams.
  return changed_.wait_for(lock, timeout, [&] { return stdout_.find(text) != std::string::npos || open_streams_ == 0; }) &&
         stdout_.find(text) != std::string::npos;
}

void ProgramRunner::send_signal(int signal_number) { ::kill(pid_, signal_number); }

std::optional<int> ProgramRunner::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    // WNOHANG keeps the poll from blocking past the deadline. A later call skips the loop and
    // answers from the stored status_.
    const pid_t done = ::waitpid(pid_, &status_, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      reaped_ = true;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  {
    // The streams close with the process; wait for the readers to have everything.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return open_streams_ == 0; });
  }
  if (!WIFEXITED(status_)) return std::nullopt;
  return WEXITSTATUS(status_);
}

std::string ProgramRunner::standard_output() const {
  std::lock_guard lock(mutex_);
  return stdout_;
}

std::string ProgramRunner::standard_error() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

}  // namespace korvalen_cli::startup::testing
