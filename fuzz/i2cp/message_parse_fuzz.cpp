// Any bytes as the body of a client message: the first input byte picks the type (every byte,
// known or not), the rest is the body. The parser never reads outside the body and what it
// yields keeps the message's invariants: a lease set's keys are 1 to 255 X25519 keys, its bytes
// lie within the body, a payload lies within the body and carries a protocol number.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "korvalen-core/i2cp/message/message.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using namespace korvalen_core::i2cp;
  const auto body = std::span<const std::uint8_t>(data + 1, size - 1);
  const auto type = message_type_from_u8(data[0], false);
  if (!type) return 0;
  const auto message = I2cpMessage::parse(*type, body, I2cpMessage::Env{1'800'000'000, nullptr});
  if (!message) return 0;
  if (const auto* lease_set = message->get<I2cpMessage::CreateLeaseSet2>()) {
    check(!lease_set->private_keys.empty() && lease_set->private_keys.size() <= 255);
    check(lease_set->leaseset.size() + 3 < body.size());
  }
  if (const auto* send = message->get<I2cpMessage::SendMessageExpires>()) {
    check(send->payload.size() >= 10 && send->payload.size() < body.size());
    const auto protocol = static_cast<std::uint8_t>(send->protocol);
    check(protocol == 6 || protocol == 17 || protocol == 18);
  }
  if (const auto* lookup = message->get<I2cpMessage::HostLookup>()) (void)lookup->kind.debug();
  if (const auto* create = message->get<I2cpMessage::CreateSession>()) {
    check(create->destination.serialized_len() + 2 + 8 + 64 <= body.size());
  }
  return 0;
}
