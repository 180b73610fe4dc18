#pragma once
// A uniquely named directory under the system's temporary directory, removed with its contents
// by remove() or, failing that, when the object dies.

#include <filesystem>
#include <optional>

namespace korvalen_runtime::su3 {

class TempDir {
 public:
  static std::optional<TempDir> create();

  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { remove(); }

  const std::filesystem::path& path() const noexcept { return path_; }
  // True when the directory is gone (also when it was removed before).
  bool remove() noexcept;

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace korvalen_runtime::su3
