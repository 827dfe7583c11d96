// libFuzzer target for the content tests of a page check: an input
// "PATTERN\0TEXT" (fuzz_input.h) goes through page_content_perform_tests
// as one positive pattern and a page's text, compiled and matched by PCRE2
// with the limits and the time budget that the daemon runs it with. The
// text need not be UTF-8: the function takes any text. CheckFailure of the
// kinds that a text pattern can give ("InvalidPattern", "PatternMatchError")
// is the expected outcome for bad input; a crash, a sanitizer report, any
// other exception or a hang is a finding, and so is anything but one mark,
// 'P' or 'F'.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "corvaned/content_tests.h"
#include "corvaned/records.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using corvane_fuzz::broken_promise;
  const auto [pattern, text] =
      corvane_fuzz::split_at_nul(corvane_fuzz::as_text(data, size));
  const corvaned::Json tests = {
      {"positive", corvaned::Json::array({std::string(pattern)})}};
  try {
    const corvaned::Marks marks =
        corvaned::page_content_perform_tests(std::string(text), tests);
    if (marks.positive != "P" && marks.positive != "F") {
      broken_promise("positive marks", marks.positive);
    }
    if (!marks.negative.empty()) {
      broken_promise("negative marks", marks.negative);
    }
  } catch (const corvaned::CheckFailure& e) {
    if (e.kind != "InvalidPattern" && e.kind != "PatternMatchError") {
      broken_promise("failure kind", e.what());
    }
  } catch (const std::exception& e) {
    broken_promise("unexpected exception", e.what());
  }
  return 0;
}
