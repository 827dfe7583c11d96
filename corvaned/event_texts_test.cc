/*
 * Pins the exact text that the number formatter and the global event builder give, since both are
 * compared as whole strings.
 */
#include "corvaned/event_texts.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvaned {
namespace {

TEST(FixedSixTest, CorrectlyRounded) {
  const std::vector<std::pair<double, std::string>> cases = {
      {75.25, "75.250000"},
      {0.0000015, "0.000002"},
      {0.123456, "0.123456"},
      {0.0, "0.000000"},
      {86398.5, "86398.500000"},
      {0.1234565, "0.123456"},  // the double lies just below the half
      {2.5e-7, "0.000000"},
      {1e6, "1000000.000000"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(fixed6(value), text);
}

TEST(GlobalDataTest, Text) {
  // The sum 1.5 over 3 results gives 0.500000 in both the sentence and the gauge; warn and crit
  // fill the last two gauge places.
  EXPECT_EQ(global_data(1.5 / 3, 0.9, 1.1),
            "Average global site response time is 0.500000 seconds|"
            "gauge=0.500000;0.0;0.0;0.900000;1.100000");
}

}  // namespace
}  // namespace corvaned
