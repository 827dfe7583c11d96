// The HTTP client under the page check and the SOAP client: one GET or POST
// at a time over libcurl. libcurl is used nowhere else in the daemon. An
// answer's body is turned into text by text_decoding.h.
//
// Every HttpClient is one walk's client: it owns its own libcurl handle,
// cookie store and connections. Its first request to a scheme, host and port
// opens a connection; its later requests there reuse it while the server
// keeps it open, and all of them close when the client is dropped, with a
// reset (see close_by_reset in http_fetch.cc). No connection, name lookup,
// TLS session or cookie is shared with another client. Only the trust store,
// built once by init_http_client(), is shared (read-only) by all clients,
// because loading a CA bundle per connection costs far more CPU than the TLS
// handshake itself. Certificate and host-name verification is always on.
#ifndef CORVANED_HTTP_FETCH_H_
#define CORVANED_HTTP_FETCH_H_

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvaned/answer_body.h"
#include "corvaned/body_budget.h"

namespace corvaned {

// The most connections that one client keeps open for its later requests:
// a walk that visits more sites than this opens some again.
inline constexpr long WALK_CONNECTIONS_KEPT = 4;

// One whole HTTP answer.
struct HttpAnswer {
  int status = 0;
  // The answer's header fields in the order received, values trimmed.
  std::vector<std::pair<std::string, std::string>> headers;
  // The body bytes after content decoding (gzip, deflate, br, zstd).
  std::string body;
  // What the body holds of the client's budget; given back when the answer
  // is dropped, or later if the share is moved out to outlive the answer.
  BodyHold body_hold;

  // libcurl's times of this GET, each in seconds from its start: name
  // lookup done, connected, TLS handshake done, first byte of the answer,
  // whole answer. A phase the GET did not have (TLS on plain HTTP, the
  // lookup and connect on a kept connection) is NaN.
  struct Times {
    double name_lookup = std::numeric_limits<double>::quiet_NaN();
    double connect = std::numeric_limits<double>::quiet_NaN();
    double tls_handshake = std::numeric_limits<double>::quiet_NaN();
    double first_byte = std::numeric_limits<double>::quiet_NaN();
    double total = std::numeric_limits<double>::quiet_NaN();
  };
  Times times;

  // The first value of the header `name`, whose case is ignored; nullopt
  // when the answer has no such header.
  std::optional<std::string> header(std::string_view name) const;
};

// A request that gave no HTTP answer. `kind` is one fixed name per kind of
// failure, a word of failure_words.h (see fetch_failure_kind) or, from
// post() only, "InvalidRequestHeader"; what() says what happened, in words.
struct FetchError : std::runtime_error {
  FetchError(std::string kind_, const std::string& detail)
      : std::runtime_error(detail), kind(std::move(kind_)) {}
  std::string kind;
};

// The failure word of a transfer that libcurl ended with `curl_code` (a
// CURLcode other than CURLE_OK): a word of FAILURE_KINDS, or CURL_ERROR
// followed by the code for a code without a word of its own. `connected`:
// the transfer reached the server before it failed; `stalled`: the client
// cut it for the time-out; `too_large`: the body passed its limit;
// `looking_up`: it ended while a host name's lookup was still running (a
// time-out then is the lookup's, NAME_RESOLUTION_ERROR). Raises nothing
// but std::bad_alloc.
std::string fetch_failure_kind(int curl_code, bool connected, bool stalled,
                               bool too_large, bool looking_up = false);

// Where every client's requests go. The proxy variables of the environment
// (http_proxy, https_proxy, all_proxy, no_proxy and their capitals) are
// never read: a check goes direct unless these say otherwise, so that a
// variable left in a service's environment can't change what a check
// reports.
struct ProxySettings {
  // An http:// or https:// proxy URL (see proxy_url_problem() of url.h),
  // possibly with a user and password; empty: direct.
  std::string url;
  // libcurl's CURLOPT_NOPROXY list: comma-separated host names, domains
  // and addresses reached direct although `url` is set; "*" is every host.
  std::string no_proxy;
};

// Calls curl_global_init (once per process), loads the trust store that
// every later client verifies servers against: load_trust_store(ca_file) of
// trust_store.h, the OpenSSL default verify paths when `ca_file` is empty,
// and sets the proxy of every later client (an https proxy's certificate is
// verified like a site's). Call it before any thread starts; a later call
// replaces both for clients made after it.
// Throws std::runtime_error when libcurl can't be initialised or `ca_file`
// can't be loaded.
void init_http_client(const std::string& ca_file = {},
                      ProxySettings proxy = {});

// One walk's HTTP client. Not thread safe: one thread uses it, then drops
// it. Automatic redirect following is off; cookies that an answer sets go
// out with the client's later requests. Requests carry no Connection header
// of the client's own. It keeps at most WALK_CONNECTIONS_KEPT connections
// open for reuse, closing the one used longest ago beyond that.
class HttpClient {
 public:
  // `timeout_seconds` bounds connection set-up (name resolution and TLS
  // handshake included; a lookup cut short by it is left to end on its
  // own thread, not waited for) and each wait for data from the server;
  // it does not bound a whole answer. Zero or less sets no bound of the
  // client's own (libcurl's 300-second connect limit then applies). Any
  // larger value is taken: libcurl bounds connection set-up by 2,147,483 s
  // (24 days) at most, and a wait for data beyond what the steady clock
  // can count is not bounded. An answer whose body grows beyond
  // `max_body_bytes` fails with "ResponseTooLarge". A body of known length
  // is received into one buffer of that length; any other is received in
  // pieces and joined once complete. Bodies take their room from `budget`
  // (none when nullptr) as they arrive; a transfer waits, without a time
  // limit, while the budget has no room for it. Throws FetchError
  // ("ClientInitError") when no libcurl handle can be had or libcurl
  // refuses one of the client's options (the message names it;
  // "OutOfMemory" when it had no memory for it).
  explicit HttpClient(long timeout_seconds,
                      std::size_t max_body_bytes = MAX_BODY_BYTES,
                      BodyBudget* budget = &answer_body_budget());
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one GET for `url` and returns the whole answer, body included.
  // Throws FetchError when the GET fails in any way ("InvalidURL" too when
  // libcurl refuses the URL as an option, e.g. one over 8 MB, and
  // "ClientError" once the client could not be set back to GETs after a
  // POST). Blocks for as long as the server keeps sending, each wait
  // bounded by the time-out.
  HttpAnswer get(const std::string& url);

  // Sends one POST of `body` to `url`, with `headers` ("Name: value" lines)
  // added to the client's own, and returns the whole answer. A header line
  // "Name:" removes a header that libcurl would send. The headers apply to
  // this request only. Throws FetchError as get() does, and
  // ("InvalidRequestHeader") before sending anything when a header line
  // holds a line break or a NUL. Blocks as get() does; the upload of the
  // body counts as traffic for the stall bound.
  HttpAnswer post(const std::string& url,
                  const std::vector<std::string>& headers,
                  const std::string& body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvaned

#endif  // CORVANED_HTTP_FETCH_H_
