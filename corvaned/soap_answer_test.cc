#include "corvaned/soap_answer.h"

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fuzz/fuzz_input.h"
#include "tests/support/fuzz_inputs.h"

namespace corvaned {
namespace {

// Every seed and every input kept from fuzzing is read again, cut as the
// fuzz target cuts it ("STATUS CONTENT-TYPE\0BODY"): each returns, for a
// status from 200 to 299 only, or fails with SoapError, the value kind only
// for a fault.
TEST(SoapAnswerTest, FuzzInputsEndInTextOrSoapError) {
  const std::vector<corvane_test::FuzzInput> inputs =
      corvane_test::fuzz_inputs("soap_answer");
  ASSERT_FALSE(inputs.empty());
  for (const corvane_test::FuzzInput& input : inputs) {
    const corvane_fuzz::AnswerInput answer =
        corvane_fuzz::answer_input(input.bytes);
    try {
      read_soap_answer(answer.status, answer.content_type, answer.body);
      EXPECT_TRUE(answer.status >= 200 && answer.status <= 299)
          << input.path << ": returned for " << answer.status;
    } catch (const SoapValueError& e) {
      EXPECT_TRUE(std::string_view(e.what()).starts_with("fault "))
          << input.path << ": " << e.what();
    } catch (const SoapError&) {
    } catch (const std::exception& e) {
      ADD_FAILURE() << input.path << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace corvaned
