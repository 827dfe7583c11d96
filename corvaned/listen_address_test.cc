/*
 * Checks that well-formed addresses split into host and port, and that each malformed one is
 * refused with a message that fits its fault.
 */
#include "corvaned/listen_address.h"

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvaned {
namespace {

using ::testing::HasSubstr;

TEST(ListenAddressTest, ReadsAddressAndPort) {
  const struct {
    const char* text;
    const char* host;
    int port;
  } good[] = {
      {"127.0.0.1:9464", "127.0.0.1", 9464},
      {"localhost:1", "localhost", 1},
      {"[::1]:65535", "::1", 65535},
  };
  // The brackets are gone from the parsed IPv6 host, and both 1 and 65535 are accepted as ports.
  for (const auto& c : good) {
    const ListenAddress a = parse_listen_address(c.text);
    EXPECT_EQ(a.host, c.host) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
  }
  const struct {
    const char* text;
    const char* says;
  } bad[] = {
      {"127.0.0.1", "has no port"},
      {":9464", "has no address"},
      {"127.0.0.1:", "port must be a number"},
      {"127.0.0.1:0", "port must be a number"},
      {"127.0.0.1:65536", "port must be a number"},
      {"127.0.0.1:94x", "port must be a number"},
      {"::1:9464", "in brackets"},
  };
  for (const auto& c : bad) {
    try {
      parse_listen_address(c.text);
      // Reached only if nothing was thrown. ADD_FAILURE records the failure and the loop goes on
      // to the next text.
      ADD_FAILURE() << c.text << " was taken";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.says)) << c.text;
      // The message must also quote the input, so that an operator sees which argument was
      // refused.
      EXPECT_THAT(e.what(), HasSubstr(c.text));
    }
  }
}

}  // namespace
}  // namespace corvaned
