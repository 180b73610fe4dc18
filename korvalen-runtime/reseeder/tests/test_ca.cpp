/*
 * Builds a self-signed P-256 CA and a server certificate signed by it, all in memory through
 * OpenSSL. The CA has to come first, because the server certificate takes both its issuer name and
 * its signature from it. Of the CA only the certificate leaves, as PEM text; its private key is
 * freed when generate() returns.
 */
#include "test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace korvalen_runtime::reseeder::testing {
namespace {

std::shared_ptr<EVP_PKEY> ec_key() {
  std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) throw std::runtime_error("EC key generation failed");
  return key;
}

// A null `issuer` makes the certificate name itself as issuer, so the caller must then pass the
// subject's own key as `issuer_key`.
std::shared_ptr<X509> certificate(const char* common_name, EVP_PKEY* subject_key, X509* issuer, EVP_PKEY* issuer_key,
                                  bool is_ca, long serial) {
  std::shared_ptr<X509> cert(X509_new(), &X509_free);
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24);
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // Must follow the subject entry above: a self-signed certificate copies its own subject, which
  // would still be empty.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer ? issuer : cert.get()));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("certificate extension");
    // Adds a copy, so `ext` still has to be freed here.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (is_ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "critical,CA:FALSE");
    add(NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add(NID_ext_key_usage, "serverAuth");
  }
  // Comes last, as the signature covers every field and extension set above.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) throw std::runtime_error("certificate signing failed");
  return cert;
}

}  // namespace

TestCa TestCa::generate() {
  TestCa ca;
  auto ca_key = ec_key();
  auto ca_cert = certificate("korvalen test CA", ca_key.get(), nullptr, ca_key.get(), true, 1);
  ca.server_key = ec_key();
  ca.server_certificate = certificate("127.0.0.1", ca.server_key.get(), ca_cert.get(), ca_key.get(), false, 2);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), ca_cert.get());
  char* data = nullptr;
  // `data` points into the BIO's own buffer and is not null-terminated, hence the copy by size
  // while the BIO lives.
  const long size = BIO_get_mem_data(bio.get(), &data);
  ca.ca_pem.assign(data, static_cast<std::size_t>(size));
  return ca;
}

}  // namespace korvalen_runtime::reseeder::testing
