/*
 * Starts the bridge script with a fresh temporary directory through which the two processes talk:
 * the child leaves its ports and its log there, and the constructor polls for the port files.
 * field() reads the log anew on each call, so lines(), violations() and connects() show what has
 * been written by then. The destructor stops the child first and deletes the directory last.
 */
#include "korvalen-cli/sam_client/testing/fake_bridge.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace korvalen_cli::sam_client::testing {

namespace {

// Gives 0 when the file cannot be read or holds no number, which started() takes as not started.
std::uint16_t read_port(const std::filesystem::path& file) {
  std::ifstream in(file);
  int port = 0;
  in >> port;
  return static_cast<std::uint16_t>(port);
}

// The JSON string value of `"name": "..."` in one log line (the bridge writes json.dumps).
bool json_string(const std::string& line, const std::string& name, std::string& out) {
  auto key = "\"" + name + "\": \"";
  auto at = line.find(key);
  if (at == std::string::npos) return false;
  out.clear();
  for (auto i = at + key.size(); i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') return true;
    if (c == '\\' && i + 1 < line.size()) {
      char e = line[++i];
      switch (e) {
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          out.push_back(static_cast<char>(std::stoi(line.substr(i + 1, 4), nullptr, 16)));
          i += 4;
          break;
        }
        default: out.push_back(e);
      }
      continue;
    }
    out.push_back(c);
  }
  return false;
}

}  // namespace

FakeSamBridge::FakeSamBridge(std::vector<std::string> arguments) {
  char templ[] = "/tmp/fake-sam-XXXXXX";
  if (::mkdtemp(templ) == nullptr) return;
  dir_ = templ;
  std::vector<std::string> argv{PYTHON3, FAKE_SAM_BRIDGE, "--port-file", (dir_ / "port").string(), "--log",
                                (dir_ / "log").string()};
  for (auto& a : arguments) {
    argv.push_back(a);
    // The file name goes in right after its option, so the caller's later arguments keep their
    // order.
    if (a == kInboundPort) argv.push_back((dir_ / "inbound").string());
  }
  std::vector<char*> raw;
  // These pointers refer to the strings in argv, so argv must be complete before this loop.
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  if (::posix_spawn(&pid_, raw[0], nullptr, nullptr, raw.data(), environ) != 0) {
    pid_ = -1;
    return;
  }
  bool inbound = std::find(arguments.begin(), arguments.end(), std::string(kInboundPort)) != arguments.end();
  // Waits about 10 s at least before giving up (1000 sleeps of 10 ms). On a timeout port_ stays 0,
  // and the destructor still stops the child because pid_ is set.
  for (int i = 0; i < 1000; ++i) {
    if (std::filesystem::exists(dir_ / "port") && (!inbound || std::filesystem::exists(dir_ / "inbound"))) {
      port_ = read_port(dir_ / "port");
      if (inbound) inbound_port_ = read_port(dir_ / "inbound");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

FakeSamBridge::~FakeSamBridge() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Waits for the child to exit, so its sockets are closed and it writes nothing more when the
    // directory is removed.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

std::vector<std::string> FakeSamBridge::field(const std::string& name) const {
  std::vector<std::string> out;
  std::ifstream in(dir_ / "log");
  std::string line, value;
  while (std::getline(in, line)) {
    if (json_string(line, name, value)) out.push_back(value);
  }
  return out;
}

std::vector<std::string> FakeSamBridge::lines() const { return field("line"); }
std::vector<std::string> FakeSamBridge::violations() const { return field("violation"); }
std::vector<std::string> FakeSamBridge::connects() const { return field("connect"); }

}  // namespace korvalen_cli::sam_client::testing
