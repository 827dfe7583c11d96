/*
 * Makes a uniquely named directory, writes files into it and deletes the whole tree with the
 * object.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace corvane_test {

ScopedTempDir::ScopedTempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
  // mkdtemp fills in the X's in place, so `pattern` then holds the real name.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

ScopedTempDir::~ScopedTempDir() {
  // A throwing destructor would end the program, so a failed removal stays silent.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ScopedTempDir::file(const std::string& name) const {
  // An absolute `name` replaces path_ altogether.
  return (path_ / name).string();
}

std::string ScopedTempDir::write(const std::string& name,
                                 const std::string& contents) const {
  const std::string where = file(name);
  // Subdirectories in `name` must already exist, or the open fails.
  std::ofstream out(where, std::ios::binary | std::ios::trunc);
  out << contents;
  if (!out) throw std::runtime_error("cannot write " + where);
  return where;
}

}  // namespace corvane_test
