// The tests' port picker: outside the kernel's ephemeral range and the ports our own tools use
// by default, free when picked, never twice; a port bound on any one address counts as taken.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "korvalen-runtime/runtime/testing/test_ports.hpp"

namespace korvalen_runtime::runtime::testing {
namespace {

TEST(TestPorts, RangesLeaveOutTheEphemeralRangeAndTheReservedPorts) {
  const struct {
    PortRange ephemeral;
    std::vector<PortRange> expected;
  } cases[] = {
      {{32768, 60999}, {{10000, 12841}, {12843, 25999}, {29000, 32767}, {61000, 65535}}},
      {{1024, 65535}, {}},
      {{49152, 65535}, {{10000, 12841}, {12843, 25999}, {29000, 49151}}},
      {{20000, 27000}, {{10000, 12841}, {12843, 19999}, {29000, 65535}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ephemeral.first);
    EXPECT_EQ(ports_outside(c.ephemeral), c.expected);
  }
}

TEST(TestPorts, RangeIsReadFromTheKernelAndDefaultsWhenUnreadable) {
  const std::string path = ::testing::TempDir() + "/port_range";
  std::FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs("40000\t50000\n", file);
  std::fclose(file);
  EXPECT_EQ(ephemeral_port_range(path.c_str()), (PortRange{40000, 50000}));
  EXPECT_EQ(ephemeral_port_range("/nonexistent"), (PortRange{32768, 60999}));
}

// Whether each was free when picked is the next test's concern: checked again here, a port could
// already be another test's, running beside this one.
TEST(TestPorts, PicksAreOutsideTheEphemeralRangeAndDistinct) {
  const auto ephemeral = ephemeral_port_range();
  std::set<std::uint16_t> picked;
  for (int i = 0; i < 200; ++i) {
    const auto port = pick_free_port();
    ASSERT_TRUE(port);
    EXPECT_TRUE(*port < ephemeral.first || *port > ephemeral.last) << *port;
    EXPECT_GE(*port, 10000);
    EXPECT_FALSE(*port >= 26000 && *port <= 28999) << *port;
    EXPECT_TRUE(picked.insert(*port).second) << *port;
  }
}

// Holds 127.0.0.1:port with a socket of the given kind.
struct Holder {
  int fd = -1;
  Holder(int kind, std::uint16_t port) : fd(::socket(AF_INET, kind | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Holder() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(TestPorts, PortTakenOnLoopbackOverEitherProtocolIsTaken) {
  for (const int kind : {SOCK_STREAM, SOCK_DGRAM}) {
    SCOPED_TRACE(kind);
    const auto port = pick_free_port();
    ASSERT_TRUE(port);
    Holder held(kind, *port);
    ASSERT_GE(held.fd, 0);
    EXPECT_FALSE(can_bind_everywhere(*port));
  }
}

}  // namespace
}  // namespace korvalen_runtime::runtime::testing
