/*
 * Wraps a session's outgoing payloads and unwraps incoming ones for the client's UDP port.
 * make_datagram just returns bytes and touches no channel. on_datagram hands a raw payload
 * straight to offer, while a repliable one must first pass the length, parse, signature and port
 * checks and gets a header line in front. The port is fixed at construction, and a datagram lost
 * on the inbound path is counted once, at the exit where it is lost.
 */
#include "korvalen-core/sam/protocol/datagram/datagram_manager.hpp"

#include <charconv>

#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/sam/protocol/datagram/metrics.hpp"

namespace korvalen_core::sam::protocol::datagram {

namespace {

constexpr std::string_view kFromPort = " FROM_PORT=";
constexpr std::string_view kToPort = " TO_PORT=";
// "65535" at most.
constexpr std::size_t kPortDigits = 5;

void append(std::vector<std::uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

void append_decimal(std::vector<std::uint8_t>& out, std::uint16_t value) {
  char digits[kPortDigits];
  const auto end = std::to_chars(digits, digits + kPortDigits, value).ptr;
  out.insert(out.end(), digits, end);
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Also catches a lone "+", which the loop below would let through as port 0.
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the next step reaches at most 65535 * 10 + 9 = 655359 and
    // cannot overflow. "65536" fails at its last digit; leading zeros keep the value at 0 and do
    // no harm.
    if (value > 0xffff) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

ErrorOr<void> verify_repliable(const crypto::SigningPublicKey& key, std::span<const std::uint8_t> data,
                               std::span<const std::uint8_t> signature) {
  if (key.kind() == crypto::SigningPublicKey::Kind::DsaSha1) {
    const auto digest = crypto::sha256(data);
    return key.verify(digest, signature);
  }
  return key.verify(data, signature);
}

DatagramManager::DatagramManager(primitives::Destination destination, ClientDatagramSender datagram_tx,
                                 parser::Options options, crypto::SigningPrivateKey signing_key,
                                 parser::SessionKind session_kind, korvalen_base::metrics::MetricsHandle metrics)
    : destination_(std::move(destination)),
      datagram_tx_(std::move(datagram_tx)),
      options_(std::move(options)),
      signing_key_(std::move(signing_key)),
      session_kind_(session_kind),
      metrics_(std::move(metrics)) {
  // Reads the member because the parameter has been moved from. A missing or malformed PORT does
  // not fail construction: make_datagram still works, and on_datagram refuses what arrives.
  if (const auto it = options_.find("PORT"); it != options_.end()) port_ = parse_port(it->second);
}

std::vector<std::uint8_t> DatagramManager::make_datagram(std::span<const std::uint8_t> payload) const {
  if (session_kind_ != parser::SessionKind::Datagram) return {payload.begin(), payload.end()};
  const auto serialized = destination_.serialized_bytes();
  // The signature covers the payload alone, not the destination. on_datagram cuts a body in the
  // order built here, so the two must change together.
  const auto signature = signing_key_.sign(payload);
  std::vector<std::uint8_t> body;
  body.reserve(serialized.size() + signature.size() + payload.size());
  body.insert(body.end(), serialized.begin(), serialized.end());
  body.insert(body.end(), signature.begin(), signature.end());
  body.insert(body.end(), payload.begin(), payload.end());
  return body;
}

ErrorOr<void> DatagramManager::on_datagram(korvalen_core::protocol::Protocol protocol, std::uint16_t src_port,
                                           std::uint16_t dst_port, std::vector<std::uint8_t> payload) {
  // The datagram's protocol decides, not session_kind_, so a Datagram session passes raw payloads
  // on too.
  if (protocol != korvalen_core::protocol::Protocol::Datagram) {
    if (!port_) {
      metrics::count_dropped(metrics_);
      return err(Error(Error::InvalidState{}));
    }
    offer(*port_, std::move(payload));
    return Ok{};
  }

  // Destination::parse logs a short input itself; a remote's short body is refused here quietly.
  if (payload.size() < primitives::Destination::kNullCertificateLen) {
    metrics::count_dropped(metrics_);
    return err(Error(Error::InvalidData{}));
  }
  auto parsed = primitives::Destination::parse(payload);
  if (!parsed) {
    metrics::count_dropped(metrics_);
    return err(Error(Error::InvalidData{}));
  }
  const auto& sender = parsed->value;
  const std::size_t signature_len = sender.verifying_key().signature_len();
  // Must precede first and subspan, which are undefined past the span's end. Exactly signature_len
  // bytes pass and leave empty data.
  if (parsed->rest.size() < signature_len) {
    metrics::count_dropped(metrics_);
    return err(Error(Error::InvalidData{}));
  }
  const auto signature = parsed->rest.first(signature_len);
  const auto data = parsed->rest.subspan(signature_len);
  if (auto verified = verify_repliable(sender.verifying_key(), data, signature); !verified) {
    metrics::count_dropped(metrics_);
    return verified;
  }
  // Tested after verification, so a bad body reports its own error even when the session has no
  // port.
  if (!port_) {
    metrics::count_dropped(metrics_);
    return err(Error(Error::InvalidState{}));
  }

  const auto serialized = sender.serialized_bytes();
  std::vector<std::uint8_t> datagram;
  // Besides the base64 text and the data, the header needs at most 11 + 9 + 2 * 5 + 1 = 31 bytes.
  datagram.reserve(crypto::base64_encoded_len(serialized.size()) + kFromPort.size() + kToPort.size() +
                   2 * kPortDigits + 1 + data.size());
  std::string text;
  crypto::base64_encode_into(serialized, text);
  append(datagram, text);
  append(datagram, kFromPort);
  append_decimal(datagram, src_port);
  append(datagram, kToPort);
  append_decimal(datagram, dst_port);
  datagram.push_back('\n');
  datagram.insert(datagram.end(), data.begin(), data.end());
  offer(*port_, std::move(datagram));
  return Ok{};
}

void DatagramManager::offer(std::uint16_t port, std::vector<std::uint8_t> datagram) {
  // A true result means the channel did not take the item. on_datagram still returns Ok, so the
  // counter is what records the loss.
  if (datagram_tx_.try_send(ClientDatagramItem{port, std::move(datagram)})) metrics::count_dropped(metrics_);
}

}  // namespace korvalen_core::sam::protocol::datagram
