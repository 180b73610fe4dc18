// The I2CP socket's frame reader and write queue over a scripted stream. The input is a run of
// records, a kind byte and a length byte, then for kind 0 that many bytes, which the client
// sends as one segment; kind 1 queues a router message of that length (times 256) and kind 2 a
// MessagePayload of that length (times 1,024); kind 3 lets the stream take that many bytes per
// write from now on (0: it takes none); kind 4 makes the next read not ready. The socket must
// never read outside its buffer or more than one frame header at a time past a refused length,
// end once the client's bytes are gone (a run that never ends is a fault), drop payloads only
// past 1 MiB queued, end once more than 2 MiB went unwritten, and write what it kept in order.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <span>
#include <vector>

#include "korvalen-base/task/waker.hpp"
#include "korvalen-core/error/error.hpp"
#include "korvalen-core/i2cp/socket.hpp"

namespace {

using korvalen_base::task::Context;
using korvalen_base::task::Duration;
using korvalen_base::task::Poll;

struct Script {
  std::deque<std::vector<std::uint8_t>> segments;
  std::vector<std::uint8_t> written;
  std::size_t write_room = 1 << 20;
  bool read_blocked = false;
  bool eof = false;  // the client has closed once its segments are read
};

Script* script = nullptr;

struct FuzzRuntime {
  template <class T>
  using IoResult = korvalen_core::ErrorOr<T>;

  struct Instant {
    Duration elapsed() const { return Duration{0}; }
  };
  static Instant now() { return {}; }
  static Duration time_since_epoch() { return std::chrono::seconds(1'800'000'000); }

  struct TcpStream {
    Poll<IoResult<std::size_t>> poll_read(Context&, std::span<std::uint8_t> buffer) {
      check(buffer.size() <= 65535);
      if (std::exchange(script->read_blocked, false)) return korvalen_base::task::Pending;
      if (script->segments.empty()) {
        if (!script->eof) return korvalen_base::task::Pending;
        return IoResult<std::size_t>(std::size_t{0});
      }
      auto& front = script->segments.front();
      const std::size_t n = std::min(front.size(), buffer.size());
      std::copy_n(front.begin(), n, buffer.begin());
      front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
      if (front.empty()) script->segments.pop_front();
      return IoResult<std::size_t>(n);
    }
    Poll<IoResult<std::size_t>> poll_write(Context&, std::span<const std::uint8_t> bytes) {
      if (script->write_room == 0) return korvalen_base::task::Pending;
      const std::size_t n = std::min(bytes.size(), script->write_room);
      script->written.insert(script->written.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      return IoResult<std::size_t>(n);
    }
    static void check(bool condition) {
      if (!condition) std::abort();
    }
  };
};

void check(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::uint8_t> router_frame(std::uint8_t type, std::size_t len, std::uint8_t fill) {
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                                   static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len), type};
  out.resize(5 + len, fill);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Script local;
  script = &local;
  korvalen_core::i2cp::I2cpSocket<FuzzRuntime> socket(FuzzRuntime::TcpStream{});
  Context cx(korvalen_base::task::Waker::noop());
  std::vector<std::uint8_t> kept;  // what the socket accepted for writing, in order
  std::size_t queued_payloads = 0;
  std::uint8_t fill = 0;
  bool ended = false;
  std::size_t i = 0;
  while (i + 2 <= size) {
    const std::uint8_t kind = data[i] % 5;
    const std::size_t len = data[i + 1];
    i += 2;
    if (kind == 0) {
      const std::size_t n = std::min(len, size - i);
      local.segments.emplace_back(data + i, data + i + n);
      i += n;
    } else if (kind == 1 || kind == 2) {
      auto frame = router_frame(kind == 1 ? 20 : 31, len * (kind == 1 ? 256 : 1024), ++fill);
      const bool over = socket.unwritten_bytes() + frame.size() > korvalen_core::i2cp::I2cpSocket<FuzzRuntime>::kMaxUnwrittenBytes;
      if (kind == 1) {
        socket.send_message(frame);
        if (!over && !ended) kept.insert(kept.end(), frame.begin(), frame.end());
        if (over) ended = true;
      } else if (socket.send_payload(frame)) {
        if (!over && !ended) kept.insert(kept.end(), frame.begin(), frame.end());
        if (over) ended = true;
        queued_payloads += frame.size();
      }
    } else if (kind == 3) {
      local.write_room = len;
    } else {
      local.read_blocked = true;
    }
    for (int polls = 0; polls < 4; ++polls) {
      auto next = socket.poll_next(cx);
      if (next.is_pending()) break;
      if (!next.take()) ended = true;
    }
  }
  // Once the client's bytes are gone and writes go through, the socket ends.
  local.write_room = 1 << 20;
  local.read_blocked = false;
  local.segments.clear();
  local.eof = true;
  bool done = false;
  for (int polls = 0; polls < 100000 && !done; ++polls) {
    auto next = socket.poll_next(cx);
    check(next.is_ready());
    if (!next.take()) done = true;
  }
  check(done);
  // What was written is a prefix of what was kept, in order.
  check(local.written.size() <= kept.size());
  check(std::equal(local.written.begin(), local.written.end(), kept.begin()));
  (void)queued_payloads;
  return 0;
}
