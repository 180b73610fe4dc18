#pragma once
// The files of one simulated host, kept in memory. They outlive the host's crashes: what was
// written survives, as data handed to the kernel survives a killed process. Data a program
// still buffers does not: a FileWriter keeps its bytes until flush(), and a writer of an earlier
// incarnation of its host (one that crashed since) writes nothing, not even when dropped.
// Paths are plain names; listing is in name order, so runs stay reproducible.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvalen_runtime::sim {

class Host;

class FileStore {
 public:
  // Replaces the file's contents.
  void write(const std::string& path, std::span<const std::uint8_t> bytes);
  void append(const std::string& path, std::span<const std::uint8_t> bytes);
  std::optional<std::vector<std::uint8_t>> read(const std::string& path) const;
  bool exists(const std::string& path) const { return files_.count(path) != 0; }
  // True when the file existed.
  bool remove(const std::string& path) { return files_.erase(path) != 0; }
  // The paths that start with `prefix`, in order.
  std::vector<std::string> list(std::string_view prefix = {}) const;
  std::size_t file_count() const noexcept { return files_.size(); }

  // The store of the host whose task is running; null outside host tasks.
  static FileStore* current() noexcept;

 private:
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> files_;
};

// A buffered writer of one file on the current host (or the given one).
class FileWriter {
 public:
  enum class Mode : std::uint8_t { Replace, Append };

  FileWriter(Host& host, std::string path, Mode mode = Mode::Replace);
  // On the host of the running task; a writer outside host tasks writes nothing.
  explicit FileWriter(std::string path, Mode mode = Mode::Replace);
  FileWriter(FileWriter&& other) noexcept;
  FileWriter& operator=(FileWriter&&) = delete;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  // Flushes what is still buffered, unless the host crashed meanwhile.
  ~FileWriter();

  void write(std::span<const std::uint8_t> bytes);
  // Hands the buffered bytes to the store; false (and nothing written) once the host crashed
  // after this writer was made.
  bool flush();
  std::size_t buffered() const noexcept { return buffer_.size(); }

 private:
  Host* host_;
  std::uint64_t incarnation_;
  std::string path_;
  Mode mode_;
  bool opened_ = false;  // the first flush of a Replace writer truncates
  std::vector<std::uint8_t> buffer_;
};

}  // namespace korvalen_runtime::sim
