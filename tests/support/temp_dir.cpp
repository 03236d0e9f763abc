// A temporary directory removed with everything in it when the test ends.
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vantorel::testing {

// Makes a uniquely named directory below the system's temporary one and removes the whole tree in
// the destructor. write works below that directory, while read and plantLink are static and take
// their paths as given.
TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vantorel-test-XXXXXX").string();
  // mkdtemp fills in the six X in place, so it gets tmpl's own buffer.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // With ec a failed removal is not thrown, which would terminate the program from a destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(std::string_view name, std::string_view content) const {
  std::filesystem::path p = std::filesystem::path(path_) / name;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return p.string();
}

std::string TempDir::read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void TempDir::plantLink(const std::string& root, const std::string& rel, const std::string& target) {
  // A link at root is itself removed, not followed.
  std::filesystem::remove_all(root);
  const std::filesystem::path at = std::filesystem::path(root) / rel;
  std::filesystem::create_directories(at.parent_path());
  std::filesystem::create_directory_symlink(target, at);
}

}  // namespace vantorel::testing
