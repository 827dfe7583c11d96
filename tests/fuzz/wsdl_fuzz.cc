// libFuzzer target for the WSDL reader: an input "DOCUMENT\0CHARSET"
// (fuzz_input.h; without a NUL, no declared charset) goes through read_wsdl
// as a fetched description does. SoapError is the expected outcome for bad
// input; a crash, a sanitizer report, any other exception (its value kind
// SoapValueError included) or a hang is a finding, and so is a description
// read whose promises (wsdl.h) don't hold.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "corvaned/url.h"
#include "corvaned/wsdl.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

using corvane_fuzz::broken_promise;

// Whether `name` can go between '<' and '>' without adding markup: not
// empty, and none of the bytes that end a name or start an attribute, an
// entity or a tag.
bool writes_no_markup(std::string_view name) {
  if (name.empty()) return false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f ||
        std::string_view("<>&'\"/=").find(ch) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Whether `text` can stand inside the quoted SOAPAction header value.
bool header_safe(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || ch == '"' || ch == '\\') return false;
  }
  return true;
}

// A description read promises an http(s) address, and in the operations
// that can be called, an action, element names and encoded type names that
// are safe to write into a request as they stand.
void check_invariants(const corvaned::WsdlService& service) {
  if (!corvaned::is_http_url(service.endpoint)) {
    broken_promise("endpoint is not an http(s) URL", service.endpoint);
  }
  for (const corvaned::SoapOperation& op : service.operations) {
    if (!op.unsupported.empty()) continue;
    if (!header_safe(op.soap_action)) {
      broken_promise("SOAPAction unsafe in a header", op.soap_action);
    }
    if (!op.wrapper_name.empty() && !writes_no_markup(op.wrapper_name)) {
      broken_promise("wrapper name writes markup", op.wrapper_name);
    }
    for (const corvaned::SoapParameter& p : op.parameters) {
      if (!writes_no_markup(p.name)) {
        broken_promise("parameter name writes markup", p.name);
      }
      if (op.encoded && !p.type.empty() && !writes_no_markup(p.type)) {
        broken_promise("encoded type name writes markup", p.type);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const auto [document, charset] =
      corvane_fuzz::split_at_nul(corvane_fuzz::as_text(data, size));
  try {
    check_invariants(corvaned::read_wsdl(document, std::string(charset)));
  } catch (const corvaned::SoapValueError& e) {
    broken_promise("read_wsdl raised the value kind", e.what());
  } catch (const corvaned::SoapError& e) {
    // The message must name something: an empty one helps no operator.
    if (e.what()[0] == '\0') broken_promise("SoapError without a message");
  } catch (const std::exception& e) {
    broken_promise("unexpected exception", e.what());
  }
  return 0;
}
