// NAT-PMP messages against the layouts of RFC 6886 (sections 3.2 and 3.3), and the default
// gateway read from the kernel's routing table.
#include <gtest/gtest.h>

#include <vector>

#include "korvalen-cli/port_mapper/nat_pmp/codec.hpp"
#include "korvalen-cli/port_mapper/nat_pmp/gateway.hpp"

namespace {

using namespace korvalen_cli::port_mapper::nat_pmp;

TEST(NatPmpCodec, RequestsAreLaidOutAsTheRfcSays) {
  // The address request is just version 0 and opcode 0, with no body.
  EXPECT_EQ(external_address_request(), (std::array<std::uint8_t, 2>{0, 0}));
  // Version 0, opcode 2 (TCP), reserved 0, internal port 0x1234, suggested port 0x5678, lifetime 3600.
  EXPECT_EQ(mapping_request(Protocol::Tcp, 0x1234, 0x5678, 3600),
            (std::array<std::uint8_t, 12>{0, 2, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x0e, 0x10}));
  // Lifetime 0x01020304 has four different bytes, so a swapped byte order would show; the ports
  // cover a zero high byte and the top value 65535.
  EXPECT_EQ(mapping_request(Protocol::Udp, 1, 65535, 0x01020304),
            (std::array<std::uint8_t, 12>{0, 1, 0, 0, 0, 1, 0xff, 0xff, 1, 2, 3, 4}));
}

TEST(NatPmpCodec, AnswersAndRefusals) {
  // Version, opcode 128 + 0, a two-byte result code, then the epoch in seconds: 0, 0, 1, 0 reads
  // big-endian as 256. The last four bytes are the address.
  const std::vector<std::uint8_t> address{0, 128, 0, 0, 0, 0, 1, 0, 127, 77, 0, 1};
  const auto a = decode_response(address);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(std::get<ExternalAddressResponse>(*a), (ExternalAddressResponse{256, {127, 77, 0, 1}}));

  // Opcode 130 is 128 + 2, so TCP. After epoch 9 come internal port 0x621b = 25115, mapped port
  // 0x9c40 = 40000 and lifetime 0x0258 = 600.
  const std::vector<std::uint8_t> tcp{0, 130, 0, 0, 0, 0, 0, 9, 0x62, 0x1b, 0x9c, 0x40, 0, 0, 2, 0x58};
  const auto t = decode_response(tcp);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(std::get<MappingResponse>(*t), (MappingResponse{Protocol::Tcp, 9, 25115, 40000, 600}));
  auto udp = tcp;
  // The protocol comes from the opcode alone: 129 is 128 + 1, so UDP, with the same body.
  udp[1] = 129;
  EXPECT_EQ(std::get<MappingResponse>(*decode_response(udp)).protocol, Protocol::Udp);

  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  // The cases also fix the order of the checks. Four bytes are enough to report a bad opcode or a
  // result code, and the full length counts only after a success code: 12 bytes for an address, 16
  // for a mapping. That is why 12 bytes are too short under opcode 129.
  const Case cases[] = {
      {{0, 128, 0}, "short answer of 3 bytes"},
      {{1, 128, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, "unexpected version 1"},
      {{0, 0, 0, 0}, "unexpected opcode 0"},  // a request, not an answer
      {{0, 131, 0, 0, 0, 0, 0, 0}, "unexpected opcode 131"},
      // A refusal's other fields are undefined and may be missing: only the code counts.
      {{0, 130, 0, 2}, "result code 2"},
      {{0, 128, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0}, "result code 3"},
      {{0, 128, 0, 0, 0, 0, 0, 0, 1, 2, 3}, "short answer of 11 bytes"},
      {{0, 129, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, "short answer of 12 bytes"},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_response(c.bytes);
    ASSERT_FALSE(decoded.ok()) << c.error;
    EXPECT_EQ(decoded.error(), c.error);
  }
}

TEST(DefaultGateway, FirstUpDefaultRouteWithAGateway) {
  const char* header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  // 192.168.1.1 is written 0101A8C0 by a little-endian kernel.
  const std::string table = std::string(header) +
                            "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                            "wg0\t00000000\t0000000A\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"  // no gateway flag
                            "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                            "eth1\t00000000\t0102000A\t0003\t0\t0\t200\t00000000\t0\t0\t0\n";
  // The first row is a network route and wg0 has no gateway bit. The eth0 default has flags 0003,
  // up (1) plus gateway (2), and comes before the eth1 default, which would also qualify.
  EXPECT_EQ(default_gateway_in(table), (std::array<std::uint8_t, 4>{192, 168, 1, 1}));
  // A table with only a local network route gives no gateway.
  EXPECT_FALSE(default_gateway_in(std::string(header) + "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"));
  // Flags 0002 carry the gateway bit without the up bit.
  EXPECT_FALSE(default_gateway_in(std::string(header) + "eth0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\n"))
      << "a route that is not up";
  // A digit that is not hexadecimal voids the gateway field; the part before it is not used.
  EXPECT_FALSE(default_gateway_in(std::string(header) + "eth0\t00000000\t01Z1A8C0\t0003\t0\t0\t0\t00000000\n"));
  EXPECT_FALSE(default_gateway_in("eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\n")) << "the first line names columns";
  EXPECT_FALSE(default_gateway_in(""));
}

}  // namespace
