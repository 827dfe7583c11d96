// How the fuzz targets cut one input into the texts that a parser takes.
// The unit tests replay the kept inputs (tests/fuzz/corpus/TARGET and
// tests/fuzz/regressions/TARGET) cut by these same functions, so that a
// kept input means the same thing to both. Header-only and free of the
// daemon: the fuzz project (clang) and the unit tests (g++) both include it.
//
// Pure functions of their arguments; the views point into the input.
#ifndef TESTS_FUZZ_FUZZ_INPUT_H_
#define TESTS_FUZZ_FUZZ_INPUT_H_

#include <cstddef>
#include <string_view>

namespace corvane_fuzz {

struct TwoTexts {
  std::string_view first;
  std::string_view second;
};

// `input` cut at its first NUL byte, which belongs to neither text. Without
// a NUL, all of `input` is the first text and the second is empty. The
// first text thus never holds a NUL; the second may.
inline TwoTexts split_at_nul(std::string_view input) {
  const std::size_t nul = input.find('\0');
  if (nul == std::string_view::npos) return {input, {}};
  return {input.substr(0, nul), input.substr(nul + 1)};
}

// An HTTP answer as the SOAP answer target reads it:
// "STATUS CONTENT-TYPE\0BODY". STATUS is the leading decimal digits, at most
// three (200 when there are none); one blank after them is skipped and the
// rest up to the NUL is the Content-Type value.
struct AnswerInput {
  int status = 200;
  std::string_view content_type;
  std::string_view body;
};

inline AnswerInput answer_input(std::string_view input) {
  const auto [head, body] = split_at_nul(input);
  AnswerInput answer;
  answer.body = body;
  std::size_t digits = 0;
  int status = 0;
  while (digits < head.size() && digits < 3 && head[digits] >= '0' &&
         head[digits] <= '9') {
    status = status * 10 + (head[digits] - '0');
    ++digits;
  }
  if (digits > 0) answer.status = status;
  answer.content_type = head.substr(digits);
  if (!answer.content_type.empty() && answer.content_type.front() == ' ') {
    answer.content_type.remove_prefix(1);
  }
  return answer;
}

}  // namespace corvane_fuzz

#endif  // TESTS_FUZZ_FUZZ_INPUT_H_
