#pragma once
// The answers to DEST GENERATE: a new Ed25519 destination with its keys, or the refusal of a
// signature type we cannot make.

#include <string>
#include <string_view>

#include "korvalen-core/crypto/random_source.hpp"

namespace korvalen_core::sam::pending::connection {

inline constexpr std::string_view kUnsupportedSignatureTypeReply =
    "DEST REPLY RESULT=I2P_ERROR MESSAGE=\"unsupported signature type\"\n";

// "DEST REPLY PUB=<destination> PRIV=<destination, X25519 key, Ed25519 seed>\n" in I2P base64.
// The text holds private keys: it is wiped when dropped and never copied.
class DestReply {
 public:
  explicit DestReply(std::string text) noexcept : text_(std::move(text)) {}
  DestReply(const DestReply&) = delete;
  DestReply& operator=(const DestReply&) = delete;
  ~DestReply();

  std::string_view text() const noexcept { return text_; }

 private:
  std::string text_;
};

// A new destination whose keys are drawn from `fill` and kept nowhere but in the reply.
DestReply generate_destination(crypto::RandomFill fill);

}  // namespace korvalen_core::sam::pending::connection
