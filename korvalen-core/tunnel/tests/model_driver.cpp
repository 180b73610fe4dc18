// Runs the hop's side of build messages and the router garlic handler on what tunnel_model.py
// writes, one command per line on stdin, one answer per line on stdout:
//   context PRIV HASH             the router's static key and identity hash
//   short STATUS PAYLOAD          a ShortTunnelBuild payload: find our record, answer STATUS
//   long STATUS PAYLOAD           the same for a VariableTunnelBuild payload
//   garlic NOW PAYLOAD            a Garlic payload opened at NOW (seconds since the epoch)
//   seal PUB EPHEMERAL PLAINTEXT  a garlic payload to PUB, sealed with the ephemeral secret
// Hex everywhere; answers start with "ok" or "error".
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "korvalen-core/crypto/tests/hex_bytes.hpp"
#include "korvalen-core/i2np/message_type.hpp"
#include "korvalen-core/i2np/tunnel/build/long.hpp"
#include "korvalen-core/i2np/tunnel/build/short.hpp"
#include "korvalen-core/tunnel/garlic_handler.hpp"
#include "korvalen-core/tunnel/noise_context.hpp"
#include "korvalen-core/tunnel/testing/garlic_writer.hpp"

namespace {

using namespace korvalen_core;
using crypto::testing::from_hex;
using crypto::testing::to_hex;

// Stands in for a random source with a plain counter, so a run gives the same answers each time.
// The first value is 0x1001, and the count carries on across commands because it is static.
std::uint64_t next_random() {
  static std::uint64_t counter = 0x1000;
  return ++counter;
}

// Gives a fixed-size view of the first N bytes without copying. The vector must hold at least N
// bytes and outlive the view, which is why main() keeps the decoded bytes in named locals.
template <std::size_t N>
std::span<const std::uint8_t, N> fixed(const std::vector<std::uint8_t>& bytes) {
  return std::span<const std::uint8_t, N>(bytes.data(), N);
}

// The switch has no default, so a compiler can warn when a role is added without a name here. The
// final return serves values outside the enumerators.
const char* role_name(i2np::HopRole role) {
  switch (role) {
    case i2np::HopRole::InboundGateway: return "ibgw";
    case i2np::HopRole::OutboundEndpoint: return "obep";
    case i2np::HopRole::Participant: return "participant";
  }
  return "?";
}

// Writes five fields separated by spaces. A key or tag that is not set becomes "-", so the later
// fields keep their position for whoever splits the line.
std::string keys_text(const tunnel::TunnelKeys& keys) {
  std::string out = to_hex(keys.iv_key.span()) + " " + to_hex(keys.layer_key.span()) + " ";
  out += keys.reply_key ? to_hex(keys.reply_key->span()) : "-";
  out += " ";
  out += keys.garlic_key_ ? to_hex(keys.garlic_key_->span()) : "-";
  out += " ";
  out += keys.garlic_tag_ ? to_hex(*keys.garlic_tag_) : "-";
  return out;
}

// The slot whose first 16 bytes are ours, as the transit manager finds it.
std::optional<std::size_t> own_slot(const tunnel::NoiseContext& noise, std::span<const std::uint8_t> payload,
                                    std::size_t slot_len) {
  // A payload is one leading byte followed by whole slots; the value of that byte is not looked
  // at. The empty check must come first, as size() - 1 would wrap round to a huge number. A
  // payload of one byte passes but has no slots, so the search finds nothing.
  if (payload.empty() || (payload.size() - 1) % slot_len != 0) return std::nullopt;
  for (std::size_t j = 0; j < (payload.size() - 1) / slot_len; ++j) {
    const auto slot = payload.subspan(1 + j * slot_len, slot_len);
    if (std::equal(slot.begin(), slot.begin() + 16, noise.local_hash().begin())) return j;
  }
  return std::nullopt;
}

// Serves both the short and the long record, which share these field names. The message id is
// printed in decimal and the router hash in hex.
template <class Record>
std::string record_text(std::size_t index, const Record& record) {
  std::ostringstream out;
  out << index << " " << role_name(record.role) << " " << record.tunnel_id.value() << " "
      << record.next_tunnel_id.value() << " " << to_hex(record.next_router.to_vec()) << " " << record.next_message_id;
  return out.str();
}

// Plays the hop for a short build message: find the slot, open it, write the reply over it,
// encrypt the records and print the keys. The payload is taken by value because slot is a view
// into it and the reply is built in place; the same buffer is what gets printed.
std::string open_short(const tunnel::NoiseContext& noise, unsigned status, std::vector<std::uint8_t> payload) {
  constexpr auto kLen = tunnel::kShortSlotLen;
  const auto index = own_slot(noise, payload, kLen);
  if (!index) return "error no own record";
  const auto slot = std::span<std::uint8_t>(payload).subspan(1 + *index * kLen, kLen);
  // A slot starts with 16 bytes of router hash, then 32 bytes of ephemeral public key, then the
  // ciphertext from byte 48 to the end.
  auto session = noise.create_short_inbound_session(std::span<const std::uint8_t, 32>(slot.data() + 16, 32));
  if (!session.ok()) return "error " + session.error().debug();
  // Decryption works on a copy of the ciphertext, so the payload stays as received until the reply
  // is written.
  auto cleartext = session.value().decrypt_record(std::vector<std::uint8_t>(slot.begin() + 48, slot.end()));
  if (!cleartext.ok()) return "error " + cleartext.error().debug();
  const auto record = i2np::tunnel::build::ShortTunnelBuildRecord::parse(cleartext.value());
  if (!record) return "error malformed record";
  // The reply reuses the slot: two zero bytes at the front and the status in byte 201. This must
  // happen after the record is decrypted and before the records are encrypted. The cast keeps the
  // low eight bits, so a status of 256 would be sent as 0.
  slot[0] = 0;
  slot[1] = 0;
  slot[201] = static_cast<std::uint8_t>(status);
  // Key derivation needs the role, so it has to wait for the parsed record. finalize() comes last
  // because it consumes the session.
  if (auto r = session.value().derive_keys(record->role); !r.ok()) return "error " + r.error().debug();
  if (auto r = session.value().encrypt_build_records(payload, *index); !r.ok()) return "error " + r.error().debug();
  auto keys = std::move(session.value()).finalize();
  if (!keys.ok()) return "error " + keys.error().debug();
  return "ok " + record_text(*index, *record) + " " + to_hex(payload) + " " + keys_text(keys.value());
}

// Follows the same path as open_short() with three differences: the status sits in byte 511, our
// own record and the others are encrypted in two separate calls, and the layer and IV keys are
// read from the record instead of being derived by the session.
std::string open_long(const tunnel::NoiseContext& noise, unsigned status, std::vector<std::uint8_t> payload) {
  constexpr auto kLen = tunnel::kLongSlotLen;
  const auto index = own_slot(noise, payload, kLen);
  if (!index) return "error no own record";
  const auto slot = std::span<std::uint8_t>(payload).subspan(1 + *index * kLen, kLen);
  auto session = noise.create_long_inbound_session(std::span<const std::uint8_t, 32>(slot.data() + 16, 32));
  if (!session.ok()) return "error " + session.error().debug();
  auto cleartext = session.value().decrypt_record(std::vector<std::uint8_t>(slot.begin() + 48, slot.end()));
  if (!cleartext.ok()) return "error " + cleartext.error().debug();
  const auto record = i2np::tunnel::build::LongTunnelBuildRecord::parse(cleartext.value());
  if (!record) return "error malformed record";
  const crypto::SecretBytes<32> layer_key(record->layer_key);
  const crypto::SecretBytes<32> iv_key(record->iv_key);
  slot[0] = 0;
  slot[1] = 0;
  slot[511] = static_cast<std::uint8_t>(status);
  // The status must already be in the slot here, since this call encrypts our record in place as
  // the reply.
  if (auto r = session.value().encrypt_record(slot); !r.ok()) return "error " + r.error().debug();
  if (auto r = session.value().encrypt_other_records(payload, *index); !r.ok()) return "error " + r.error().debug();
  auto keys = std::move(session.value()).finalize(layer_key, iv_key);
  if (!keys.ok()) return "error " + keys.error().debug();
  return "ok " + record_text(*index, *record) + " " + to_hex(payload) + " " + keys_text(keys.value());
}

// Prints the number of dropped cloves, then one word per clove, in the order the handler returned
// them. The word opens with the delivery kind and its fields are joined by colons, so spaces only
// ever separate cloves.
std::string open_garlic(tunnel::GarlicHandler& handler, std::uint64_t now, std::vector<std::uint8_t> payload) {
  auto items = handler.handle_message(tunnel::testing::garlic_message(std::move(payload)), std::chrono::seconds(now),
                                      &next_random);
  if (!items.ok()) return "error " + items.error().debug();
  std::ostringstream out;
  out << "ok " << items.value().dropped;
  for (const auto& clove : items.value().cloves) {
    if (const auto* local = std::get_if<tunnel::RoutedClove::Local>(&clove.value)) {
      // The cast to unsigned makes the stream print the type as digits; an eight-bit value would
      // come out as a character. The expiration is cut to whole seconds.
      out << " local:" << unsigned(i2np::message_type_to_u8(local->message.message_type)) << ":"
          << local->message.message_id << ":"
          << std::chrono::duration_cast<std::chrono::seconds>(local->message.expiration).count() << ":"
          << to_hex(local->message.payload);
    } else if (const auto* router = std::get_if<tunnel::RoutedClove::Router>(&clove.value)) {
      out << " router:" << to_hex(router->router_id.to_vec()) << ":" << to_hex(router->message);
    } else if (const auto* tunnel = std::get_if<tunnel::RoutedClove::Tunnel>(&clove.value)) {
      out << " tunnel:" << to_hex(tunnel->router_id.to_vec()) << ":" << tunnel->tunnel_id.value() << ":"
          << to_hex(tunnel->message);
    }
  }
  return out.str();
}

}  // namespace

// Answers each input line with one output line until stdin ends. The noise context and the garlic
// handler live across lines, so a context command has to come before the commands that use them.
int main() {
  std::optional<tunnel::NoiseContext> noise;
  std::unique_ptr<tunnel::GarlicHandler> garlic;
  const std::array<std::uint8_t, 16> replay_key{7, 7, 7};
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    // Set before the branches, so that a blank or unknown line still gets an answer and the
    // caller's requests and replies stay paired.
    std::string answer = "error unknown command";
    if (command == "context") {
      std::string priv, hash;
      in >> priv >> hash;
      const auto priv_bytes = from_hex(priv);
      const auto hash_bytes = from_hex(hash);
      noise.emplace(crypto::StaticPrivateKey(fixed<32>(priv_bytes)), fixed<32>(hash_bytes));
      // The handler is built from the context just created, so a further context command replaces
      // both and later commands work with the new identity.
      garlic = std::make_unique<tunnel::GarlicHandler>(*noise, replay_key);
      answer = "ok " + to_hex(noise->public_key().bytes());
    } else if (command == "short" || command == "long") {
      // Unlike the hex arguments, the status is read as a decimal number: "30" means thirty. The
      // same holds for the time given to the garlic command.
      unsigned status = 0;
      std::string payload;
      in >> status >> payload;
      answer = command == "short" ? open_short(*noise, status, from_hex(payload))
                                  : open_long(*noise, status, from_hex(payload));
    } else if (command == "garlic") {
      std::uint64_t now = 0;
      std::string payload;
      in >> now >> payload;
      answer = open_garlic(*garlic, now, from_hex(payload));
    } else if (command == "seal") {
      std::string pub, ephemeral, plaintext;
      in >> pub >> ephemeral >> plaintext;
      const auto pub_bytes = from_hex(pub);
      const auto ephemeral_bytes = from_hex(ephemeral);
      const auto sealed = tunnel::testing::seal_garlic(*noise, crypto::StaticPublicKey(fixed<32>(pub_bytes)),
                                                       fixed<32>(ephemeral_bytes), from_hex(plaintext));
      // An empty result is how seal_garlic() reports failure here, so it is turned into an error
      // line.
      answer = sealed.empty() ? "error seal" : "ok " + to_hex(sealed);
    }
    // The flush matters when the caller waits for each answer before it writes the next command;
    // buffered output would leave both sides waiting.
    std::cout << answer << "\n" << std::flush;
  }
  return 0;
}
