#pragma once
// The request body that follows a head: by Content-Length, or chunked up to and including the
// last chunk and its trailer section (Transfer-Encoding wins over Content-Length). The proxy
// forwards exactly these bytes and nothing after them, since later bytes would be a further
// request that no one rewrote.

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvalen_cli::proxy::http {

class BodyFraming {
 public:
  static BodyFraming none() { return BodyFraming(Mode::Length, 0); }
  static BodyFraming length(std::uint64_t bytes) { return BodyFraming(Mode::Length, bytes); }
  static BodyFraming chunked() { return BodyFraming(Mode::Chunked, 0); }

  // How many of `bytes` (the next ones from the browser) belong to the body; 0 once it is
  // complete. A chunked body that breaks its framing ends as failed.
  std::size_t take(std::span<const std::uint8_t> bytes);
  bool complete() const { return state_ == State::Done; }
  bool failed() const { return state_ == State::Failed; }

 private:
  enum class Mode { Length, Chunked };
  enum class State { Size, SizeExtension, SizeLf, Data, DataCr, DataLf, Trailer, TrailerLf, Done, Failed };
  BodyFraming(Mode mode, std::uint64_t length)
      : mode_(mode), remaining_(length), state_(mode == Mode::Length && length == 0 ? State::Done : State::Size) {}
  bool step(std::uint8_t c);

  Mode mode_;
  std::uint64_t remaining_;
  State state_;
  std::size_t line_bytes_ = 0;  // of the current size or trailer line, bounded
  bool size_digits_ = false;
};

}  // namespace korvalen_cli::proxy::http
