/*
 * Signs archives made by the zip writer with a generated key and passes them through
 * Su3::parse_reseed, checking the entries returned, the refusals and the log messages. The fixture
 * points TMPDIR at a private directory before a test body runs and expects it to be empty
 * afterwards, so an unpacking directory that outlives the call fails the test. The tests share one
 * signer and one table holding its certificate, because making an RSA-4096 key is slow. The
 * fixture's parse() uses that table, while the two-argument parse_reseed goes to the built-in one.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "korvalen-runtime/certificates/reseed_certificates.hpp"
#include "korvalen-base/log/capture.hpp"
#include "korvalen-runtime/su3/su3.hpp"
#include "korvalen-runtime/su3/testing/su3_writer.hpp"
#include "korvalen-runtime/su3/testing/test_signer.hpp"
#include "korvalen-runtime/su3/testing/zip_writer.hpp"

namespace {

namespace fs = std::filesystem;
using korvalen_base::log::CaptureLogs;
using korvalen_runtime::su3::ReseedEntry;
using korvalen_runtime::su3::Su3;
using korvalen_runtime::su3::Su3Limits;
using korvalen_runtime::su3::testing::Su3Fields;
using korvalen_runtime::su3::testing::TestSigner;
using korvalen_runtime::su3::testing::write_su3;
using korvalen_runtime::su3::testing::write_zip;
using korvalen_runtime::su3::testing::ZipMember;

// Must equal the default signer_id of Su3Fields, since the table is looked up by it; otherwise the
// signed bundles would be refused as coming from an unknown signer.
constexpr const char* kSigner = "test@reseed.example";

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Every test runs with its own TMPDIR so that left-over temporary directories show.
class ParseReseed : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = fs::temp_directory_path() / ("su3-test-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted earlier run with the same process id may have left, which would make
    // the check in TearDown fail.
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    // Copied into a string because the setenv below may invalidate the pointer from getenv.
    previous_ = getenv("TMPDIR") ? std::optional<std::string>(getenv("TMPDIR")) : std::nullopt;
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    // Has to come before the directory is deleted, and does not stop the clean-up when it fails.
    EXPECT_TRUE(fs::is_empty(tmp_)) << "temporary directory left behind";
    if (previous_) setenv("TMPDIR", previous_->c_str(), 1); else unsetenv("TMPDIR");
    fs::remove_all(tmp_);
  }

  static const TestSigner& signer() { return TestSigner::rsa4096(); }
  static const korvalen_runtime::certificates::SignerTable& table() {
    static const auto t = signer().table(kSigner);
    return t;
  }
  static std::optional<std::vector<ReseedEntry>> parse(const std::vector<std::uint8_t>& bundle,
                                                       const Su3Limits& limits = {}) {
    return Su3::parse_reseed(bundle, true, table(), limits);
  }
  static std::vector<std::uint8_t> signed_bundle(std::vector<ZipMember> members) {
    Su3Fields fields;
    fields.content = write_zip(members);
    return write_su3(fields, signer());
  }

  fs::path tmp_;
  std::optional<std::string> previous_;
};

// BBBB is stored before AAAA, so sorted output would fail; one file is deflated and the other
// stored, so both methods are read. The directory is dropped with one log message.
TEST_F(ParseReseed, ReturnsRegularFilesInArchiveOrder) {
  const auto bundle = signed_bundle({
      {"routerInfo-BBBB.dat", bytes_of("second router")},
      {"netDb/", {}, false},
      {"routerInfo-AAAA.dat", bytes_of("first router"), false},
  });
  CaptureLogs logs;
  auto entries = parse(bundle);
  ASSERT_TRUE(entries);
  const std::vector<ReseedEntry> expected = {{"routerInfo-BBBB.dat", bytes_of("second router")},
                                             {"routerInfo-AAAA.dat", bytes_of("first router")}};
  EXPECT_EQ(*entries, expected);
  EXPECT_EQ(logs.count("non-file encountered in router info, ignoring"), 1u);
}

// Bad entries are skipped one by one without refusing the bundle. The link has mode 0120777, whose
// type bits mark a symbolic link; the kept file has 0100644, a regular file. The bad checksum is
// an override, with the data itself intact.
TEST_F(ParseReseed, SkipsUnsafeLinkedAndDamagedEntries) {
  const auto bundle = signed_bundle({
      {"/etc/passwd", bytes_of("absolute")},
      {"../escape.dat", bytes_of("climbing")},
      {"a/../../escape.dat", bytes_of("climbing deeper")},
      {std::string("routerInfo-\0evil.dat", 21), bytes_of("nul")},
      {"routerInfo-link.dat", bytes_of("/etc/shadow"), false, 0120777},
      {"routerInfo-bad-crc.dat", bytes_of("damaged"), true, std::nullopt, 0x12345678},
      {"routerInfo-ok.dat", bytes_of("kept"), true, 0100644},
  });
  CaptureLogs logs;
  auto entries = parse(bundle);
  ASSERT_TRUE(entries);
  const std::vector<ReseedEntry> expected = {{"routerInfo-ok.dat", bytes_of("kept")}};
  EXPECT_EQ(*entries, expected);
  EXPECT_EQ(logs.count("non-file encountered in router info, ignoring"), 1u);  // the link only
}

TEST_F(ParseReseed, EmptyArchiveIsAnEmptyList) {
  auto entries = parse(signed_bundle({}));
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
}

TEST_F(ParseReseed, ExtraBytesAfterTheSignatureAreIgnored) {
  auto bundle = signed_bundle({{"routerInfo-a.dat", bytes_of("a")}});
  bundle.insert(bundle.end(), {1, 2, 3, 4});
  auto entries = parse(bundle);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u);
}

// The writer signs with RSA and SHA-512 whatever the type field says, so acceptance shows that
// type 8 is still checked that way.
TEST_F(ParseReseed, SignatureType8PassesTheHeaderCheck) {
  Su3Fields fields;
  fields.signature_type = 8;
  fields.content = write_zip({{"routerInfo-a.dat", bytes_of("a")}});
  EXPECT_TRUE(parse(write_su3(fields, signer())));
}

TEST_F(ParseReseed, RefusesTamperedAndForeignBundles) {
  Su3Fields base;
  base.content = write_zip({{"routerInfo-a.dat", bytes_of("router a")}});
  const auto good = write_su3(base, signer());
  // With the default version and signer id this is 40 + 10 + 19 = 69.
  const std::size_t content_at = 40 + base.version.size() + base.signer_id.size();

  struct Case {
    const char* what;
    std::vector<std::uint8_t> bundle;
    const char* message;  // the WARN expected, or null for a silent refusal
  };
  std::vector<Case> cases;
  auto flip = [&](std::size_t at) {
    auto b = good;
    b[at] ^= 0x01;
    return b;
  };
  cases.push_back({"content byte", flip(content_at + 5), "failed to verify signature"});
  cases.push_back({"version byte", flip(40), "failed to verify signature"});
  // The header parser ignores byte 6, but the signature covers it.
  cases.push_back({"unread header byte", flip(6), "failed to verify signature"});
  cases.push_back({"signature byte", flip(good.size() - 1), "failed to verify signature"});
  // The changed byte also breaks the signature, which would warn if it were checked first; silence
  // shows that the header is refused before that.
  cases.push_back({"signature type 7", [&] { auto b = good; b[9] = 7; return b; }(), nullptr});
  cases.push_back({"file type 7", [&] { auto b = good; b[25] = 7; return b; }(), nullptr});
  cases.push_back({"content type 6", [&] { auto b = good; b[27] = 6; return b; }(), nullptr});
  cases.push_back({"magic", flip(0), nullptr});
  cases.push_back({"39 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 39), nullptr});
  cases.push_back({"truncated", std::vector<std::uint8_t>(good.begin(), good.end() - 10), nullptr});
  {
    Su3Fields f = base;
    f.signer_id = "stranger@reseed.example";
    cases.push_back({"unknown signer", write_su3(f, signer()), "public key for signer id not found"});
    // Replaces the signer set just above; the bytes 0xff and 0xfe cannot occur in UTF-8.
    f.signer_id = "\xff\xfe";
    cases.push_back({"signer id not utf-8", write_su3(f, signer()), "invalid signer id"});
    // Starting over from base restores the known signer id, and the changed fields are signed
    // anew, so the refusal comes from the file kind and not from the signature.
    f = base;
    f.file_type = 1;
    cases.push_back({"xml file", write_su3(f, signer()), "failed to parse reseed data, invalid file/content kind"});
    f = base;
    f.content_type = 4;
    cases.push_back({"news feed", write_su3(f, signer()), "failed to parse reseed data, invalid file/content kind"});
    f = base;
    // Correctly signed as well, so the refusal is due to the archive itself, and it logs no su3
    // warning.
    f.content = bytes_of("not a zip archive at all");
    cases.push_back({"content not a zip", write_su3(f, signer()), nullptr});
  }
  {
    // The signer id is in the table but belongs to a different key; the signature is also shorter,
    // 256 bytes instead of 512.
    const auto other = TestSigner::generate(2048);
    cases.push_back({"signed by another key", write_su3(base, other), "failed to verify signature"});
  }

  for (const auto& c : cases) {
    // Declared inside the loop so that one case's messages are not counted for the next.
    CaptureLogs logs;
    EXPECT_FALSE(parse(c.bundle)) << c.what;
    std::size_t su3_warnings = 0;
    for (const auto& event : logs.events()) {
      if (event.target == "korvalen::su3" && event.level == korvalen_base::log::Level::Warn) ++su3_warnings;
    }
    if (c.message) {
      EXPECT_EQ(su3_warnings, 1u) << c.what;
      EXPECT_TRUE(logs.contains(c.message)) << c.what;
    } else {
      EXPECT_EQ(su3_warnings, 0u) << c.what;
    }
  }
}

TEST_F(ParseReseed, KindWarningNamesTheKinds) {
  Su3Fields fields;
  fields.file_type = 1;
  fields.content = write_zip({});
  CaptureLogs logs;
  EXPECT_FALSE(parse(write_su3(fields, signer())));
  auto event = logs.find("failed to parse reseed data, invalid file/content kind");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->field("file_kind"), "Xml");
  EXPECT_EQ(event->field("content_kind"), "ReseedData");
}

TEST_F(ParseReseed, UnknownSignerIsNamed) {
  Su3Fields fields;
  fields.signer_id = "stranger@reseed.example";
  CaptureLogs logs;
  EXPECT_FALSE(parse(write_su3(fields, signer())));
  auto event = logs.find("public key for signer id not found");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->field("signer_id"), "stranger@reseed.example");
}

TEST_F(ParseReseed, WithoutVerificationTheSignatureIsNotLookedAt) {
  Su3Fields fields;
  fields.signer_id = "nobody";
  fields.content = write_zip({{"routerInfo-a.dat", bytes_of("a")}});
  // The declared length 3 must match the three bytes appended next, or the header would be refused
  // before verification matters.
  auto bundle = korvalen_runtime::su3::testing::write_su3_signed_part(fields, 3);
  bundle.insert(bundle.end(), {0, 0, 0});
  EXPECT_TRUE(Su3::parse_reseed(bundle, false));
  EXPECT_FALSE(Su3::parse_reseed(bundle, true));
}

TEST_F(ParseReseed, LimitsBoundWhatAnArchiveUnpacks) {
  Su3Limits limits;
  limits.max_entries = 3;
  limits.max_entry_size = 1000;
  limits.max_total_size = 2500;

  // One more than max_entries refuses the whole bundle, though the four bytes of data are far
  // below the size limits.
  std::vector<ZipMember> four(4, ZipMember{"routerInfo-x.dat", bytes_of("x")});
  EXPECT_FALSE(parse(signed_bundle(four), limits)) << "too many entries";

  // A zip bomb entry: 1 MB of zeros deflates to about a kilobyte.
  auto entries = parse(signed_bundle({{"routerInfo-bomb.dat", std::vector<std::uint8_t>(1 << 20, 0)},
                                      {"routerInfo-small.dat", std::vector<std::uint8_t>(900, 7)}}),
                       limits);
  // The first entry's 1,048,576 bytes exceed the entry limit of 1000, so it is skipped, and its
  // full size is not charged to the 2500-byte total, so the 900-byte entry survives.
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "routerInfo-small.dat");

  const std::vector<ZipMember> three(3, ZipMember{"routerInfo-big.dat", std::vector<std::uint8_t>(900, 1)});
  // Two entries make 1800 bytes and fit; the third makes 2700, over 2500, and refuses the bundle
  // although 900 is within the entry limit.
  EXPECT_FALSE(parse(signed_bundle(three), limits)) << "total inflated size";
}

TEST_F(ParseReseed, BuiltInTableIsBuiltOnceAndHoldsNoTestSigner) {
  // Equal addresses show that get() hands out the same table again.
  const auto* first = &korvalen_runtime::certificates::RESEED_CERTIFICATES.get();
  EXPECT_EQ(first, &korvalen_runtime::certificates::RESEED_CERTIFICATES.get());
  EXPECT_EQ(korvalen_runtime::certificates::RESEED_CERTIFICATES.find(kSigner), nullptr);
  // Against the built-in table, the test signer is unknown.
  CaptureLogs logs;
  EXPECT_FALSE(Su3::parse_reseed(signed_bundle({}), true));
  EXPECT_TRUE(logs.contains("public key for signer id not found"));
}

}  // namespace
