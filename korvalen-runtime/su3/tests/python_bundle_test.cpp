// Reads a bundle written by tests/make_bundle.py (python3-cryptography and zipfile).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <openssl/sha.h>

#include "korvalen-runtime/su3/su3.hpp"

namespace {

namespace fs = std::filesystem;

// Reads unformatted bytes through the stream buffer, so whitespace and NULs survive; a file that
// cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string sha256_hex(const std::vector<std::uint8_t>& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // High nibble first: byte 0xa7 appends "a" and then "7".
  for (unsigned char c : digest) out += {hex[c >> 4], hex[c & 15]};
  return out;
}

// Round trip across two implementations: the script writes a bundle, a certificate and
// expected.txt, and the parser must return the same names and content hashes in the same order.
TEST(PythonBundle, IndependentlyWrittenBundleVerifiesAndUnpacks) {
  const char* source_dir = std::getenv("KORVALEN_SOURCE_DIR");
  ASSERT_NE(source_dir, nullptr);
  // The process id keeps simultaneous runs out of each other's files.
  const fs::path out = fs::temp_directory_path() / ("su3-python-" + std::to_string(getpid()));
  fs::create_directories(out);
  const std::string command = std::string("python3 ") + source_dir + "/korvalen-runtime/su3/tests/make_bundle.py '" +
                              out.string() + "' python@reseed.example";
  ASSERT_EQ(std::system(command.c_str()), 0);

  const std::string bundle_text = read_file(out / "bundle.su3");
  const std::vector<std::uint8_t> bundle(bundle_text.begin(), bundle_text.end());
  const std::string pem = read_file(out / "signer.crt");
  const korvalen_runtime::certificates::BuiltinCertificate certificate{"python@reseed.example.crt", pem};
  const auto table = korvalen_runtime::certificates::SignerTable::from_certificates(std::span(&certificate, 1));
  ASSERT_EQ(table.size(), 1u);

  auto entries = korvalen_runtime::su3::Su3::parse_reseed(bundle, true, table);
  ASSERT_TRUE(entries);
  std::istringstream expected(read_file(out / "expected.txt"));
  std::size_t index = 0;
  for (std::string name, digest; expected >> name >> digest; ++index) {
    // Fatal, because the next lines index entries; a surplus line in expected.txt would otherwise
    // read past the end.
    ASSERT_LT(index, entries->size());
    EXPECT_EQ((*entries)[index].name, name);
    EXPECT_EQ(sha256_hex((*entries)[index].bytes), digest);
  }
  // Catches the opposite mismatch, entries that expected.txt does not list.
  EXPECT_EQ(index, entries->size());

  auto tampered = bundle;
  // Flipping one bit keeps the length, so rejection comes from content, not truncation.
  tampered[100] ^= 0x20;
  EXPECT_FALSE(korvalen_runtime::su3::Su3::parse_reseed(tampered, true, table));
  fs::remove_all(out);
}

}  // namespace
