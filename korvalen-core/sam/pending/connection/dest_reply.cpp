/*
 * Draws fresh signing and X25519 keys, joins them to the serialized destination and encodes the
 * result as one reply line. Key bytes pass through a temporary vector, wiped here, into the
 * reply's string, which its destructor wipes.
 */
#include "korvalen-core/sam/pending/connection/dest_reply.hpp"

#include <cstdint>
#include <span>
#include <vector>

#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/crypto/secret.hpp"
#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/primitives/destination.hpp"

namespace korvalen_core::sam::pending::connection {

namespace {

constexpr std::string_view kPubPrefix = "DEST REPLY PUB=";
constexpr std::string_view kPrivPrefix = " PRIV=";
constexpr std::size_t kKeyLen = 32;

void wipe_text(std::string& text) noexcept {
  crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

// The body runs before `text_` is destroyed, so the buffer is still there to overwrite.
DestReply::~DestReply() { wipe_text(text_); }

DestReply generate_destination(crypto::RandomFill fill) {
  const auto signing = crypto::SigningPrivateKey::random(fill);
  const auto destination = primitives::Destination::from_verifying_key(signing.public_key(), fill);
  crypto::SecretBytes<kKeyLen> x25519;
  fill(x25519.span());

  const auto public_bytes = destination.serialized_bytes();
  // The private text: the destination, then the X25519 key, then the Ed25519 seed.
  std::vector<std::uint8_t> private_bytes;
  // Room for both 32-byte keys, 64 bytes past the destination, keeps the inserts from reallocating
  // and freeing a buffer that holds key material.
  private_bytes.reserve(public_bytes.size() + 2 * kKeyLen);
  private_bytes.insert(private_bytes.end(), public_bytes.begin(), public_bytes.end());
  private_bytes.insert(private_bytes.end(), x25519.span().begin(), x25519.span().end());
  private_bytes.insert(private_bytes.end(), signing.seed().span().begin(), signing.seed().span().end());

  // Reserved whole up front, so that no reallocation leaves a copy of the keys behind.
  std::string text;
  text.reserve(kPubPrefix.size() + crypto::base64_encoded_len(public_bytes.size()) + kPrivPrefix.size() +
               crypto::base64_encoded_len(private_bytes.size()) + 1);
  text += kPubPrefix;
  crypto::base64_encode_into(public_bytes, text);
  text += kPrivPrefix;
  crypto::base64_encode_into(private_bytes, text);
  text += '\n';
  // A vector frees its memory without clearing it, so this has to run after the encoding and
  // before the return.
  crypto::wipe(private_bytes);
  // `DestReply` can be neither copied nor moved, so it is built directly in the caller's object;
  // returning a named local would not compile.
  return DestReply(std::move(text));
}

}  // namespace korvalen_core::sam::pending::connection
