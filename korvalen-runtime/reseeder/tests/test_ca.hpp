#pragma once
// Test-only: a throw-away CA and a server certificate it issued for 127.0.0.1 and localhost.

#include <memory>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace korvalen_runtime::reseeder::testing {

struct TestCa {
  static TestCa generate();

  std::string ca_pem;
  std::shared_ptr<EVP_PKEY> server_key;
  std::shared_ptr<X509> server_certificate;
};

}  // namespace korvalen_runtime::reseeder::testing
