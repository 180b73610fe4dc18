#pragma once
// Runs scripts/testing/fake_sam_bridge.py as a child process on a free loopback port for the
// tests of the SAM client and its users, and reads back what it recorded.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace korvalen_cli::sam_client::testing {

class FakeSamBridge {
 public:
  // `arguments`: the bridge's own options (see the script), without --port-file and --log.
  explicit FakeSamBridge(std::vector<std::string> arguments = {});
  ~FakeSamBridge();
  FakeSamBridge(const FakeSamBridge&) = delete;
  FakeSamBridge& operator=(const FakeSamBridge&) = delete;

  bool started() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  // With --inbound-port-file among the arguments: the port that plays inbound streams.
  std::uint16_t inbound_port() const { return inbound_port_; }

  // Every line received, with its line feed, in arrival order.
  std::vector<std::string> lines() const;
  // The protocol violations the bridge found.
  std::vector<std::string> violations() const;
  // The STREAM CONNECT targets that the bridge relayed or refused.
  std::vector<std::string> connects() const;

 private:
  std::vector<std::string> field(const std::string& name) const;

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t inbound_port_ = 0;
};

// An arguments list holds "--inbound-port-file" alone; the fixture fills in the file.
inline constexpr const char* kInboundPort = "--inbound-port-file";

}  // namespace korvalen_cli::sam_client::testing
