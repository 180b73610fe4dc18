/*
 * Checks which certificates end up in a signer table, which signatures an RSA key accepts, and
 * that embedded files arrive intact. The table test feeds one list with good, broken, non-RSA,
 * misnamed and duplicate entries and then looks up each id. The signature test starts from one
 * valid signature and alters either the data or the signature. The last test passes build-embedded
 * bytes through the same table code, so it covers the path from file to key.
 */
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "korvalen-runtime/certificates/signer_table.hpp"
#include "korvalen-runtime/su3/testing/test_signer.hpp"

namespace {

using korvalen_runtime::certificates::BuiltinCertificate;
using korvalen_runtime::certificates::RsaPublicKey;
using korvalen_runtime::certificates::SignerTable;
using korvalen_runtime::su3::testing::TestSigner;

// A self-signed certificate over a P-256 key, to show that non-RSA signers are left out.
std::string ec_certificate_pem() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  // X.509 versions count from zero, so 2 marks a version 3 certificate.
  X509_set_version(cert.get(), 2);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  // Copying the subject into the issuer makes the certificate self-issued; the subject was never
  // filled in, so both names are empty.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  X509_sign(cert.get(), key.get(), EVP_sha256());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the memory BIO, so they are copied into the string before `bio` is freed
  // on return.
  return std::string(data, static_cast<std::size_t>(size));
}

TEST(SignerTable, KeepsValidRsaCertificatesUnderTheirSignerId) {
  const auto& signer = TestSigner::rsa4096();
  const auto small = TestSigner::generate(2048);
  const std::string ec = ec_certificate_pem();
  const std::string garbage = "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  const std::vector<BuiltinCertificate> entries = {
      {"a@example.crt", signer.certificate_pem()},
      {"b@example.crt", garbage},
      {"c@example.crt", ec},
      {"d@example.pem", signer.certificate_pem()},
      {".crt", signer.certificate_pem()},
      {"e@example.crt", signer.certificate_pem()},
      {"e@example.crt", small.certificate_pem()},  // replaces the one before
  };
  const auto table = SignerTable::from_certificates(entries);
  // Of seven entries only the ids a@example and e@example remain: b does not parse, c is not RSA,
  // d has the wrong suffix, ".crt" has no id, and the two e entries share one key.
  EXPECT_EQ(table.size(), 2u);
  ASSERT_NE(table.find("a@example"), nullptr);
  EXPECT_EQ(table.find("a@example")->bits(), 4096);
  EXPECT_EQ(table.find("b@example"), nullptr);
  EXPECT_EQ(table.find("c@example"), nullptr);
  EXPECT_EQ(table.find("d@example"), nullptr);
  ASSERT_NE(table.find("e@example"), nullptr);
  // 2048 rather than 4096 bits shows that the later of the two e entries won.
  EXPECT_EQ(table.find("e@example")->bits(), 2048);
}

TEST(RsaPublicKey, VerifiesPkcs1Sha512Signatures) {
  const auto& signer = TestSigner::rsa4096();
  auto key = RsaPublicKey::from_certificate_pem(signer.certificate_pem());
  ASSERT_TRUE(key);
  const std::vector<std::uint8_t> data = {'r', 'e', 's', 'e', 'e', 'd'};
  auto signature = signer.sign_sha512(data);
  EXPECT_TRUE(key->verify_sha512(data, signature).ok());

  // The signature is a number: a leading zero byte changes nothing.
  auto widened = signature;
  widened.insert(widened.begin(), 0);
  EXPECT_TRUE(key->verify_sha512(data, widened).ok());

  auto other_data = data;
  // Flipping the lowest bit turns 'r' into 's', so the digest no longer matches the signature.
  other_data[0] ^= 1;
  EXPECT_FALSE(key->verify_sha512(other_data, signature).ok());
  auto flipped = signature;
  flipped[10] ^= 1;
  EXPECT_FALSE(key->verify_sha512(data, flipped).ok());
  auto longer = signature;
  // Unlike the zero byte above, a leading 1 changes the number that the signature stands for, so
  // it must be refused.
  longer.insert(longer.begin(), 1);
  EXPECT_FALSE(key->verify_sha512(data, longer).ok());
  EXPECT_FALSE(key->verify_sha512(data, {}).ok());
}

}  // namespace

namespace korvalen_runtime::certificates::testing {
// Declared by hand instead of through a header; the definition has to be linked into the test.
std::span<const BuiltinCertificate> fixture_certificates() noexcept;
}

namespace {

// The build embeds certificate files byte for byte: the fixture directory goes through the same
// generator as signers/.
TEST(EmbeddedCertificates, FileNamesAndBytesComeThroughTheBuild) {
  const auto embedded = korvalen_runtime::certificates::testing::fixture_certificates();
  ASSERT_EQ(embedded.size(), 1u);
  EXPECT_EQ(embedded[0].file_name, "fixture@reseed.example.crt");
  EXPECT_TRUE(embedded[0].pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  // The final newline is part of the check, so a build step that trimmed the file would be
  // noticed.
  EXPECT_TRUE(embedded[0].pem.ends_with("-----END CERTIFICATE-----\n"));
  const auto table = SignerTable::from_certificates(embedded);
  ASSERT_NE(table.find("fixture@reseed.example"), nullptr);
  EXPECT_EQ(table.find("fixture@reseed.example")->bits(), 4096);
}

}  // namespace
