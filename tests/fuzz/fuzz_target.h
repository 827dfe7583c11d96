// What every fuzz target of this folder shares: the input as a text, and how
// a broken promise is reported. A target aborts on a finding, so that
// libFuzzer keeps the input in build-fuzz/findings/TARGET/ as it does for a
// crash.
#ifndef TESTS_FUZZ_FUZZ_TARGET_H_
#define TESTS_FUZZ_FUZZ_TARGET_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace corvane_fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Reports that `what`, a promise of the unit under test, did not hold, with
// `detail` (an exception's text, a value), and aborts.
[[noreturn]] inline void broken_promise(std::string_view what,
                                        std::string_view detail = {}) {
  std::fprintf(stderr, "broken promise: %.*s%s%.*s\n",
               static_cast<int>(what.size()), what.data(),
               detail.empty() ? "" : ": ", static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

}  // namespace corvane_fuzz

#endif  // TESTS_FUZZ_FUZZ_TARGET_H_
