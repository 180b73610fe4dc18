// Data-phase frames. The first input byte picks the mode:
// - even: the rest is a decrypted frame plaintext; the block parsers must never read out of
//   bounds or throw.
// - odd: the harness holds both sides' data-phase keys. The rest is a run of frames, each a
//   2-byte plaintext length and that many bytes; the harness seals each with the sending key
//   and masks its length as a peer would, then reads the stream back as a session does
//   (unmask the length, open the frame, parse the blocks and what they carry).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/transport/ntcp2/key_context.hpp"
#include "korvalen-core/transport/ntcp2/message_block.hpp"

using namespace korvalen_core;
using namespace korvalen_core::transport::ntcp2;
using Bytes = std::vector<std::uint8_t>;

namespace {

void parse_plaintext(std::span<const std::uint8_t> input) {
  if (auto blocks = MessageBlock::parse_multiple(input)) {
    for (const auto& block : *blocks) (void)block.debug();
  }
  if (auto first = MessageBlock::parse(input)) (void)first->value.debug();
}

struct Sides {
  KeyContext sender;
  KeyContext receiver;
  static Sides make() {
    std::array<std::uint8_t, 32> ck{};
    std::array<std::uint8_t, 32> h{};
    for (std::size_t i = 0; i < 32; ++i) {
      ck[i] = static_cast<std::uint8_t>(i);
      h[i] = static_cast<std::uint8_t>(0xa0 + i);
    }
    return Sides{split_data_phase(ck, h, Role::Initiator), split_data_phase(ck, h, Role::Responder)};
  }
};

void sealed_frames(std::span<const std::uint8_t> input) {
  auto sides = Sides::make();
  crypto::chachapoly::ChaChaPoly send(sides.sender.send_key.span());
  crypto::chachapoly::ChaChaPoly receive(sides.receiver.receive_key.span());
  // The peer's side: frames sealed into one stream.
  Bytes stream;
  while (input.size() >= 2) {
    const std::size_t len = std::min<std::size_t>((input[0] << 8 | input[1]), input.size() - 2);
    Bytes frame(input.begin() + 2, input.begin() + 2 + static_cast<std::ptrdiff_t>(len));
    input = input.subspan(2 + len);
    if (!send.encrypt_with_ad({}, frame).ok()) return;
    const auto wire = sides.sender.sip.obfuscate(static_cast<std::uint16_t>(frame.size()));
    stream.push_back(static_cast<std::uint8_t>(wire >> 8));
    stream.push_back(static_cast<std::uint8_t>(wire));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  // Our side: as the session reads them.
  std::size_t at = 0;
  while (stream.size() - at >= 2) {
    const auto wire = static_cast<std::uint16_t>(stream[at] << 8 | stream[at + 1]);
    at += 2;
    const std::size_t size = sides.receiver.sip.deobfuscate(wire);
    if (size < crypto::chachapoly::kTagSize || stream.size() - at < size) return;
    const auto frame = std::span(stream).subspan(at, size);
    at += size;
    if (!receive.decrypt_with_ad_in_place({}, frame).ok()) return;
    parse_plaintext(frame.first(size - crypto::chachapoly::kTagSize));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    parse_plaintext(input);
  } else {
    sealed_frames(input);
  }
  return 0;
}
