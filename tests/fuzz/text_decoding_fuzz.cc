// libFuzzer target for body decoding: an input "CONTENT-TYPE\0BODY"
// (fuzz_input.h) goes through declared_charset and decode_body_text as an
// answer's body does. Neither may raise anything; a crash, a sanitizer
// report, any exception or a hang is a finding, and so is a broken promise
// of text_decoding.h: the charset comes lower-cased, the text is valid
// UTF-8, and a body that is its own text comes back as it is. Bodies with
// no charset go through the <meta> prescan of body_encoding.h too.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "corvaned/body_encoding.h"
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

// Whether `body` is its own text, by the header's promise: no byte-order
// mark, and valid UTF-8 read as UTF-8 or ASCII read in an encoding whose
// ASCII bytes stand for themselves. Nothing declared reads valid UTF-8 as
// UTF-8.
bool is_own_text(std::string_view body, std::string_view charset) {
  const corvaned::DeclaredEncoding declared =
      corvaned::declared_body_encoding(body, charset);
  if (declared.bom_length > 0) return false;
  const corvaned::Encoding* encoding = declared.encoding;
  if (encoding == nullptr ||
      encoding->reader == corvaned::Encoding::Reader::UTF_8) {
    return corvaned::is_valid_utf8(body);
  }
  return encoding->ascii_compatible && is_ascii(body);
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
    if (is_own_text(body, charset) && text != body) {
      broken_promise("a body that is its own text changed", charset);
    }
  } catch (const std::exception& e) {
    broken_promise("unexpected exception", e.what());
  }
  return 0;
}
