// The inputs kept for one fuzz target of tests/fuzz/: its seeds in
// tests/fuzz/corpus/TARGET and the findings kept in
// tests/fuzz/regressions/TARGET. The unit test beside each fuzzed unit
// replays them through the same function, so that a kept input keeps being
// checked by the normal suite.
#ifndef TESTS_SUPPORT_FUZZ_INPUTS_H_
#define TESTS_SUPPORT_FUZZ_INPUTS_H_

#include <string>
#include <string_view>
#include <vector>

namespace corvane_test {

struct FuzzInput {
  std::string path;
  std::string bytes;
};

// Every regular file of the target's two folders, seeds first, each folder
// in file-name order. A target without regressions has no such folder.
// Throws std::runtime_error when the target has no seed folder or a file
// can't be read, so that a misplaced layout can't pass as nothing to
// replay.
std::vector<FuzzInput> fuzz_inputs(std::string_view target);

}  // namespace corvane_test

#endif  // TESTS_SUPPORT_FUZZ_INPUTS_H_
