// The SAM control socket's line reader and write queue over a scripted stream. The input is a
// run of records, a kind byte and a length byte, then for kind 0 that many bytes, which the
// client sends as one segment; kind 1 queues a reply of that length (times 64); kind 2 lets the
// stream take that many bytes per write from now on (0: it takes none and is not ready); kind 3
// makes the next read not ready. The socket must never read outside its buffer, end once the
// client's bytes are gone (a run that never ends is a fault), end at the poll after more than
// 64 KiB went unwritten, and write the replies exactly in the order queued, without gaps.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "korvalen-base/task/waker.hpp"
#include "korvalen-core/error/error.hpp"
#include "korvalen-core/sam/socket/sam_socket.hpp"

namespace {

using korvalen_base::task::Context;
using korvalen_base::task::Duration;
using korvalen_base::task::Poll;

struct Script {
  std::deque<std::vector<std::uint8_t>> segments;
  std::vector<std::uint8_t> written;
  std::size_t write_room = 1 << 20;
  bool read_blocked = false;
};

Script* script = nullptr;

struct FuzzRuntime {
  template <class T>
  using IoResult = korvalen_core::ErrorOr<T>;

  struct Instant {
    Duration elapsed() const { return Duration{0}; }
  };
  static Instant now() { return {}; }
  static void fill_random(std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), 0x5a); }

  struct TcpStream {
    Poll<IoResult<std::size_t>> poll_read(Context&, std::span<std::uint8_t> buffer) {
      if (std::exchange(script->read_blocked, false)) return korvalen_base::task::Pending;
      if (script->segments.empty()) return IoResult<std::size_t>(std::size_t{0});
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
  };
};

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Script local;
  script = &local;
  korvalen_core::sam::socket::SamSocket<FuzzRuntime> socket(FuzzRuntime::TcpStream{});
  Context cx(korvalen_base::task::Waker::noop());
  std::vector<std::uint8_t> queued;
  bool overflowed = false;
  std::size_t i = 0;
  std::uint8_t reply_byte = 0;
  bool ended = false;
  while (!ended) {
    if (i + 2 <= size) {
      const std::uint8_t kind = data[i] % 4;
      const std::size_t len = data[i + 1];
      i += 2;
      if (kind == 0) {
        const std::size_t n = std::min(len, size - i);
        local.segments.emplace_back(data + i, data + i + n);
        i += n;
      } else if (kind == 1) {
        const std::vector<std::uint8_t> reply(len * 64, reply_byte++);
        if (queued.size() - local.written.size() + reply.size() > 64 * 1024) overflowed = true;
        socket.send_message(reply);
        if (!overflowed) queued.insert(queued.end(), reply.begin(), reply.end());
      } else if (kind == 2) {
        local.write_room = len;
      } else {
        local.read_blocked = true;
      }
    } else {
      local.write_room = 1 << 20;  // the client reads again, then closes
    }
    auto polled = socket.poll_next(cx);
    if (polled.is_ready()) {
      ended = !polled->has_value();
      // An overflow ends the connection at the next poll.
      if (overflowed) check(ended);
    } else {
      check(!overflowed);
    }
    check(local.written.size() <= queued.size() && std::equal(local.written.begin(), local.written.end(), queued.begin()));
  }
  script = nullptr;
  return 0;
}
