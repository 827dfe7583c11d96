/*
 * Loads a target's stored fuzz files into memory as pairs of path and bytes: one helper lists a
 * folder, another reads a file whole, and fuzz_inputs() joins the two, throwing at the first file
 * it can't read.
 */
#include "tests/support/fuzz_inputs.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane_test {
namespace {

std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  // directory_iterator gives entries in no fixed order; sorting keeps the replay order the same
  // from run to run.
  std::sort(files.begin(), files.end());
  return files;
}

std::string read_bytes(const std::filesystem::path& path) {
  // Sized first, so that one read fills the buffer. A file that comes up short fails the read and
  // throws, while an empty one passes as an empty string.
  std::string bytes(std::filesystem::file_size(path), '\0');
  std::ifstream in(path, std::ios::binary);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
    throw std::runtime_error("cannot read " + path.string());
  }
  return bytes;
}

}  // namespace

std::vector<FuzzInput> fuzz_inputs(std::string_view target) {
  const std::filesystem::path fuzz_dir =
      std::filesystem::path(CORVANE_SOURCE_DIR) / "tests" / "fuzz";
  const std::filesystem::path seeds = fuzz_dir / "corpus" / target;
  const std::filesystem::path regressions = fuzz_dir / "regressions" / target;
  if (!std::filesystem::is_directory(seeds)) {
    throw std::runtime_error("no seed folder " + seeds.string());
  }
  std::vector<std::filesystem::path> files = files_in(seeds);
  if (std::filesystem::is_directory(regressions)) {
    const std::vector<std::filesystem::path> kept = files_in(regressions);
    files.insert(files.end(), kept.begin(), kept.end());
  }
  std::vector<FuzzInput> inputs;
  for (const std::filesystem::path& file : files) {
    inputs.push_back({file.string(), read_bytes(file)});
  }
  return inputs;
}

}  // namespace corvane_test
