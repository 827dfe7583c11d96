// libFuzzer target for the check-list parser: arbitrary bytes go through
// load_maskel_file and read_check_list exactly as an iteration reads them.
// CheckListError is the expected outcome for bad input; a crash, a sanitizer
// report, any other exception or a hang is a finding.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

#include "corvaned/check_list.h"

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

// What a successful read promises: one request per entry, in order, each
// holding that entry and its "tests".
void check_invariants(const corvaned::Json& document,
                      const corvaned::CheckList& list) {
  const corvaned::Json& urls = document.at("urls");
  if (list.requests.size() != urls.size()) std::abort();
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const corvaned::CheckRequest& request = list.requests[i];
    if (*request.item != urls[i]) std::abort();
    if (request.tests.get() != &request.item->at("tests")) std::abort();
    if (request.url != urls[i].at("url").get<std::string>()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  write_input(data, size);
  const std::string path = "/proc/self/fd/" + std::to_string(input_fd());
  try {
    corvaned::Json document = corvaned::load_maskel_file(path);
    // A copy to check against: the read takes the entries out.
    const corvaned::Json original = document;
    const corvaned::CheckList list =
        corvaned::read_check_list(std::move(document), path);
    check_invariants(original, list);
  } catch (const corvaned::CheckListError& e) {
    // The message must name something: an empty one helps no operator.
    if (e.what()[0] == '\0') std::abort();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unexpected exception: %s\n", e.what());
    std::abort();
  }
  return 0;
}
