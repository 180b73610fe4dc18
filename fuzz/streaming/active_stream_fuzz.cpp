// Packets from a hostile remote fed to an ActiveStream on the simulated runtime: no crash, and
// what the stream holds for its client stays within its bound.
//
// The input is a list of records: one byte of kind, one byte of length n, n bytes. Kinds: raw
// packet bytes; a data packet with the sequence number from the first two bytes and the rest as
// payload (repeated to fill up to 1,812 bytes); an acknowledgement with the ack-through from the
// first two bytes; time passing; the client writing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "korvalen-core/sam/protocol/streaming/tests/stream_fixture.hpp"

using namespace korvalen_core::sam::protocol::streaming;
using namespace korvalen_core::sam::protocol::streaming::testing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  StreamFixture f;
  std::size_t at = 0;
  while (at + 2 <= size && !f.done()) {
    const std::uint8_t kind = data[at] % 5;
    const std::size_t len = std::min<std::size_t>(data[at + 1], size - at - 2);
    const std::span<const std::uint8_t> body(data + at + 2, len);
    at += 2 + len;
    const std::uint32_t number = len >= 2 ? (std::uint32_t{body[0]} << 8 | body[1]) : 0;
    switch (kind) {
      case 0:
        f.deliver(Bytes(body.begin(), body.end()));
        break;
      case 1: {
        Bytes payload;
        while (!body.empty() && payload.size() + body.size() <= 1812)
          payload.insert(payload.end(), body.begin(), body.end());
        f.data(number, payload);
        break;
      }
      case 2:
        f.ack(number, len > 2 ? std::vector<std::uint32_t>{body[2]} : std::vector<std::uint32_t>{});
        break;
      case 3:
        f.sim.run_for(std::chrono::milliseconds(number));
        break;
      default:
        f.client_write(Bytes(body.begin(), body.end()));
        break;
    }
    f.sim.run_for(std::chrono::milliseconds(1));
    f.take_sent();
    if (!f.done() && f.stream->held_bytes() > active::kMaxHeldBytes + 65'535) std::abort();
  }
  return 0;
}
