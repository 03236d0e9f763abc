// A temporary directory removed with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <string>

namespace vantorel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Writes a file below the directory (parents created) and returns its path.
  std::string write(std::string_view name, std::string_view content) const;
  // The whole content of a file, or "" when it cannot be read.
  static std::string read(const std::string& path);
  // Starts a fresh tree at root with a link to target at root/rel (its parents made), as a
  // container sharing part of the tree could plant one.
  static void plantLink(const std::string& root, const std::string& rel, const std::string& target);

 private:
  std::string path_;
};

}  // namespace vantorel::testing
