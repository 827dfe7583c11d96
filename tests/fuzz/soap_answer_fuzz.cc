// libFuzzer target for reading a SOAP answer: an input
// "STATUS CONTENT-TYPE\0BODY" (fuzz_input.h) goes through read_soap_answer
// as an answer to a call does. SoapError and SoapValueError are the expected
// outcomes for bad input; a crash, a sanitizer report, any other exception
// or a hang is a finding, and so is an outcome that soap_answer.h does not
// allow.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "corvaned/soap_answer.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using corvane_fuzz::broken_promise;
  const corvane_fuzz::AnswerInput answer =
      corvane_fuzz::answer_input(corvane_fuzz::as_text(data, size));
  try {
    corvaned::read_soap_answer(answer.status, answer.content_type, answer.body);
    if (answer.status < 200 || answer.status > 299) {
      broken_promise("returned for a status outside 2xx",
                     std::to_string(answer.status));
    }
  } catch (const corvaned::SoapValueError& e) {
    // Only a Client fault is the value kind.
    if (!std::string_view(e.what()).starts_with("fault ")) {
      broken_promise("value kind for something other than a fault", e.what());
    }
  } catch (const corvaned::SoapError& e) {
    if (e.what()[0] == '\0') broken_promise("SoapError without a message");
  } catch (const std::exception& e) {
    broken_promise("unexpected exception", e.what());
  }
  return 0;
}
