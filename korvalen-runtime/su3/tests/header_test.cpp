/*
 * Builds SU3 files with the test writer, changes single bytes at fixed header offsets and checks
 * what parse_header makes of them. The signature bytes are filler, so nothing here depends on a
 * key: the header parser is tested apart from signature checking. The offsets used match the
 * layout that write_su3_signed_part produces.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "korvalen-runtime/su3/header.hpp"
#include "korvalen-runtime/su3/testing/su3_writer.hpp"

namespace {

using korvalen_runtime::su3::ContentKind;
using korvalen_runtime::su3::FileKind;
using korvalen_runtime::su3::parse_header;
using korvalen_runtime::su3::testing::Su3Fields;
using korvalen_runtime::su3::testing::write_su3_signed_part;

// The same length goes into the header and into the filler, so the bundle is complete unless a
// test cuts it.
std::vector<std::uint8_t> bundle_with(const Su3Fields& fields, std::size_t signature_length = 4) {
  auto bytes = write_su3_signed_part(fields, static_cast<std::uint16_t>(signature_length));
  bytes.insert(bytes.end(), signature_length, 0xAB);
  return bytes;
}

TEST(Su3Header, SplitsTheVariablePartsAndIgnoresTrailingBytes) {
  Su3Fields fields;
  fields.version = "v1";
  fields.signer_id = "me@example";
  fields.content = {1, 2, 3};
  auto bytes = bundle_with(fields);
  bytes.push_back(0x99);  // after the signature

  auto header = parse_header(bytes);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->signature_type, 6);
  EXPECT_EQ(header->file_kind, FileKind::Zip);
  EXPECT_EQ(header->content_kind, ContentKind::ReseedData);
  EXPECT_EQ(std::string(header->version.begin(), header->version.end()), "v1");
  EXPECT_EQ(std::string(header->signer_id.begin(), header->signer_id.end()), "me@example");
  EXPECT_EQ(std::vector<std::uint8_t>(header->content.begin(), header->content.end()), fields.content);
  EXPECT_EQ(header->signature.size(), 4u);
  // The signed part is 55 bytes here and ends with the content, leaving out the 4 signature bytes
  // and the trailing one.
  EXPECT_EQ(header->signed_data.size(), 40u + 2 + 10 + 3);
}

TEST(Su3Header, AcceptsEmptyVariableParts) {
  Su3Fields fields;
  fields.version.clear();
  fields.signer_id.clear();
  EXPECT_TRUE(parse_header(bundle_with(fields, 0)));
}

TEST(Su3Header, SignatureTypes) {
  for (std::uint16_t type = 0; type < 12; ++type) {
    Su3Fields fields;
    fields.signature_type = type;
    EXPECT_EQ(parse_header(bundle_with(fields)).has_value(), type <= 6 || type == 8) << type;
  }
  Su3Fields fields;
  // The low byte alone would be the accepted type 6.
  fields.signature_type = 0x0106;  // both bytes count
  EXPECT_FALSE(parse_header(bundle_with(fields)));
}

TEST(Su3Header, RefusesBadKindsMagicAndShortData) {
  const auto good = bundle_with(Su3Fields{});
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"39 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 39)});
  cases.push_back({"empty", {}});
  auto magic = good;
  magic[0] = 'i';
  cases.push_back({"magic", magic});
  auto file_type = good;
  file_type[25] = 7;
  cases.push_back({"file type 7", file_type});
  auto content_type = good;
  content_type[27] = 6;
  cases.push_back({"content type 6", content_type});
  cases.push_back({"signature cut", std::vector<std::uint8_t>(good.begin(), good.end() - 1)});
  auto huge = good;
  // Header, version and signer id take 69 bytes; adding 2^64-1 in 64 bits wraps to 68, which would
  // seem to fit in the 73 bytes present.
  std::fill_n(huge.data() + 16, 8, std::uint8_t{0xff});  // content length 2^64-1
  cases.push_back({"content length overflow", huge});
  auto long_content = good;
  // Lowest length byte: 0 becomes 100, while just the 4 signature bytes follow the signer id.
  long_content[23] += 100;
  cases.push_back({"content longer than data", long_content});
  auto long_version = good;
  long_version[13] = 255;
  cases.push_back({"version longer than data", long_version});
  for (const auto& c : cases) EXPECT_FALSE(parse_header(c.bytes)) << c.what;

  auto unread = good;
  // The parser must ignore the bytes at these offsets, whatever their value.
  unread[6] = unread[7] = unread[12] = unread[14] = unread[24] = unread[26] = unread[39] = 0x5a;
  EXPECT_TRUE(parse_header(unread));
}

}  // namespace
