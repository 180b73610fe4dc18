/*
 * Seals and opens messages with OpenSSL's ChaCha20-Poly1305, taking the nonce from the cipher
 * object's counter or, for the free sealing function, from the caller. A member operation first
 * claims a nonce, then gets a keyed context from the calling thread's small cache, feeds it
 * associated data and then payload, and finishes by producing or checking the tag. The cache is
 * shared by the cipher objects used on that thread, so a context is valid just until the next one
 * is prepared there. The nonce is spent even when the operation then fails, so the counter moves
 * on for rejected messages too.
 */
#include "korvalen-core/crypto/chachapoly.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <openssl/evp.h>

namespace korvalen_core::crypto::chachapoly {

namespace {

// Ends the process for states in which no caller could sensibly continue, so code after a call may
// rely on the condition having held.
[[noreturn]] void invariant_failed(const char* what) noexcept {
  std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

// A few contexts per thread, set up for the cipher once. Each remembers the key and the
// direction it was last set up with, so an operation with the same key and direction only sets
// the nonce; any other key is loaded into the least recently used one. A context keeps its last
// key (and the copy it is matched against) until it is reused or the thread ends; both are
// cleansed then.
class ThreadContexts {
 public:
  static constexpr int kSlots = 4;
  enum Direction : int { kDecrypt = 0, kEncrypt = 1 };

  ThreadContexts() noexcept {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (cipher == nullptr) invariant_failed("chacha20-poly1305 cipher");
    for (auto& slot : slots_) {
      slot.ctx = EVP_CIPHER_CTX_new();
      // Binds the cipher with no key or nonce yet; later inits pass a null cipher and so keep this
      // one.
      if (slot.ctx == nullptr || EVP_EncryptInit_ex(slot.ctx, cipher, nullptr, nullptr, nullptr) != 1) {
        invariant_failed("chacha20-poly1305 context");
      }
    }
    EVP_CIPHER_free(cipher);  // the contexts keep their own references
  }
  ~ThreadContexts() {
    for (auto& slot : slots_) EVP_CIPHER_CTX_free(slot.ctx);
  }
  // Slots own raw context pointers, so a copy would free each context twice.
  ThreadContexts(const ThreadContexts&) = delete;
  ThreadContexts& operator=(const ThreadContexts&) = delete;

  // A context set up with `key`, `nonce` and the direction, or null when OpenSSL refuses.
  // `key_id` names the key's cipher object (0 for none): a context it used last is taken
  // without comparing keys.
  EVP_CIPHER_CTX* prepare(const SecretBytes<32>& key, std::uint64_t key_id, const std::uint8_t* nonce,
                          Direction direction) noexcept {
    // Advancing before any lookup makes every recorded use at least 1, so slots still at 0 are the
    // first to be filled.
    ++clock_;
    if (key_id != 0) {
      for (auto& slot : slots_) {
        if (slot.loaded && slot.key_id == key_id) return reuse(slot, nonce, direction);
      }
    }
    // One pass looks for an equal key and tracks the oldest slot as it goes. The strict comparison
    // below keeps the lower index on a tie: on a fresh thread four different keys fill slots 0, 1,
    // 2 and 3, and a fifth replaces slot 0 unless that was used again meanwhile.
    Slot* lru = &slots_[0];
    for (auto& slot : slots_) {
      if (slot.loaded && slot.key == key) {
        // The slot now answers to the latest user's number. Another object with an equal key
        // misses the lookup by number next time and gets here through the key comparison.
        slot.key_id = key_id;
        return reuse(slot, nonce, direction);
      }
      if (slot.used < lru->used) lru = &slot;
    }
    lru->used = clock_;
    lru->key = key;
    lru->key_id = key_id;
    // Key, nonce and direction go in together, and the slot counts as loaded once this succeeds.
    if (EVP_CipherInit_ex(lru->ctx, nullptr, nullptr, key.data(), nonce, direction) != 1) return fail(*lru);
    lru->loaded = true;
    lru->direction = direction;
    return lru->ctx;
  }

  // After a context was driven in the other direction behind prepare()'s back.
  void set_direction(EVP_CIPHER_CTX* ctx, Direction direction) noexcept {
    // Keeps the recorded direction equal to the context's real one, because reuse() relies on the
    // record to decide whether a direction must be passed.
    for (auto& slot : slots_) {
      if (slot.ctx == ctx) slot.direction = direction;
    }
  }

 private:
  struct Slot {
    EVP_CIPHER_CTX* ctx = nullptr;
    SecretBytes<32> key;
    std::uint64_t key_id = 0;
    bool loaded = false;
    Direction direction = kEncrypt;
    std::uint64_t used = 0;
  };

  // A context that holds the key already: only the nonce (which also restarts the MAC), and
  // the direction when it changes.
  EVP_CIPHER_CTX* reuse(Slot& slot, const std::uint8_t* nonce, Direction direction) noexcept {
    slot.used = clock_;
    if (slot.direction == direction) {
      // A direction of -1 tells OpenSSL to leave the current one unchanged, and the null key keeps
      // the loaded one.
      if (EVP_CipherInit_ex(slot.ctx, nullptr, nullptr, nullptr, nonce, -1) != 1) return fail(slot);
    } else {
      if (EVP_CipherInit_ex(slot.ctx, nullptr, nullptr, nullptr, nonce, direction) != 1) return fail(slot);
      slot.direction = direction;
    }
    return slot.ctx;
  }

  static EVP_CIPHER_CTX* fail(Slot& slot) noexcept {
    // Both lookups skip an unloaded slot, so a context in a doubtful state is not used again until
    // a full init with a key succeeds.
    slot.loaded = false;
    return nullptr;
  }

  std::array<Slot, kSlots> slots_;
  std::uint64_t clock_ = 0;
};

// Built on a thread's first use and destroyed at its exit. Since no other thread reaches these
// contexts, they need no lock.
ThreadContexts& thread_contexts() noexcept {
  thread_local ThreadContexts contexts;
  return contexts;
}

Error aead_error() noexcept { return Error(Error::Chacha20Poly1305{}); }

// OpenSSL's update calls take lengths as int, so callers check this before the casts in update();
// 2147483647 bytes is the largest length accepted.
bool fits_evp(std::size_t len) noexcept { return len <= static_cast<std::size_t>(INT_MAX); }

// Runs the keystream (and MAC) over `len` bytes in place, after the associated data.
bool update(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> ad, std::uint8_t* data, std::size_t len) noexcept {
  int outl = 0;
  // A null output pointer marks the input as associated data. It must come before the payload,
  // since the MAC covers the two in that order.
  if (!ad.empty() && EVP_CipherUpdate(ctx, nullptr, &outl, ad.data(), static_cast<int>(ad.size())) != 1) return false;
  if (len > 0 && EVP_CipherUpdate(ctx, data, &outl, data, static_cast<int>(len)) != 1) return false;
  return true;
}

}  // namespace

std::uint64_t ChaChaPoly::next_key_id() noexcept {
  // Starts at 1 because prepare() reads 0 as "no number". Relaxed order is enough: the numbers
  // need to be distinct, and they publish no other data.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

Result<void, Error> ChaChaPoly::next_nonce(std::array<std::uint8_t, 12>& nonce) noexcept {
  // Refusing before the increment leaves the counter at its maximum, so it cannot wrap to 0 and
  // repeat nonces; later calls fail as well until the counter is set anew.
  if (counter_ == std::numeric_limits<std::uint64_t>::max()) return err(Error(Error::NonceOverflow{}));
  const std::uint64_t c = counter_++;
  nonce[0] = nonce[1] = nonce[2] = nonce[3] = 0;
  // For c = 0x0102, nonce[4] is 0x02, nonce[5] is 0x01 and the other bytes are zero.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(c >> (8 * i));
  return Ok{};
}

namespace {

bool seal_in_place(const SecretBytes<32>& key, std::uint64_t key_id, const std::uint8_t* nonce,
                   std::span<const std::uint8_t> ad, std::uint8_t* data, std::size_t len, std::uint8_t* tag) noexcept {
  if (!fits_evp(len) || !fits_evp(ad.size())) return false;
  EVP_CIPHER_CTX* ctx = thread_contexts().prepare(key, key_id, nonce, ThreadContexts::kEncrypt);
  int outl = 0;
  // The chain stops at the first failure. The tag can be read after the final call, which
  // completes the MAC and adds no output for this stream cipher.
  return ctx != nullptr && update(ctx, ad, data, len) && EVP_CipherFinal_ex(ctx, data + len, &outl) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
}

}  // namespace

bool detail::aead_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                       std::span<const std::uint8_t> ad, std::span<std::uint8_t> data,
                       std::span<std::uint8_t, kTagSize> tag) noexcept {
  const SecretBytes<32> secret(key);
  // With number 0 the cache can match by key comparison alone. A slot matched this way loses its
  // former number, which its object restores on its next use.
  return seal_in_place(secret, 0, nonce.data(), ad, data.data(), data.size(), tag.data());
}

Result<void, Error> ChaChaPoly::seal(std::span<const std::uint8_t> ad, std::uint8_t* data, std::size_t len,
                                     std::uint8_t* tag) noexcept {
  std::array<std::uint8_t, 12> nonce;
  // Claimed before anything else can fail, so a nonce that may have touched data is not handed out
  // again by the counter.
  if (auto claimed = next_nonce(nonce); !claimed) return claimed;
  if (!seal_in_place(key_, key_id_, nonce.data(), ad, data, len, tag)) return err(aead_error());
  return Ok{};
}

Result<void, Error> ChaChaPoly::open(std::span<const std::uint8_t> ad, std::uint8_t* data, std::size_t len,
                                     const std::uint8_t* tag) noexcept {
  std::array<std::uint8_t, 12> nonce;
  if (auto claimed = next_nonce(nonce); !claimed) return claimed;
  if (!fits_evp(len) || !fits_evp(ad.size())) return err(aead_error());
  auto& contexts = thread_contexts();
  EVP_CIPHER_CTX* ctx = contexts.prepare(key_, key_id_, nonce.data(), ThreadContexts::kDecrypt);
  if (ctx == nullptr) return err(aead_error());
  std::uint8_t expected[kTagSize];
  // The control call takes a non-const pointer, so it gets a copy and the caller's tag stays
  // const. The tag is set before the final call, which compares it with the computed one.
  std::copy(tag, tag + kTagSize, expected);
  int outl = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), expected) != 1) {
    return err(aead_error());
  }
  const bool decrypted = update(ctx, ad, data, len);
  if (decrypted && EVP_CipherFinal_ex(ctx, data + len, &outl) == 1) return Ok{};
  // The tag did not match: the keystream is its own inverse, so running it once more over the
  // buffer gives the caller back the exact ciphertext and leaves no unauthenticated plaintext.
  if (decrypted && len > 0) {
    // Recorded before the init below switches the context to encryption. With a stale record, the
    // next open with this key would pass -1 and run in the wrong direction.
    contexts.set_direction(ctx, ThreadContexts::kEncrypt);
    // The same nonce restarts the payload keystream at its beginning. Associated data is left out
    // because it affects the tag and not the keystream.
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 1) != 1 ||
        EVP_CipherUpdate(ctx, data, &outl, data, static_cast<int>(len)) != 1) {
      // Returning here would break the promise that a failed open leaves the buffer as it was.
      invariant_failed("chacha20-poly1305 restore");
    }
  }
  return err(aead_error());
}

ErrorOr<std::vector<std::uint8_t>> ChaChaPoly::encrypt(std::span<const std::uint8_t> plaintext) noexcept {
  // Sized for ciphertext and tag at once, so seal() can write the tag right behind the ciphertext
  // without the vector moving.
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
    // Input too short to hold a tag still uses up a nonce, like any other rejected message, and an
    // exhausted counter is reported ahead of the bad length.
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
  // The tag waits in a local until sealing has succeeded: a failure leaves the buffer's length
  // unchanged, and the insert may move the storage.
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

ErrorOr<Tag> ChaChaPoly::encrypt_with_ad_detached_into(std::span<const std::uint8_t> ad, std::span<std::uint8_t> head,
                                                       std::span<const std::uint8_t> plaintext,
                                                       std::span<std::uint8_t> out) noexcept {
  // Checked before a nonce is claimed, because the update below writes plaintext.size() bytes to
  // `out` whatever its length.
  if (out.size() != plaintext.size()) invariant_failed("sealed output as long as its plaintext");
  std::array<std::uint8_t, 12> nonce;
  if (auto claimed = next_nonce(nonce); !claimed) return err(std::move(claimed).error());
  if (!fits_evp(head.size()) || !fits_evp(plaintext.size()) || !fits_evp(ad.size())) return err(aead_error());
  EVP_CIPHER_CTX* ctx = thread_contexts().prepare(key_, key_id_, nonce.data(), ThreadContexts::kEncrypt);
  if (ctx == nullptr || !update(ctx, ad, head.data(), head.size())) return err(aead_error());
  int outl = 0;
  // The context carries its keystream position over from the head: after a 3-byte head, the first
  // plaintext byte is combined with keystream byte 3. One tag then covers both parts.
  if (!plaintext.empty() &&
      EVP_CipherUpdate(ctx, out.data(), &outl, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    return err(aead_error());
  }
  Tag tag;
  if (EVP_CipherFinal_ex(ctx, out.data() + out.size(), &outl) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    return err(aead_error());
  }
  return tag;
}

Result<void, Error> ChaChaPoly::decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                std::vector<std::uint8_t>& buffer) noexcept {
  if (buffer.size() < kTagSize) {
    std::array<std::uint8_t, 12> nonce;
    if (auto claimed = next_nonce(nonce); !claimed) return claimed;
    return err(aead_error());
  }
  // A 48-byte buffer gives len = 32, with the tag at bytes 32 to 47. Shrinking waits for success,
  // so a failed open keeps the tag in place.
  const std::size_t len = buffer.size() - kTagSize;
  if (auto opened = open(ad, buffer.data(), len, buffer.data() + len); !opened) return opened;
  buffer.resize(len);
  return Ok{};
}

Result<void, Error> ChaChaPoly::decrypt_with_ad_in_place(std::span<const std::uint8_t> ad,
                                                         std::span<std::uint8_t> buffer) noexcept {
  if (buffer.size() < kTagSize) {
    std::array<std::uint8_t, 12> nonce;
    if (auto claimed = next_nonce(nonce); !claimed) return claimed;
    return err(aead_error());
  }
  const std::size_t len = buffer.size() - kTagSize;
  // A span cannot shrink, so the caller derives the plaintext length by subtracting kTagSize.
  return open(ad, buffer.data(), len, buffer.data() + len);
}

}  // namespace korvalen_core::crypto::chachapoly
