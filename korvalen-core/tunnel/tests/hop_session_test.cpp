// The hop's build-record sessions against a creator written out with the primitives.
#include "korvalen-core/tunnel/hop_session.hpp"

#include <gtest/gtest.h>

#include "korvalen-core/crypto/aes/cbc.hpp"
#include "korvalen-core/crypto/chacha20.hpp"
#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/crypto/hkdf.hpp"
#include "korvalen-core/tunnel/noise_context.hpp"
#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::tunnel {
namespace {

using i2np::HopRole;
using korvalen_base::log::CaptureLogs;

std::array<std::uint8_t, 32> filled(std::uint8_t b) {
  std::array<std::uint8_t, 32> a;
  a.fill(b);
  return a;
}

// Holds what the creator keeps after sending a record. Opening the hop's reply takes both
// `chaining_key` and `state_hash`, so seal_record returns them along with the sealed bytes.
struct Creator {
  // The value after the Diffie-Hellman step, no longer the context's initial one.
  crypto::SecretBytes<32> chaining_key;
  std::array<std::uint8_t, 32> state_hash{};  // after the record's ciphertext
  std::array<std::uint8_t, 32> ephemeral_public{};
  std::vector<std::uint8_t> sealed;  // ciphertext || tag
};

// The creator's Noise_N towards `hop` with the ephemeral secret `e`, sealing `cleartext`.
Creator seal_record(const NoiseContext& hop, std::uint8_t e, std::vector<std::uint8_t> cleartext) {
  const auto secret = filled(e);
  crypto::EphemeralPrivateKey ephemeral(secret);
  Creator c;
  const auto epub = ephemeral.public_key();
  std::copy(epub.bytes().begin(), epub.bytes().end(), c.ephemeral_public.begin());
  // The order of the inputs matters: outbound state, then the hop's static key, then the ephemeral
  // key. The result is the associated data of the record, so a different order makes the hop's
  // decryption fail.
  auto h = crypto::sha256({hop.outbound_state(), hop.public_key().bytes()});
  h = crypto::sha256({h, epub.bytes()});
  auto dh = ephemeral.diffie_hellman(hop.public_key()).value();
  crypto::SecretBytes<32> k;
  // The first output becomes the new chaining key and the second the record's cipher key.
  crypto::hkdf::derive_pair(hop.chaining_key(), dh.span(), {}, c.chaining_key.span(), k.span());
  crypto::chachapoly::ChaChaPoly cipher(k.span());
  // Encrypts in place and appends the 16-byte tag, so a cleartext of 154 bytes becomes 170.
  EXPECT_TRUE(cipher.encrypt_with_ad(h, cleartext).ok());
  c.sealed = cleartext;
  // Hashing the ciphertext in gives the associated data under which the hop seals its reply, which
  // ties the reply to this very request.
  c.state_hash = crypto::sha256({h, c.sealed});
  return c;
}

std::vector<std::uint8_t> cleartext_of(std::size_t len, std::uint8_t byte) { return std::vector<std::uint8_t>(len, byte); }

NoiseContext hop_context() { return NoiseContext::create(crypto::StaticPrivateKey(filled(0x33)), filled(0x44)); }

// The hop's session does the work first. Then the test derives the same keys from the creator's
// side and uses them to undo what was done to the payload.
TEST(ShortInboundSession, RepliesInItsSlotAndMasksTheOthers) {
  const auto hop = hop_context();
  for (std::size_t records : {1u, 3u, 8u}) {
    // Tries own slot 0 of one record, slots 0, 1 and 2 of three, and slots 0 and 4 of eight.
    for (std::size_t own = 0; own < records; own += (records > 2 ? records / 2 : 1)) {
      for (auto role : {HopRole::InboundGateway, HopRole::Participant, HopRole::OutboundEndpoint}) {
        SCOPED_TRACE(testing::Message() << records << " records, own " << own << ", " << i2np::debug(role));
        auto creator = seal_record(hop, 0x55, cleartext_of(154, 0x0a));
        auto session = hop.create_short_inbound_session(creator.ephemeral_public).value();
        // Has to precede derive_keys, which fails on a session that has not opened its record yet.
        auto opened = session.decrypt_record(creator.sealed);
        ASSERT_TRUE(opened.ok());
        EXPECT_EQ(opened.value(), cleartext_of(154, 0x0a));
        ASSERT_TRUE(session.derive_keys(role).ok());

        std::vector<std::uint8_t> payload(1 + records * kShortSlotLen);
        for (std::size_t i = 1; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
        // Taken before the own slot is written to. That slot is therefore checked by its three set
        // bytes below, and the others against this copy.
        const auto before = payload;
        auto slot = [&](std::vector<std::uint8_t>& p, std::size_t j) {
          return std::span<std::uint8_t>(p).subspan(1 + j * kShortSlotLen, kShortSlotLen);
        };
        slot(payload, own)[0] = 0;
        slot(payload, own)[1] = 0;
        slot(payload, own)[201] = 30;
        ASSERT_TRUE(session.encrypt_build_records(payload, own).ok());
        // Consumes the session, so the records must be encrypted by now.
        auto keys = std::move(session).finalize().value();

        // The creator's own key schedule, step by step.
        auto ck = creator.chaining_key;
        crypto::SecretBytes<32> reply_key, layer_key, iv_key, garlic_key, tag_source;
        // One step of the chain: the first output replaces `ck`, the second is the key wanted. The
        // info length is fixed at 16, so a label must have exactly 16 characters; a shorter one
        // would be read past its end.
        auto hk = [](crypto::SecretBytes<32>& ck, const char* info, crypto::SecretBytes<32>& out2) {
          crypto::SecretBytes<32> next;
          crypto::hkdf::derive_pair(ck.span(), {}, {reinterpret_cast<const std::uint8_t*>(info), 16}, next.span(),
                                    out2.span());
          ck = next;
        };
        hk(ck, "SMTunnelReplyKey", reply_key);
        hk(ck, "SMTunnelLayerKey", layer_key);
        EXPECT_EQ(*keys.reply_key, reply_key);
        EXPECT_EQ(keys.layer_key, layer_key);
        if (role == HopRole::OutboundEndpoint) {
          hk(ck, "TunnelLayerIVKey", iv_key);
          // Here the first output is not a new chaining key: its leading bytes are the garlic tag,
          // and the second output is the garlic key.
          crypto::hkdf::derive_pair(ck.span(), {}, {reinterpret_cast<const std::uint8_t*>("RGarlicKeyAndTag"), 16},
                                    tag_source.span(), garlic_key.span());
          EXPECT_EQ(keys.iv_key, iv_key);
          EXPECT_EQ(keys.garlic_key(), garlic_key);
          const auto tag = keys.garlic_tag();
          EXPECT_TRUE(std::equal(tag.begin(), tag.end(), tag_source.data()));
        } else {
          // Without the two extra derivations, the chaining key left after the layer key step
          // serves as the IV key itself.
          EXPECT_EQ(keys.iv_key, ck);
          EXPECT_FALSE(keys.garlic_key_.has_value());
          EXPECT_FALSE(keys.garlic_tag_.has_value());
        }

        for (std::size_t j = 0; j < records; ++j) {
          std::vector<std::uint8_t> got(slot(payload, j).begin(), slot(payload, j).end());
          if (j == own) {
            // The slot index is the nonce, so the same reply key can serve all slots of a message.
            auto opener = crypto::chachapoly::ChaChaPoly::with_nonce(reply_key.span(), j);
            ASSERT_TRUE(opener.decrypt_with_ad(creator.state_hash, got).ok());
            EXPECT_EQ(got[0], 0);
            EXPECT_EQ(got[1], 0);
            EXPECT_EQ(got[201], 30);
          } else {
            // The other slots get the bare stream cipher without a tag. Applying it again with the
            // same key and nonce restores the old bytes.
            crypto::chachapoly::ChaCha::with_nonce(reply_key.span(), j).encrypt(got);
            EXPECT_TRUE(std::equal(got.begin(), got.end(), slot(const_cast<std::vector<std::uint8_t>&>(before), j).begin()));
          }
        }
        EXPECT_EQ(payload[0], before[0]);  // the count byte is never touched
      }
    }
  }
}

TEST(ShortInboundSession, WrongStateOrAlteredRecordPoisonsForGood) {
  const auto hop = hop_context();
  auto creator = seal_record(hop, 0x56, cleartext_of(154, 1));
  {
    CaptureLogs logs;
    auto session = hop.create_short_inbound_session(creator.ephemeral_public).value();
    // Too early, as no record has been decrypted. The error also poisons the session, so the valid
    // record is refused right after.
    auto early = session.derive_keys(HopRole::Participant);
    ASSERT_FALSE(early.ok());
    EXPECT_TRUE(std::holds_alternative<Error::InvalidState>(early.error().value()));
    EXPECT_EQ(logs.find("state is poisoned")->field("state"), "ShortInboundSessionState::Initialized");
    EXPECT_FALSE(session.decrypt_record(creator.sealed).ok());
    EXPECT_EQ(logs.events().back().field("state"), "ShortInboundSessionState::Poisoned");
  }
  // Flips the lowest bit of byte 0, a bit of byte 100, and the highest bit of byte 169, the last
  // byte of the tag.
  for (std::size_t bit : {0u, 8u * 100u, 8u * 169u + 7u}) {
    CaptureLogs logs;
    auto altered = creator.sealed;
    altered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto session = hop.create_short_inbound_session(creator.ephemeral_public).value();
    auto opened = session.decrypt_record(altered);
    ASSERT_FALSE(opened.ok());
    EXPECT_TRUE(std::holds_alternative<Error::Chacha20Poly1305>(opened.error().value()));
    EXPECT_FALSE(std::move(session).finalize().ok());
    EXPECT_EQ(logs.events().back().field("state"), "ShortInboundSessionState::Poisoned");
  }
  // A record for another router does not decrypt here.
  const auto other = NoiseContext::create(crypto::StaticPrivateKey(filled(0x77)), filled(0x78));
  // Creating the session succeeds, since a foreign key merely yields another shared secret. The
  // mismatch shows when the tag is checked.
  auto session = other.create_short_inbound_session(creator.ephemeral_public).value();
  EXPECT_FALSE(session.decrypt_record(creator.sealed).ok());
  // A low-order ephemeral key is a record that does not decrypt.
  std::array<std::uint8_t, 32> low_order{};
  // Unlike the record for another router, this fails at creation already, with the same error as a
  // bad tag.
  auto refused = hop.create_short_inbound_session(low_order);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(std::holds_alternative<Error::Chacha20Poly1305>(refused.error().value()));
}

TEST(LongInboundSession, SealsItsSlotAndLayersTheOthersUnderTheReplyKey) {
  const auto hop = hop_context();
  auto clear = cleartext_of(464, 0);
  // The values differ from byte to byte, running from 0xf8 through 0xff and on from 0x00 to 0x17,
  // so a key read at a wrong offset would not match.
  for (std::size_t i = 104; i < 136; ++i) clear[i] = static_cast<std::uint8_t>(0x90 + i);  // reply key
  for (std::size_t i = 136; i < 152; ++i) clear[i] = static_cast<std::uint8_t>(0x20 + i);  // reply IV
  // `clear` is passed by value and stays unencrypted here; the reply key and IV are read from it
  // again below.
  auto creator = seal_record(hop, 0x57, clear);
  const std::size_t records = 4, own = 2;
  auto session = hop.create_long_inbound_session(creator.ephemeral_public).value();
  ASSERT_TRUE(session.decrypt_record(creator.sealed).ok());
  std::vector<std::uint8_t> payload(1 + records * kLongSlotLen);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  const auto before = payload;
  // A view into `payload`, so sealing it changes the message itself.
  auto own_slot = std::span<std::uint8_t>(payload).subspan(1 + own * kLongSlotLen, kLongSlotLen);
  own_slot[0] = own_slot[1] = 0;
  own_slot[511] = 0;
  // Long records take two calls, one for the own slot and one for the rest, where the short
  // session does both in one.
  ASSERT_TRUE(session.encrypt_record(own_slot).ok());
  ASSERT_TRUE(session.encrypt_other_records(payload, own).ok());
  // The layer and IV keys come from the caller here and are handed back unchanged, instead of
  // being derived from the chaining key.
  auto keys = std::move(session).finalize(crypto::SecretBytes<32>(filled(1)), crypto::SecretBytes<32>(filled(2))).value();
  EXPECT_EQ(keys.layer_key, crypto::SecretBytes<32>(filled(1)));
  EXPECT_EQ(keys.iv_key, crypto::SecretBytes<32>(filled(2)));
  EXPECT_FALSE(keys.reply_key.has_value());
  EXPECT_FALSE(keys.garlic_key_.has_value());

  std::vector<std::uint8_t> reply(own_slot.begin(), own_slot.end());
  // The chaining key is used directly as the cipher key, with no derivation step and no slot index
  // as nonce.
  crypto::chachapoly::ChaChaPoly opener(creator.chaining_key.span());
  ASSERT_TRUE(opener.decrypt_with_ad(creator.state_hash, reply).ok());
  EXPECT_EQ(reply[511], 0);
  const std::span<const std::uint8_t, 32> reply_key(clear.data() + 104, 32);
  const std::span<const std::uint8_t, 16> reply_iv(clear.data() + 136, 16);
  for (std::size_t j = 0; j < records; ++j) {
    if (j == own) continue;
    // A new decryptor per slot, because CBC starts again from the reply IV in each one; carrying
    // the state over would garble the first block of the next slot.
    auto aes = crypto::aes::cbc::Aes::new_decryptor(reply_key, reply_iv);
    auto got = aes.decrypt(std::span<const std::uint8_t>(payload).subspan(1 + j * kLongSlotLen, kLongSlotLen));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), before.begin() + 1 + j * kLongSlotLen)) << j;
  }
}

}  // namespace
}  // namespace korvalen_core::tunnel
