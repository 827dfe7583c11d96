// Answers as the HTTP client receives them, from a server that sends exact
// bytes: answers that are not HTTP, and how a body is held.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvaned/http_fetch.h"
#include "corvaned/page_check.h"
#include "tests/support/canned_server.h"

namespace corvaned {
namespace {

using corvane_test::CannedServer;

class HttpAnswerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init_http_client(); }
};

// ---------------------------------------------------------------------------
// Failure words by cause.

TEST_F(HttpAnswerTest, AnswerThatIsNotHttpIsAnInvalidResponse) {
  CannedServer garbage("garbage\r\n\r\n");
  // Each case is a walk of one client; the word of each GET in turn.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, const char*>> gets;
  } cases[] = {
      {"NoStatusLine", {{garbage.url(), "InvalidResponse"}}},
      {"AnotherScheme", {{"ftp://127.0.0.1:1/", "UnsupportedProtocol"}}},
      // The second GET must not take the first one's connection for its own.
      {"AnotherSchemeAfterAConnection",
       {{garbage.url(), "InvalidResponse"},
        {"file:///etc/hostname", "UnsupportedProtocol"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(5);
    for (const auto& [url, kind] : c.gets) {
      try {
        client.get(url);
        ADD_FAILURE() << url << ": no failure";
      } catch (const FetchError& e) {
        EXPECT_EQ(e.kind, kind) << url << ": " << e.what();
      }
    }
  }
}

TEST_F(HttpAnswerTest, PageCheckOfANonHttpAnswerReportsInvalidResponse) {
  CannedServer garbage("garbage\r\n\r\n");
  const CheckResult result =
      url_load_times(garbage.url(), nullptr, nullptr, Settings{});
  EXPECT_EQ(result.rc, ReturnCode(std::string("InvalidResponse")));
}

}  // namespace
}  // namespace corvaned
