// The page check: turns one request for a web page into one CheckResult.
//
// It walks the page's redirects (only 301 and 302 that stay at home, at
// most MAX_GETS_PER_CHECK GETs), times the walk (with the connection set-up
// and TLS handshake of every site it visits), and searches the final body
// for the patterns that must and must not occur. It never fails
// towards its caller: whatever goes wrong becomes a failure word in rc.
//
// Thread safety: any number of threads may run checks at once. A check
// shares nothing that changes with another check: each walk has its own
// HTTP client, cookie store and connections. Compiled patterns are cached
// per thread, at most PATTERN_CACHE_CAPACITY of them: the one used longest
// ago goes first, so the patterns of check-lists long gone don't pile up.
// Nothing here logs.
#ifndef CORVANED_PAGE_CHECK_H_
#define CORVANED_PAGE_CHECK_H_

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "corvaned/http_fetch.h"
#include "corvaned/records.h"
#include "corvaned/settings.h"

namespace corvaned {

// Absolute redirect targets that contain this text are followed; others
// are reported as the site's answer. Set at build time (CMake cache
// variable CORVANED_HOME_DOMAIN).
extern const char* const HOME_DOMAIN;

// The most GETs that one check sends: the first and 19 followed redirects.
inline constexpr int MAX_GETS_PER_CHECK = 20;

inline constexpr const char* TOO_MANY_REDIRECTS = "Too_many_redirects";

// The most compiled patterns that one thread keeps. A check-list with more
// distinct patterns than this compiles some of them again when their turn
// comes round.
inline constexpr std::size_t PATTERN_CACHE_CAPACITY = 4096;

// Prepares the page checks: initialises libcurl and builds the trust store
// that HTTPS sites are verified against (see init_http_client: the OpenSSL
// default paths, which SSL_CERT_FILE and SSL_CERT_DIR override, or `ca_file`
// alone). Call once before any thread starts. Throws std::runtime_error.
void init_page_checks(const std::string& ca_file = {});

// A failure of the walk outside a GET, or of the content tests. `kind` is
// a fixed name per kind of failure, `message` the detail.
struct CheckFailure : std::runtime_error {
  CheckFailure(std::string kind_, std::string message_)
      : std::runtime_error(kind_ + " " + message_),
        kind(std::move(kind_)),
        message(std::move(message_)) {}
  std::string kind;
  std::string message;
};

// The two forms of a failure word; only blanks become "_".
std::string failure_word(std::string_view kind);
std::string failure_word(std::string_view kind, std::string_view message);

// Stands in for an HTTP answer where the check got none.
struct InternalResult {
  explicit InternalResult(std::string code) : status_code(std::move(code)) {}
  const std::string& getcode() const { return status_code; }

  std::string status_code;  // the failure word
};

// What the redirect walk gives: the final answer or an InternalResult.
using WalkOutcome = std::variant<HttpAnswer, InternalResult>;

// The redirect walk. Follows 301 and 302 answers whose Location is
// relative or contains HOME_DOMAIN, sending at most MAX_GETS_PER_CHECK
// GETs through one fresh HttpClient: a GET to a site that the walk has
// visited goes over its connection there if the site kept it open, and
// every connection closes before the walk returns. A failed GET gives an
// InternalResult with the failure's kind; a followable redirect as the last
// allowed answer gives TOO_MANY_REDIRECTS. Throws CheckFailure for a 301 or 302
// without a Location ("MissingLocation") or one that resolve_reference (url.h)
// can't resolve ("InvalidLocation", with UrlError's text as its message). Each
// network wait is bounded by `timeout` seconds; the walk as a whole is not.
WalkOutcome request_safe_follow(const std::string& url, long timeout = 30);

// Whether `tests` asks for content tests: not null, not JSON null, and not
// an empty object, array or text, false or 0.
bool has_content_tests(const Json* tests);

// Searches `text` for each "positive" pattern, then each "negative" one,
// and returns one mark per pattern. Patterns are PCRE2 in UTF mode with
// Unicode properties, searched unanchored. Throws CheckFailure when a
// pattern is not a text ("NonTextPattern"), a list is not a list
// ("InvalidTests"), PCRE2 rejects a pattern ("InvalidPattern") or a search
// fails ("PatternMatchError"), as one does that reaches PCRE2's match limit
// (its default, 10 million, which PCRE2 counts afresh at each position of
// the text that a match may start from) or that needs more than 64 MiB of
// backtracking positions. Tests that are not an object hold neither list
// and give empty marks.
Marks page_content_perform_tests(const std::string& text, const Json& tests);

// The check: walks `url`, times the walk and runs the content tests on the
// final body. Reads settings.timeout. Raises nothing.
CheckResult url_load_times(const std::string& url, const JsonRef& tests,
                           const JsonRef& item, const Settings& settings);

}  // namespace corvaned

#endif  // CORVANED_PAGE_CHECK_H_
