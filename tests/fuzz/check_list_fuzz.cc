// libFuzzer target for the check-list reader: arbitrary bytes go through
// load_maskel_file exactly as an iteration reads them. CheckListError is
// the expected outcome for bad input; a crash, a sanitizer report, any other
// exception, a hang, or a reading that differs from the JSON parser's own
// reading of the document is a finding.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "corvaned/check_list.h"
#include "tests/support/check_list_oracle.h"

namespace {

// The loader takes a path; an in-memory file keeps each run off the disk.
int input_fd() {
  static const int fd = [] {
    const int made = memfd_create("check-list", 0);
    if (made < 0) {
      std::perror("memfd_create");
      std::abort();
    }
    return made;
  }();
  return fd;
}

void write_input(const std::uint8_t* data, std::size_t size) {
  const int fd = input_fd();
  if (ftruncate(fd, 0) != 0) std::abort();
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n =
        pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  write_input(data, size);
  const std::string path = "/proc/self/fd/" + std::to_string(input_fd());
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string differs;
  try {
    const corvaned::CheckList list = corvaned::load_maskel_file(path);
    differs = corvane_test::differs_from_document(text, &list, "");
  } catch (const corvaned::CheckListError& e) {
    // The message must name something: an empty one helps no operator.
    if (e.what()[0] == '\0') std::abort();
    differs = corvane_test::differs_from_document(text, nullptr, e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unexpected exception: %s\n", e.what());
    std::abort();
  }
  if (!differs.empty()) {
    std::fprintf(stderr, "differs from the document: %s\n", differs.c_str());
    std::abort();
  }
  return 0;
}
