// libFuzzer target for body decoding: an input "CONTENT-TYPE\0BODY"
// (fuzz_input.h) goes through declared_charset and decode_body_text as an
// answer's body does. Neither may raise anything; a crash, a sanitizer
// report, any exception or a hang is a finding, and so is a broken promise
// of text_decoding.h: the charset comes lower-cased, the text is valid
// UTF-8, and a body that is its own text comes back as it is.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "corvaned/text.h"
#include "corvaned/text_decoding.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Whether a body in `charset` is its own text, by the header's examples:
// valid UTF-8 where UTF-8 or no charset is declared, ASCII where ISO-8859-1
// or US-ASCII is.
bool is_own_text(const std::string& charset, std::string_view body) {
  if (charset.empty() || charset == "utf-8" || charset == "utf8") {
    return corvaned::is_valid_utf8(body);
  }
  if (charset == "iso-8859-1" || charset == "us-ascii") return is_ascii(body);
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using corvane_fuzz::broken_promise;
  const auto [content_type, body] =
      corvane_fuzz::split_at_nul(corvane_fuzz::as_text(data, size));
  try {
    const std::string charset = corvaned::declared_charset(content_type);
    if (charset != corvaned::to_lower_ascii(charset)) {
      broken_promise("charset not lower-cased", charset);
    }
    const std::string text =
        corvaned::decode_body_text(std::string(body), content_type);
    if (!corvaned::is_valid_utf8(text)) {
      broken_promise("text is not valid UTF-8", charset);
    }
    if (is_own_text(charset, body) && text != body) {
      broken_promise("a body that is its own text changed", charset);
    }
  } catch (const std::exception& e) {
    broken_promise("unexpected exception", e.what());
  }
  return 0;
}
