// Any bytes as a datagram a remote destination sent to a session: the first byte picks the
// protocol (even: repliable, odd: raw) and whether the rest is taken as it stands or first
// signed by a fixed sender (bit 1), the next four are the ports. The manager never reads
// outside the body, refuses what does not verify, and hands the client exactly the header line
// and the data of what does; a body our own manager signed always arrives.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/sam/protocol/datagram/datagram_manager.hpp"

namespace {

using namespace korvalen_core;
using namespace korvalen_core::sam::protocol::datagram;

void check(bool condition) {
  if (!condition) std::abort();
}

struct Fixture {
  crypto::SigningPrivateKey signing = *crypto::SigningPrivateKey::from_bytes(std::vector<std::uint8_t>(32, 0x42));
  primitives::Destination own = primitives::Destination::from_verifying_key(signing.public_key(), [](std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
  });
  std::pair<ClientDatagramSender, korvalen_base::task::Receiver<ClientDatagramItem>> channel =
      korvalen_base::task::channel<ClientDatagramItem>(4);
  DatagramManager manager{own, channel.first, {{"PORT", "+7777"}}, signing, sam::parser::SessionKind::Datagram};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  if (size < 5) return 0;
  const bool raw = (data[0] & 1) != 0;
  const bool sign = (data[0] & 2) != 0;
  const auto src = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
  const auto dst = static_cast<std::uint16_t>(data[3] << 8 | data[4]);
  const std::span<const std::uint8_t> rest(data + 5, size - 5);
  const std::vector<std::uint8_t> body = sign && !raw ? fixture.manager.make_datagram(rest)
                                                      : std::vector<std::uint8_t>(rest.begin(), rest.end());
  const auto result = fixture.manager.on_datagram(raw ? protocol::Protocol::Anonymous : protocol::Protocol::Datagram,
                                                  src, dst, body);
  auto item = fixture.channel.second.try_recv();
  if (raw) {
    check(result.ok() && item && item.value().first == 7777 && item.value().second == body);
    return 0;
  }
  if (sign) check(result.ok());
  if (!result.ok()) {
    check(!item);
    return 0;
  }
  check(static_cast<bool>(item) && item.value().first == 7777);
  const auto parsed = primitives::Destination::parse(body);
  check(parsed.has_value());
  const std::size_t sig_len = parsed->value.verifying_key().signature_len();
  const std::span<const std::uint8_t> signed_data = parsed->rest.subspan(sig_len);
  std::string line = crypto::base64_encode(parsed->value.serialized_bytes()) + " FROM_PORT=" + std::to_string(src) +
                     " TO_PORT=" + std::to_string(dst) + "\n";
  std::vector<std::uint8_t> expected(line.begin(), line.end());
  expected.insert(expected.end(), signed_data.begin(), signed_data.end());
  check(item.value().second == expected);
  if (sign) check(std::equal(signed_data.begin(), signed_data.end(), rest.begin(), rest.end()));
  return 0;
}
