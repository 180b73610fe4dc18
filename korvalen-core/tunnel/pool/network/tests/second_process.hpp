#pragma once
// One seed, one trace, checked across processes: the test binary runs some of its own tests in a
// second process at the same time as the first one runs the same simulation. The second process
// finds the file to write its trace to in KORVALEN_TRACE_OUT.
//
//   SecondProcess second("SuiteTrace.*", "suite_trace");
//   const auto mine = run(seed);
//   auto [status, theirs] = second.join();

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/crypto/hash.hpp"

namespace korvalen_core::tunnel::pool::network::testing {

class SecondProcess {
 public:
  SecondProcess(const std::string& filter, const std::string& name)
      : path_(::testing::TempDir() + name + "_" + std::to_string(::getpid())) {
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    command_ = "KORVALEN_TRACE_OUT='" + path_ + "' '" + self + "' --gtest_filter='" + filter + "' > /dev/null";
    thread_ = std::thread([this] { status_ = std::system(command_.c_str()); });
  }
  SecondProcess(const SecondProcess&) = delete;
  SecondProcess& operator=(const SecondProcess&) = delete;
  ~SecondProcess() {
    if (thread_.joinable()) thread_.join();
  }

  // Waits for the process: its exit status and what it wrote.
  std::pair<int, std::string> join() {
    thread_.join();
    std::ifstream in(path_);
    std::ostringstream text;
    text << in.rdbuf();
    std::remove(path_.c_str());
    return {status_, text.str()};
  }
  const std::string& command() const noexcept { return command_; }

  // The file a second process writes its trace to; null in the first process.
  static const char* trace_out() { return std::getenv("KORVALEN_TRACE_OUT"); }

 private:
  std::string path_;
  std::string command_;
  int status_ = -1;
  std::thread thread_;
};

// What the two processes compare: the SHA-256 of a run's trace, in base64.
inline std::string trace_digest(const std::string& trace) {
  const auto hash =
      crypto::sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(trace.data()), trace.size()));
  return crypto::base64_encode(hash);
}

// The seed of a scale run: KORVALEN_SCALE_SEED runs another than `usual` (to look at one run alone).
inline std::uint64_t scale_seed(std::uint64_t usual) {
  const char* seed = std::getenv("KORVALEN_SCALE_SEED");
  return seed != nullptr ? std::strtoull(seed, nullptr, 10) : usual;
}

}  // namespace korvalen_core::tunnel::pool::network::testing
