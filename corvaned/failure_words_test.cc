#include "corvaned/failure_words.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace corvaned {
namespace {

TEST(FailureWordTest, OnlyBlanksBecomeUnderscores) {
  EXPECT_EQ(failure_word(CONNECTION_ERROR), "ConnectionError");
  EXPECT_EQ(failure_word("Kind", "a b\tc\nd e"), "Kind_a_b\tc\nd_e");
}

// A word listed twice would be counted under one label for two causes, and
// a blank in one would not survive failure_word().
TEST(FailureWordTest, EachKindIsListedOnceAndWrittenAsItIs) {
  std::set<std::string_view> seen;
  for (const std::string_view kind : FAILURE_KINDS) {
    EXPECT_TRUE(seen.insert(kind).second) << kind;
    EXPECT_FALSE(kind.empty());
    EXPECT_EQ(failure_word(kind), kind);
  }
}

// The README's failure-word table is what operators read: it names each
// word of the table once, and no other. An entry is a word, or a word and
// its message part (after "_", "<" or "…").
TEST(FailureWordTest, ReadmeTableNamesEachKindOnce) {
  std::ifstream readme(std::string(CORVANE_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(readme) << "no README.md";
  std::map<std::string, int> named;
  bool in_section = false;
  for (std::string line; std::getline(readme, line);) {
    if (line.starts_with("#")) in_section = line == "### Failure words";
    if (!in_section || !line.starts_with("| `")) continue;
    const std::string cell = line.substr(0, line.find(" |", 1));
    for (std::size_t open = cell.find('`'); open != std::string::npos;
         open = cell.find('`', cell.find('`', open + 1) + 1)) {
      std::string entry =
          cell.substr(open + 1, cell.find('`', open + 1) - open - 1);
      const bool whole = std::find(FAILURE_KINDS.begin(), FAILURE_KINDS.end(),
                                   entry) != FAILURE_KINDS.end();
      if (!whole) entry = entry.substr(0, entry.find_first_of("_<\xe2"));
      ++named[entry];
    }
  }
  for (const std::string_view kind : FAILURE_KINDS) {
    EXPECT_EQ(named[std::string(kind)], 1) << kind;
    named.erase(std::string(kind));
  }
  for (const auto& [entry, count] : named) {
    ADD_FAILURE() << "not a failure word: " << entry;
  }
}

}  // namespace
}  // namespace corvaned
