#include "corvaned/global_evaluation.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvaned {
namespace {

TEST(GlobalGradeTest, CritFirstAndInclusive) {
  struct Case {
    double average, warn, crit;
    int grade;
  };
  const std::vector<Case> cases = {
      {0.5, 0.9, 1.1, 0},
      {0.9, 0.9, 1.1, 1},
      {1.0, 0.9, 1.1, 1},
      {1.1, 0.9, 1.1, 2},
      {7.0, 0.9, 1.1, 2},
      // A warn threshold above crit: grade 1 never occurs.
      {1.5, 2.0, 1.0, 2},
      {0.5, 2.0, 1.0, 0},
      {2.5, 2.0, 1.0, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(global_grade(c.average, c.warn, c.crit), c.grade)
        << c.average << " " << c.warn << " " << c.crit;
  }
}

TEST(GlobalDataTest, Text) {
  EXPECT_EQ(global_data(1.5 / 3, 0.9, 1.1),
            "Average global site response time is 0.500000 seconds|"
            "gauge=0.500000;0.0;0.0;0.900000;1.100000");
}

}  // namespace
}  // namespace corvaned
