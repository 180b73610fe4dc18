/*
 * Checks a tunnel build payload, finds this hop's slot in it, and builds the message that carries
 * the payload onward. The size check comes first, then the slot search; the time check needs the
 * request time from the record, and the status must be in the slot before the payload is wrapped.
 * Both reply builders end in the same gateway wrapping, while a forwarded request goes out without
 * it. The functions share no state, and a failed build or encryption step comes back as an error.
 */
#include "korvalen-core/tunnel/transit/build_request.hpp"

#include <algorithm>

#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/i2np/garlic.hpp"
#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/i2np/tunnel_gateway.hpp"
#include "korvalen-core/primitives/wire.hpp"

namespace korvalen_core::tunnel::transit {

namespace {

using i2np::MessageType;
// Applies to the garlic reply and its clove; the gateway message around them keeps the request's
// expiration.
constexpr Duration kReplyLifetime = std::chrono::seconds(8);

// Takes a message already serialized in standard form, puts the next tunnel's id before it, and
// makes that the payload of a short-form message. Both callers give the outer message the same id
// as the inner one.
ErrorOr<std::vector<std::uint8_t>> in_tunnel_gateway(std::span<const std::uint8_t> standard_message,
                                                     std::uint32_t message_id, ids::TunnelId next_tunnel_id,
                                                     Duration expiration) {
  auto gateway = i2np::TunnelGateway{next_tunnel_id, standard_message}.serialize();
  if (!gateway.ok()) return err(std::move(gateway).error());
  return i2np::MessageBuilder::short_form()
      .with_message_type(MessageType::TunnelGateway)
      .with_message_id(message_id)
      .with_expiration(expiration)
      .with_payload(gateway.value())
      .build();
}

}  // namespace

// The lower bound is tested first, so an empty payload never reaches the subtraction, which would
// wrap. With slots of 100 bytes, 301 passes (300 % 100 = 0), while 1 and 302 fail. `slot_len` is a
// divisor and must not be zero.
bool admitted_size(std::size_t payload_len, std::size_t slot_len) noexcept {
  return payload_len >= slot_len + 1 && (payload_len - 1) % slot_len == 0;
}

std::optional<std::size_t> find_own_slot(std::span<const std::uint8_t> payload, std::size_t slot_len,
                                         std::span<const std::uint8_t, 32> local_hash) noexcept {
  if (payload.empty()) return std::nullopt;
  const auto records = payload.subspan(1);
  // The bound admits whole slots only: 250 bytes of records with 100-byte slots give i = 0 and 1,
  // and the last 50 bytes are not read. `slot_len` must be at least 16 for the comparison to stay
  // inside its slot. The result counts slots, so slot i starts at payload byte 1 + i * slot_len.
  for (std::size_t i = 0; (i + 1) * slot_len <= records.size(); ++i) {
    if (std::equal(local_hash.begin(), local_hash.begin() + 16, records.begin() + i * slot_len)) return i;
  }
  return std::nullopt;
}

bool request_time_acceptable(std::uint32_t request_time, Duration now) noexcept {
  // 2^32 minutes do not fit a nanosecond count: a request time past the window is refused while
  // still in minutes, and what is left converts without overflow.
  const std::chrono::minutes in_minutes(request_time);
  // If now is minute 1000.5, the bound is ceil(1002.5) = 1003, so 1004 is refused here. 1003 gets
  // through and is refused by the exact test below, being 2.5 minutes ahead.
  if (in_minutes > std::chrono::ceil<std::chrono::minutes>(now + kMaxRequestAhead)) return false;
  const Duration requested = in_minutes;
  // Both limits are inclusive. At minute 1000.5, a request time of 996 is 4.5 minutes old and
  // passes; 995 is 5.5 and fails.
  if (requested <= now) return now - requested <= kMaxRequestAge;
  return requested - now <= kMaxRequestAhead;
}

// Changes three bytes and leaves the rest of the slot as it was, without encrypting anything. The
// slot must be longer than `status_offset`: at least 202 bytes for a short record, 512 for a long
// one.
void write_reply(std::span<std::uint8_t> slot, std::size_t status_offset, std::uint8_t status) noexcept {
  slot[0] = 0;
  slot[1] = 0;
  slot[status_offset] = status;
}

// Builds from the inside out: the payload as a local clove, the sealed garlic, a standard Garlic
// message, then the gateway message. The same message id is used at each of these levels.
ErrorOr<std::vector<std::uint8_t>> garlic_wrapped_reply(std::span<const std::uint8_t> payload,
                                                        const crypto::SecretBytes<32>& garlic_key,
                                                        std::span<const std::uint8_t, 8> garlic_tag,
                                                        std::uint32_t next_message_id, ids::TunnelId next_tunnel_id,
                                                        Duration now, Duration request_expiration) {
  const Duration expiration = now + kReplyLifetime;
  auto cleartext = i2np::garlic::GarlicMessageBuilder{}
                       .with_garlic_clove(MessageType::OutboundTunnelBuildReply,
                                          primitives::MessageId(next_message_id), expiration,
                                          i2np::garlic::DeliveryInstructions::local(), payload)
                       .with_date_time(static_cast<std::uint32_t>(
                           std::chrono::duration_cast<std::chrono::seconds>(now).count()))
                       .build();
  if (!cleartext.ok()) return err(std::move(cleartext).error());

  std::vector<std::uint8_t> garlic;
  // The 28 bytes are 4 for the length, 8 for the garlic tag and 16 for the authentication tag that
  // sealing adds.
  garlic.reserve(cleartext.value().size() + 28);
  garlic.resize(12);
  // The length covers everything after itself. For 600 bytes of cleartext it is 8 + 600 + 16 =
  // 624, and the whole garlic takes 628 bytes. It is worked out before the cleartext is moved from
  // below.
  primitives::wire::store_be32(garlic.data(),
                               static_cast<std::uint32_t>(8 + cleartext.value().size() + crypto::chachapoly::kTagSize));
  std::copy(garlic_tag.begin(), garlic_tag.end(), garlic.begin() + 4);
  std::vector<std::uint8_t> sealed = std::move(cleartext).value();
  crypto::chachapoly::ChaChaPoly cipher(garlic_key.span());
  // The garlic tag is bound in as associated data, so the receiver must supply the same 8 bytes to
  // open the reply. Sealing works in place and lengthens the buffer by the authentication tag.
  if (auto ok = cipher.encrypt_with_ad(garlic_tag, sealed); !ok.ok()) return err(std::move(ok).error());
  garlic.insert(garlic.end(), sealed.begin(), sealed.end());

  auto garlic_message = i2np::MessageBuilder::standard()
                            .with_message_type(MessageType::Garlic)
                            .with_message_id(next_message_id)
                            .with_expiration(expiration)
                            .with_payload(garlic)
                            .build();
  if (!garlic_message.ok()) return err(std::move(garlic_message).error());
  return in_tunnel_gateway(garlic_message.value(), next_message_id, next_tunnel_id, request_expiration);
}

// Unlike the short build's reply, this one has no garlic layer, and both of its messages expire
// with the request, so no clock reading is needed.
ErrorOr<std::vector<std::uint8_t>> variable_reply(std::span<const std::uint8_t> payload,
                                                  std::uint32_t next_message_id, ids::TunnelId next_tunnel_id,
                                                  Duration request_expiration) {
  auto reply = i2np::MessageBuilder::standard()
                   .with_message_type(MessageType::VariableTunnelBuildReply)
                   .with_message_id(next_message_id)
                   .with_expiration(request_expiration)
                   .with_payload(payload)
                   .build();
  if (!reply.ok()) return err(std::move(reply).error());
  return in_tunnel_gateway(reply.value(), next_message_id, next_tunnel_id, request_expiration);
}

// The flag picks the message type and nothing else; it has to match the slot layout of the
// payload, which is not checked here.
ErrorOr<std::vector<std::uint8_t>> forwarded_request(bool short_build, std::span<const std::uint8_t> payload,
                                                     std::uint32_t next_message_id, Duration request_expiration) {
  return i2np::MessageBuilder::short_form()
      .with_message_type(short_build ? MessageType::ShortTunnelBuild : MessageType::VariableTunnelBuild)
      .with_message_id(next_message_id)
      .with_expiration(request_expiration)
      .with_payload(payload)
      .build();
}

}  // namespace korvalen_core::tunnel::transit
