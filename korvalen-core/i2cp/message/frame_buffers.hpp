#pragma once
// `FrameBufferPool`: the storage of frames an I2CP socket has written, handed out again for the
// next frames its session builds, so that a MessagePayload costs no allocation once the socket
// keeps up. Owned by one socket and used only by its owner's task, so it needs no lock. It keeps
// at most `kKept` buffers whose room lies between `kMinKeptCapacity` and `kMaxKeptCapacity`;
// any other buffer is freed. Frames hold what the client reads, which was never wiped, so a
// kept buffer is only emptied.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace korvalen_core::i2cp {

class FrameBufferPool {
 public:
  static constexpr std::size_t kKept = 16;
  // Smaller rooms are the short replies, for which an allocation is cheap.
  static constexpr std::size_t kMinKeptCapacity = 256;
  // A frame of a 4 KiB payload with its head; larger ones are freed, so a pool keeps little
  // more than 64 KiB.
  static constexpr std::size_t kMaxKeptCapacity = 4096 + 15;

  // An empty buffer: the room of the most recently kept one, or none.
  std::vector<std::uint8_t> take() {
    if (kept_.empty()) return {};
    auto buffer = std::move(kept_.back());
    kept_.pop_back();
    ++reused_;
    return buffer;
  }

  // Keeps the room of a frame that has been written, when it is of a size kept and there is
  // space; else the buffer is freed.
  void give(std::vector<std::uint8_t>&& frame) {
    const std::size_t room = frame.capacity();
    if (kept_.size() >= kKept || room < kMinKeptCapacity || room > kMaxKeptCapacity) {
      std::vector<std::uint8_t>().swap(frame);
      return;
    }
    frame.clear();
    if (kept_.capacity() == 0) kept_.reserve(kKept);
    kept_.push_back(std::move(frame));
  }

  std::size_t kept() const noexcept { return kept_.size(); }
  // Buffers handed out again so far.
  std::uint64_t reused() const noexcept { return reused_; }

 private:
  std::vector<std::vector<std::uint8_t>> kept_;
  std::uint64_t reused_ = 0;
};

}  // namespace korvalen_core::i2cp
