#pragma once
// The names the download task knows: those of the file as it was at the start, and those
// this run downloaded (first source wins: the main hosts.txt before the subscriptions). A
// downloaded entry counts only when its name is an acceptable .i2p host name of at most 67
// characters that is not a .b32.i2p address, and its destination is the I2P base64 of one whole
// destination; "#!" command lines are skipped and a "#!" suffix is cut.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace korvalen_cli::address_book {

inline constexpr std::size_t kMaxNameLength = 67;

bool valid_name(std::string_view name);
bool valid_destination(std::string_view base64);

struct MergeCounts {
  std::size_t added = 0;
  std::size_t duplicates = 0;
  std::size_t invalid = 0;
};

class KnownNames {
 public:
  // The entries of the file's text (name=destination lines, the first of a name kept).
  void load_existing(std::string_view file_text);
  // One downloaded hosts.txt.
  MergeCounts merge(std::string_view hosts_text);
  // The file's new text: this run's names over the file's, one "name=destination" line each,
  // sorted by name.
  std::string render() const;
  std::size_t size() const;

 private:
  std::map<std::string, std::string, std::less<>> existing_;
  std::map<std::string, std::string, std::less<>> downloaded_;
};

}  // namespace korvalen_cli::address_book
