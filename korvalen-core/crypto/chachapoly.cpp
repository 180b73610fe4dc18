#include "korvalen-core/crypto/chachapoly.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <openssl/evp.h>

namespace korvalen_core::crypto::chachapoly {

namespace {

[[noreturn]] void invariant_failed(const char* what) noexcept {
  std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

// One context per thread, set up for the cipher once; each operation only rekeys it.
// EVP_CIPHER_CTX_free cleanses the last key when the thread ends.
class ThreadContext {
 public:
  ThreadContext() noexcept : ctx_(EVP_CIPHER_CTX_new()) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (ctx_ == nullptr || cipher == nullptr || EVP_EncryptInit_ex(ctx_, cipher, nullptr, nullptr, nullptr) != 1) {
      invariant_failed("chacha20-poly1305 context");
    }
    EVP_CIPHER_free(cipher);  // the context keeps its own reference
  }
  ~ThreadContext() { EVP_CIPHER_CTX_free(ctx_); }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;
  EVP_CIPHER_CTX* get() noexcept { return ctx_; }

 private:
  EVP_CIPHER_CTX* ctx_;
};

EVP_CIPHER_CTX* thread_context() noexcept {
  thread_local ThreadContext ctx;
  return ctx.get();
}

Error aead_error() noexcept { return Error(Error::Chacha20Poly1305{}); }

bool fits_evp(std::size_t len) noexcept { return len <= static_cast<std::size_t>(INT_MAX); }

// Runs the keystream (and MAC) over `len` bytes in place, after the associated data.
bool update(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> ad, std::uint8_t* data, std::size_t len) noexcept {
  int outl = 0;
  if (!ad.empty() && EVP_CipherUpdate(ctx, nullptr, &outl, ad.data(), static_cast<int>(ad.size())) != 1) return false;
  if (len > 0 && EVP_CipherUpdate(ctx, data, &outl, data, static_cast<int>(len)) != 1) return false;
  return true;
}

}  // namespace

Result<void, Error> ChaChaPoly::next_nonce(std::array<std::uint8_t, 12>& nonce) noexcept {
  if (counter_ == std::numeric_limits<std::uint64_t>::max()) return err(Error(Error::NonceOverflow{}));
  const std::uint64_t c = counter_++;
  nonce[0] = nonce[1] = nonce[2] = nonce[3] = 0;
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(c >> (8 * i));
  return Ok{};
}

bool detail::aead_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                       std::span<const std::uint8_t> ad, std::span<std::uint8_t> data,
                       std::span<std::uint8_t, kTagSize> tag) noexcept {
  if (!fits_evp(data.size()) || !fits_evp(ad.size())) return false;
  EVP_CIPHER_CTX* ctx = thread_context();
  int outl = 0;
  return EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data(), 1) == 1 &&
         update(ctx, ad, data.data(), data.size()) &&
         EVP_CipherFinal_ex(ctx, data.data() + data.size(), &outl) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), tag.data()) == 1;
}

Result<void, Error> ChaChaPoly::seal(std::span<const std::uint8_t> ad, std::uint8_t* data, std::size_t len,
                                     std::uint8_t* tag) noexcept {
  std::array<std::uint8_t, 12> nonce;
  if (auto claimed = next_nonce(nonce); !claimed) return claimed;
  if (!detail::aead_seal(key_.span(), nonce, ad, std::span<std::uint8_t>(data, len),
                         std::span<std::uint8_t, kTagSize>(tag, kTagSize))) {
    return err(aead_error());
  }
  return Ok{};
}

Result<void, Error> ChaChaPoly::open(std::span<const std::uint8_t> ad, std::uint8_t* data, std::size_t len,
                                     const std::uint8_t* tag) noexcept {
  std::array<std::uint8_t, 12> nonce;
  if (auto claimed = next_nonce(nonce); !claimed) return claimed;
  if (!fits_evp(len) || !fits_evp(ad.size())) return err(aead_error());
  EVP_CIPHER_CTX* ctx = thread_context();
  std::uint8_t expected[kTagSize];
  std::copy(tag, tag + kTagSize, expected);
  int outl = 0;
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, key_.data(), nonce.data(), 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), expected) != 1) {
    return err(aead_error());
  }
  const bool decrypted = update(ctx, ad, data, len);
  if (decrypted && EVP_CipherFinal_ex(ctx, data + len, &outl) == 1) return Ok{};
  // The tag did not match: the keystream is its own inverse, so running it once more over the
  // buffer gives the caller back the exact ciphertext and leaves no unauthenticated plaintext.
  if (decrypted && len > 0) {
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, key_.data(), nonce.data(), 1) != 1 ||
        EVP_CipherUpdate(ctx, data, &outl, data, static_cast<int>(len)) != 1) {
      invariant_failed("chacha20-poly1305 restore");
    }
  }
  return err(aead_error());
}

ErrorOr<std::vector<std::uint8_t>> ChaChaPoly::encrypt(std::span<const std::uint8_t> plaintext) noexcept {
  std::vector<std::uint8_t> out(plaintext.size() + kTagSize);
  std::copy(plaintext.begin(), plaintext.end(), out.begin());
  if (auto sealed = seal({}, out.data(), plaintext.size(), out.data() + plaintext.size()); !sealed) {
    return err(std::move(sealed).error());
  }
  return out;
}

ErrorOr<std::vector<std::uint8_t>> ChaChaPoly::decrypt(std::vector<std::uint8_t> ciphertext) noexcept {
  if (ciphertext.size() < kTagSize) {
    std::array<std::uint8_t, 12> nonce;
    if (auto claimed = next_nonce(nonce); !claimed) return err(std::move(claimed).error());
    return err(aead_error());
  }
  const std::size_t len = ciphertext.size() - kTagSize;
  if (auto opened = open({}, ciphertext.data(), len, ciphertext.data() + len); !opened) {
    return err(std::move(opened).error());
  }
  ciphertext.resize(len);
  return ciphertext;
}

Result<void, Error> ChaChaPoly::encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                std::vector<std::uint8_t>& buffer) noexcept {
  const std::size_t len = buffer.size();
  Tag tag;
  if (auto sealed = seal(ad, buffer.data(), len, tag.data()); !sealed) return sealed;
  buffer.insert(buffer.end(), tag.begin(), tag.end());
  return Ok{};
}

ErrorOr<Tag> ChaChaPoly::encrypt_with_ad_detached(std::span<const std::uint8_t> ad,
                                                  std::span<std::uint8_t> buffer) noexcept {
  Tag tag;
  if (auto sealed = seal(ad, buffer.data(), buffer.size(), tag.data()); !sealed) return err(std::move(sealed).error());
  return tag;
}

Result<void, Error> ChaChaPoly::decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                std::vector<std::uint8_t>& buffer) noexcept {
  if (buffer.size() < kTagSize) {
    std::array<std::uint8_t, 12> nonce;
    if (auto claimed = next_nonce(nonce); !claimed) return claimed;
    return err(aead_error());
  }
  const std::size_t len = buffer.size() - kTagSize;
  if (auto opened = open(ad, buffer.data(), len, buffer.data() + len); !opened) return opened;
  buffer.resize(len);
  return Ok{};
}

}  // namespace korvalen_core::crypto::chachapoly
