/*
 * Pins the stored form of an owed change in both directions. Writing is compared byte for byte,
 * while reading is tried on a table of good and bad values, and one hard text goes through both.
 */
#include "corvaned/owed_change.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace corvaned {
namespace {

// The stored bytes are read by operators' tools and by every later run of
// the daemon: they never change.
TEST(OwedChangeTest, StoredBytes) {
  EXPECT_EQ((StoredOwedChange{"http://a.test/p", "200"}.to_json()),
            R"({"listedas": "http://a.test/p", "announcedrc": "200"})");
  EXPECT_EQ(
      (StoredOwedChange{"SOAPCall http://s.test/?wsdl add 1,2", std::nullopt}
           .to_json()),
      R"({"listedas": "SOAPCall http://s.test/?wsdl add 1,2", )"
      R"("announcedrc": null})");
  EXPECT_EQ(
      (StoredOwedChange{"http://\xc3\xa9.test/\"", "Timeout"}.to_json()),
      R"({"listedas": "http://\u00e9.test/\"", "announcedrc": "Timeout"})");
}

TEST(OwedChangeTest, ReadsWhatItWritesAndNothingElse) {
  const struct {
    const char* value;
    std::optional<StoredOwedChange> read;
  } cases[] = {
      {R"({"listedas": "u", "announcedrc": "200"})", {{"u", "200"}}},
      {R"({"listedas": "u", "announcedrc": null})", {{"u", std::nullopt}}},
      {R"({"announcedrc": "200", "listedas": "u", "more": 1})", {{"u", "200"}}},
      {R"({"listedas": "u\u00e9", "announcedrc": "x"})", {{"u\xc3\xa9", "x"}}},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {R"(["u", "200"])", std::nullopt},
      {R"({"listedas": "u"})", std::nullopt},
      {R"({"announcedrc": "200"})", std::nullopt},
      {R"({"listedas": 1, "announcedrc": "200"})", std::nullopt},
      {R"({"listedas": "u", "announcedrc": 200})", std::nullopt},
      {R"({"listedas": "u", "announcedrc": "200")", std::nullopt},
  };
  // Key order and extra keys don't matter to the reader, but a missing key, a wrong type or an
  // unclosed object gives nullopt.
  for (const auto& c : cases) {
    EXPECT_EQ(read_owed_change(c.value), c.read) << c.value;
  }
  // A control character and a four-byte UTF-8 character, which ASCII JSON can only hold as a
  // surrogate pair.
  const StoredOwedChange round{"http://a.test/\x01\xf0\x9f\x98\x80", "500"};
  EXPECT_EQ(read_owed_change(round.to_json()), round);
}

}  // namespace
}  // namespace corvaned
