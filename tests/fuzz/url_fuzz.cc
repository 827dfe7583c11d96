// libFuzzer target for resolving a redirect's target: an input
// "BASE\0REFERENCE" (fuzz_input.h) goes through resolve_reference as a
// Location header does. UrlError is the expected outcome for bad input; a
// crash, a sanitizer report, any other exception or a hang is a finding,
// and so is a broken promise of url.h: the error's text names both texts
// as given, and a resolved URL is itself a base that the empty reference
// resolves to unchanged but for its fragment, which a reference without
// one drops (RFC 3986, 5.2.2).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "corvaned/url.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using corvane_fuzz::broken_promise;
  const auto [base_text, reference_text] =
      corvane_fuzz::split_at_nul(corvane_fuzz::as_text(data, size));
  const std::string base(base_text);
  const std::string reference(reference_text);
  std::string resolved;
  try {
    resolved = corvaned::resolve_reference(base, reference);
  } catch (const corvaned::UrlError& e) {
    // Page checks turn this text into their failure word. what() is a C
    // text: a NUL in the reference ends it there.
    const std::string expected =
        "cannot resolve '" + reference + "' against '" + base + "'";
    if (e.what() != expected.substr(0, expected.find('\0'))) {
      broken_promise("UrlError's text", e.what());
    }
    return 0;
  } catch (const std::exception& e) {
    broken_promise("unexpected exception", e.what());
  }
  try {
    if (corvaned::resolve_reference(resolved, "") !=
        resolved.substr(0, resolved.find('#'))) {
      broken_promise("the empty reference changes a resolved URL", resolved);
    }
  } catch (const std::exception& e) {
    broken_promise("a resolved URL is no base", e.what());
  }
  return 0;
}
