// The destination key file on real files: which texts are keys, how a read fails, and how a new
// file is written.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "korvalen-cli/tunnel/server/key_file.hpp"
#include "korvalen-cli/tunnel/server/tests/key_text.hpp"

namespace {

namespace fs = std::filesystem;
namespace server = korvalen_cli::tunnel::server;
using server::testing::valid_key_text;

// Owns a fresh directory for one test. As a local object it is removed even when a failed ASSERT
// returns from the test early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X in place, so the template has to be a writable string; path_
    // takes its own copy of the result.
    std::string pattern = (fs::temp_directory_path() / "korvalen-key-file-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload reports a failed removal instead of throwing out of a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, const std::string& bytes) {
  // The stream is a temporary, so the bytes are flushed and the file closed when this statement
  // ends. An existing file is truncated first.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // istreambuf_iterator skips no white space, so a stray line feed shows up in comparisons. A file
  // that cannot be opened reads as an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(KeyText, OnlyAWholeDestinationWithItsTwoKeysIsAKey) {
  const std::string key = valid_key_text(1);
  // 608 characters are 152 groups of four. With one '=' at the end they hold 152 * 3 - 1 = 455
  // bytes: 391 of destination and 64 of private keys.
  ASSERT_EQ(key.size(), 608u);
  ASSERT_EQ(key.find('='), 607u);
  // With 63 or 65 key bytes the total is 454 or 456 bytes, which still encodes to 608 characters.
  // The text's length cannot tell these from a key; the count of bytes after the destination does.
  const std::string short_key = valid_key_text(2, 63);
  const std::string long_key = valid_key_text(3, 65);
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // "cut short" drops one whole group, so it is still well-formed base64, but of 453 bytes with
  // only 62 for the keys. Of two line feeds one is removed and the other makes decoding fail.
  const std::vector<Case> cases = {
      {"as generated", key, true},
      {"one trailing line feed", key + "\n", true},
      {"two line feeds", key + "\n\n", false},
      {"carriage return and line feed", key + "\r\n", false},
      {"leading line feed", "\n" + key, false},
      {"SAM words after a newline", key + "\nSTREAM FORWARD ID=x PORT=1", false},
      {"SAM words after a space", key + " inbound.quantity=16", false},
      {"empty", "", false},
      {"a line feed alone", "\n", false},
      {"invalid UTF-8", std::string("\xff\xfe") + key.substr(2), false},
      {"cut short", key.substr(0, key.size() - 4), false},
      {"one key byte short", short_key, false},
      {"one key byte over", long_key, false},
      {"standard base64 alphabet", [&] {
         std::string t = key;
         // I2P base64 has '-' and '~' where the standard alphabet has '+' and '/'. The case
         // differs from the key only if the key holds at least one of them.
         for (auto& c : t) c = c == '-' ? '+' : c == '~' ? '/' : c;
         return t;
       }(), false},
  };
  for (const auto& c : cases) {
    auto checked = server::checked_key_text(c.text);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.name;
    if (checked) {
      // An accepted text comes back without its line feed, ready to be put into a command line.
      EXPECT_EQ(*checked, key) << c.name;
    }
  }
}

TEST(KeyFileRead, OnlyAMissingFileIsMissing) {
  TempDir dir;
  const std::string key = valid_key_text(4);
  write_file(dir.path() / "valid.dat", key + "\n");
  write_file(dir.path() / "invalid.dat", key + "\nSESSION CREATE");
  write_file(dir.path() / "empty.dat", "");
  write_file(dir.path() / "plain-file", "x");
  fs::create_directory(dir.path() / "a-directory");

  auto valid = server::read_key_file(dir.path() / "valid.dat");
  ASSERT_TRUE(std::holds_alternative<server::KeyLoaded>(valid));
  EXPECT_EQ(std::get<server::KeyLoaded>(valid).key, key);
  EXPECT_TRUE(std::holds_alternative<server::KeyInvalid>(server::read_key_file(dir.path() / "invalid.dat")));
  EXPECT_TRUE(std::holds_alternative<server::KeyInvalid>(server::read_key_file(dir.path() / "empty.dat")));
  EXPECT_TRUE(std::holds_alternative<server::KeyMissing>(server::read_key_file(dir.path() / "none.dat")));
  // A missing parent directory also gives ENOENT, so it counts as a missing file and not as an
  // unreadable one.
  EXPECT_TRUE(std::holds_alternative<server::KeyMissing>(server::read_key_file(dir.path() / "no-dir" / "k.dat")));

  auto directory = server::read_key_file(dir.path() / "a-directory");
  ASSERT_TRUE(std::holds_alternative<server::KeyUnreadable>(directory));
  EXPECT_EQ(std::get<server::KeyUnreadable>(directory).error, EISDIR);
  // A regular file in the middle of the path gives ENOTDIR. That is not ENOENT, so no new
  // destination may be generated for it.
  auto below_a_file = server::read_key_file(dir.path() / "plain-file" / "k.dat");
  ASSERT_TRUE(std::holds_alternative<server::KeyUnreadable>(below_a_file));
  EXPECT_EQ(std::get<server::KeyUnreadable>(below_a_file).error, ENOTDIR);
}

TEST(KeyFileWrite, WritesTheTextWholeWithModeExactly0600AndNeverCreatesItsDirectory) {
  TempDir dir;
  const std::string key = valid_key_text(5);
  const auto path = dir.path() / "server.dat";
  // A file readable by others already there is replaced, and the umask plays no part.
  write_file(path, "old");
  ::chmod(path.c_str(), 0644);
  // With an empty mask no permission bit is stripped on creation, so 0600 has to come from the
  // writer itself. The mask belongs to the whole process and is put back before any ASSERT can
  // return.
  const mode_t old_mask = ::umask(0);
  auto written = server::write_key_file(path, key);
  ::umask(old_mask);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(read_file(path), key);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // 07777 drops the file type from st_mode but keeps the set-id and sticky bits, so those must be
  // clear too.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

  auto missing = server::write_key_file(dir.path() / "no-such-dir" / "k.dat", key);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is_io());
  EXPECT_FALSE(fs::exists(dir.path() / "no-such-dir"));
}

TEST(KeyFilePath, AnAbsolutePathStandsAlone) {
  EXPECT_EQ(server::key_file_path("/base", "keys/a.dat"), fs::path("/base/keys/a.dat"));
  EXPECT_EQ(server::key_file_path("/base/", "a.dat"), fs::path("/base/a.dat"));
  EXPECT_EQ(server::key_file_path("/base", "/elsewhere/a.dat"), fs::path("/elsewhere/a.dat"));
}

}  // namespace
