/*
 * Generates an RSA key, wraps its public half in a self-signed certificate kept as PEM text, and
 * signs data with the private half. The certificate goes into a signer table through table(), so a
 * parser given that table can check what sign_sha512 produced with the same object. Failed key
 * generation or signing is thrown as std::runtime_error.
 */
#include "korvalen-runtime/su3/testing/test_signer.hpp"

#include <cstdlib>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace korvalen_runtime::su3::testing {

TestSigner TestSigner::generate(int bits) {
  TestSigner signer;
  signer.key_.reset(EVP_RSA_gen(static_cast<unsigned>(bits)), &EVP_PKEY_free);
  if (!signer.key_) throw std::runtime_error("RSA key generation failed");

  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  X509_set_pubkey(cert.get(), signer.key_.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test signer"), -1, -1, 0);
  // Issuer equals subject and the certificate is signed with its own key, which makes it
  // self-signed.
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), signer.key_.get(), EVP_sha256()) == 0) throw std::runtime_error("certificate signing failed");

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // The text is copied because data points into the memory BIO, which is freed on return.
  signer.certificate_pem_.assign(data, static_cast<std::size_t>(size));
  return signer;
}

const TestSigner& TestSigner::rsa4096() {
  static const TestSigner signer = generate(4096);
  return signer;
}

std::size_t TestSigner::signature_size() const { return static_cast<std::size_t>(EVP_PKEY_get_size(key_.get())); }

std::vector<std::uint8_t> TestSigner::sign_sha512(std::span<const std::uint8_t> data) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Owned by ctx once set, so it is not freed separately.
  EVP_PKEY_CTX* pkey_ctx = nullptr;
  if (EVP_DigestSignInit(ctx.get(), &pkey_ctx, EVP_sha512(), nullptr, key_.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pkey_ctx, RSA_PKCS1_PADDING) != 1) {
    throw std::runtime_error("signing set-up failed");
  }
  std::size_t length = 0;
  // With a null buffer this only reports the largest possible signature size, 512 bytes for
  // RSA-4096.
  EVP_DigestSign(ctx.get(), nullptr, &length, data.data(), data.size());
  std::vector<std::uint8_t> signature(length);
  if (EVP_DigestSign(ctx.get(), signature.data(), &length, data.data(), data.size()) != 1) {
    throw std::runtime_error("signing failed");
  }
  signature.resize(length);
  return signature;
}

certificates::SignerTable TestSigner::table(const std::string& signer_id) const {
  const std::string file_name = signer_id + ".crt";
  const certificates::BuiltinCertificate entry{file_name, certificate_pem_};
  return certificates::SignerTable::from_certificates(std::span(&entry, 1));
}

}  // namespace korvalen_runtime::su3::testing
