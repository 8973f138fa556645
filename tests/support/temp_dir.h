// A fresh folder for one test, removed afterwards. It reads and writes the
// disk directly, so that it sees what a seam under test really left there.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace revurov::testing {

class TempDir {
public:
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  // Under aBase, e.g. a memory file system for a run of many small durable
  // writes.
  explicit TempDir(const std::filesystem::path& aBase) {
    std::random_device rd;
    path_ = aBase / ("revurov_test_" + std::to_string(rd()) + "_" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  // Another's folder, say a parent process's in its child: used, never
  // removed.
  explicit TempDir(const std::string& aDir) : path_(aDir), owned_(false) {
    while (path_.has_relative_path() && !path_.has_filename()) path_ = path_.parent_path();
  }
  ~TempDir() {
    std::error_code ec;
    if (owned_) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder with a trailing "/".
  std::string Dir() const { return path_.string() + "/"; }
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream f(Path(name), std::ios::binary | std::ios::trunc);
    f << bytes;
  }
  std::string Read(const std::string& name) const {
    std::ifstream f(Path(name), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(path_ / name); }
  size_t Count() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path_)) ++n;
    return n;
  }

private:
  std::filesystem::path path_;
  bool owned_ = true;
};

}  // namespace revurov::testing
