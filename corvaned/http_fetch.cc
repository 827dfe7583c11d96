#include "corvaned/http_fetch.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "corvaned/answer_body.h"
#include "corvaned/check_failure.h"
#include "corvaned/failure_words.h"
#include "corvaned/text.h"
#include "corvaned/trust_store.h"
#include "corvaned/url.h"

namespace corvaned {
namespace {

// ---------------------------------------------------------------------------
// libcurl's global init, once per process.

std::once_flag curl_init_once;

void init_curl_once() {
  std::call_once(curl_init_once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("curl_global_init failed");
    }
  });
}

// ---------------------------------------------------------------------------
// Failure kinds. Operators alert on these texts, so each libcurl error that
// a GET can end with has one fixed word (failure_words.h), and the same
// failure always gives the same word.

// The codes whose word depends on nothing else.
constexpr struct {
  CURLcode code;
  const char* word;
} CODE_WORDS[] = {
    {CURLE_URL_MALFORMAT, INVALID_URL},
    {CURLE_COULDNT_RESOLVE_PROXY, PROXY_NAME_RESOLUTION_ERROR},
    {CURLE_COULDNT_RESOLVE_HOST, NAME_RESOLUTION_ERROR},
    {CURLE_COULDNT_CONNECT, CONNECTION_ERROR},
    {CURLE_WEIRD_SERVER_REPLY, INVALID_RESPONSE},
    {CURLE_HTTP2, HTTP2_ERROR},
    {CURLE_HTTP2_STREAM, HTTP2_ERROR},
    {CURLE_PARTIAL_FILE, INCOMPLETE_RESPONSE},
    {CURLE_FILESIZE_EXCEEDED, RESPONSE_TOO_LARGE},
    {CURLE_OUT_OF_MEMORY, OUT_OF_MEMORY},
    {CURLE_SSL_CONNECT_ERROR, SSL_ERROR},
    {CURLE_PEER_FAILED_VERIFICATION, SSL_CERT_VERIFICATION_ERROR},
    {CURLE_SSL_CACERT_BADFILE, SSL_TRUST_STORE_ERROR},
    {CURLE_SSL_CIPHER, SSL_CIPHER_ERROR},
    {CURLE_SSL_CERTPROBLEM, SSL_CLIENT_CERT_ERROR},
    {CURLE_SSL_SHUTDOWN_FAILED, SSL_SHUTDOWN_ERROR},
    {CURLE_GOT_NOTHING, EMPTY_RESPONSE},
    {CURLE_SEND_ERROR, SEND_ERROR},
    {CURLE_RECV_ERROR, RECEIVE_ERROR},
    {CURLE_BAD_CONTENT_ENCODING, CONTENT_DECODING_ERROR},
    {CURLE_PROXY, PROXY_ERROR},
    {CURLE_NOT_BUILT_IN, UNSUPPORTED_FEATURE},
    {CURLE_FAILED_INIT, CLIENT_INIT_ERROR},
};

// ---------------------------------------------------------------------------
// The proxy of the clients made from now on; set by init_http_client().

std::mutex proxy_mu;
std::shared_ptr<const ProxySettings> current_proxy =  // guarded by proxy_mu
    std::make_shared<const ProxySettings>();

std::shared_ptr<const ProxySettings> proxy_settings() {
  const std::lock_guard<std::mutex> lock(proxy_mu);
  return current_proxy;
}

// ---------------------------------------------------------------------------
// libcurl plumbing.

struct CurlHandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlHandleDeleter>;
struct CurlShareDeleter {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
using CurlShare = std::unique_ptr<CURLSH, CurlShareDeleter>;
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

// Sets one option of `handle`. libcurl answers an option it does not know,
// was built without, or whose value is outside its range with an error
// code and goes on as if it had never been asked: a refused time-out, trust
// store or URL would change what a check does without a word. Throws
// FetchError naming the option: `kind` when libcurl refuses it,
// "OutOfMemory" when it had no memory for it.
template <typename Value>
void set_option(CURL* handle, CURLoption option, Value value,
                const char* kind) {
  const CURLcode code = curl_easy_setopt(handle, option, value);
  if (code == CURLE_OK) return;
  const curl_easyoption* known = curl_easy_option_by_id(option);
  const std::string name =
      known != nullptr ? fmt::format("CURLOPT_{}", known->name)
                       : fmt::format("option {}", static_cast<int>(option));
  throw FetchError(
      code == CURLE_OUT_OF_MEMORY ? OUT_OF_MEMORY : kind,
      fmt::format("libcurl refused {}: {}", name, curl_easy_strerror(code)));
}

// A header list holding `lines`; nullptr when there are none.
CurlList request_headers(const std::vector<std::string>& lines) {
  CurlList list;
  for (const std::string& line : lines) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) throw std::bad_alloc();
    list.release();
    list.reset(grown);
  }
  return list;
}

// The longest connect time-out, in seconds, that libcurl takes (it counts
// in milliseconds in an int); a longer one is cut to it.
constexpr long MAX_CONNECT_TIMEOUT_SECONDS = INT_MAX / 1000;

// `seconds` on the steady clock, which counts nanoseconds: beyond about 292
// years that would overflow, and such a bound is no bound at all.
std::chrono::steady_clock::duration stall_limit_of(long seconds) {
  using std::chrono::steady_clock;
  constexpr long MAX_SECONDS = std::chrono::duration_cast<std::chrono::seconds>(
                                   steady_clock::duration::max())
                                   .count();
  if (seconds >= MAX_SECONDS) return steady_clock::duration::max();
  return std::chrono::seconds(seconds);
}

const std::string USER_AGENT = "corvaned/" CORVANED_VERSION;

// The body's first buffer is never smaller than what libcurl hands over at
// once.
static_assert(AnswerBody::MIN_BUFFER_BYTES == CURL_MAX_WRITE_SIZE);

// The multi handle that drives this thread's transfers, made on first use;
// nullptr when libcurl could not make one. curl_easy_perform would build
// (and tear down) a multi handle of its own for every new easy handle, with
// a wake-up socket pair and an internal easy handle, which costs more CPU
// than a loopback GET. Nothing that could carry state from one check to the
// next lives here: connections stay in each client's own pool, and no DNS
// answer or TLS session is cached (see HttpClient's constructor).
// A multi handle holds a wake-up socket pair, so it can't be made while
// the process has no descriptor left: that is the host's trouble, not the
// site's (LocalResourceError), and the next check tries again.
CURLM* thread_multi() {
  struct Multi {
    CURLM* handle = nullptr;
    Multi() = default;
    Multi(const Multi&) = delete;
    Multi& operator=(const Multi&) = delete;
    ~Multi() {
      if (handle) curl_multi_cleanup(handle);
    }
  };
  thread_local Multi multi;
  if (multi.handle == nullptr) {
    errno = 0;
    multi.handle = curl_multi_init();
    if (multi.handle == nullptr && is_local_resource_errno(errno)) {
      throw LocalResourceError(
          fmt::format("cannot make the HTTP client's transfer handle: {}",
                      std::generic_category().message(errno)));
    }
    // The size of each client's pool while its transfer runs here (the
    // client says the same for curl_easy_perform's multi handle). Should
    // libcurl refuse it, its own default is the same.
    if (multi.handle) {
      curl_multi_setopt(multi.handle, CURLMOPT_MAXCONNECTS,
                        WALK_CONNECTIONS_KEPT);
    }
  }
  return multi.handle;
}

CURLcode attach_trust_store(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx),
                          static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

// Makes the connection on `fd` end with a reset when it is closed. The side
// that closes a TCP connection first holds its address pair in TIME_WAIT for
// a minute, and the connections that servers keep open are closed by us,
// when their walks end. Checking one site a few thousand times a second,
// those minutes would hold every local port (about 28,000) and further
// checks could not connect. A reset leaves no TIME_WAIT on either side.
// (Asking the server to close first would take a Connection header, on a
// GET that is only known to be the walk's last once its answer is in.) We
// close a connection only once its answers are read or given up, so the
// reset cuts off nothing that either side still needs; over TLS,
// close_notify still goes first.
// libcurl's own socket opening, with the cause of a failure kept in
// `*failure` (an int): a socket refused for want of descriptors or memory
// is told apart from a site that refuses the connection.
curl_socket_t open_socket(void* failure, curlsocktype, curl_sockaddr* address) {
  const int fd =
      ::socket(address->family, address->socktype, address->protocol);
  if (fd < 0) *static_cast<int*>(failure) = errno;
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int close_by_reset(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    const linger reset{.l_onoff = 1, .l_linger = 0};
    // Should it fail, the connection closes in order: a port in TIME_WAIT,
    // nothing worse.
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  return CURL_SOCKOPT_OK;
}

// Only a URL that names http or https is fetched. libcurl would guess a
// scheme for one that names none ("example.com", or "localhost:8080/x",
// whose "localhost:" RFC 3986 reads as a scheme) and fetch it over http;
// such a Location holds no "://", passes for relative, and would take the
// walk to a host that it never tested for home. Throws FetchError
// "UnsupportedProtocol".
//
// libcurl also reads "http:/host/x" and "http:///host/x" as
// "http://host/x", a host the URL never named. Throws FetchError
// "InvalidURL".
void require_http_url(const std::string& url) {
  const std::size_t colon = url.find(':');
  const std::string scheme =
      to_lower_ascii(url.substr(0, colon == std::string::npos ? 0 : colon));
  if (scheme != "http" && scheme != "https") {
    throw FetchError(UNSUPPORTED_PROTOCOL,
                     colon == std::string::npos || scheme.empty()
                         ? std::string("the URL names no scheme; only http "
                                       "and https URLs are fetched")
                         : fmt::format("'{}' is not http or https", scheme));
  }
  if (!lacks_http_host(url)) return;
  throw FetchError(
      INVALID_URL,
      fmt::format("'{}' names no host: an {} URL needs exactly two slashes "
                  "after '{}:'",
                  url, scheme, url.substr(0, colon)));
}

}  // namespace

std::string fetch_failure_kind(int curl_code, bool connected, bool stalled,
                               bool too_large, bool looking_up) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_OPERATION_TIMEDOUT:
      // libcurl ends a lookup that outlives the connect time-out with the
      // time-out's code. The site was never reached: its name was not
      // known, as when the resolver answers that there is none.
      return looking_up && !connected ? NAME_RESOLUTION_ERROR : CONNECT_TIMEOUT;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // libcurl refuses a URL of another scheme before it connects, and
      // gives the same code for an answer without a status line (which it
      // would otherwise read as HTTP/0.9).
      return connected ? INVALID_RESPONSE : UNSUPPORTED_PROTOCOL;
    case CURLE_WRITE_ERROR:
      return too_large ? RESPONSE_TOO_LARGE : WRITE_ERROR;
    case CURLE_ABORTED_BY_CALLBACK:
      return stalled ? READ_TIMEOUT : ABORTED;
    default:
      break;
  }
  for (const auto& [code, word] : CODE_WORDS) {
    if (code == curl_code) return word;
  }
  return fmt::format("{}{}", CURL_ERROR, curl_code);
}

std::optional<std::string> HttpAnswer::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

void init_http_client(const std::string& ca_file, ProxySettings proxy) {
  init_curl_once();
  load_trust_store(ca_file);
  auto settings = std::make_shared<const ProxySettings>(std::move(proxy));
  const std::lock_guard<std::mutex> lock(proxy_mu);
  current_proxy = std::move(settings);
}

struct HttpClient::Impl {
  // Constant after construction.
  // The walk's connections: the handle's requests take theirs from here, not
  // from the thread's multi handle, and closing it closes them. Declared
  // before the handle, so that it outlives it: libcurl refuses to close a
  // pool that a handle still uses.
  CurlShare connections;
  CurlHandle handle;
  std::shared_ptr<X509_STORE> store;  // kept alive while the handle may use it
  long timeout_seconds = 0;
  std::chrono::steady_clock::duration stall_limit{};
  std::size_t max_body_bytes = MAX_BODY_BYTES;
  BodyBudget* budget = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};
  // The errno of the last socket that could not be opened, 0 for none.
  int socket_failure = 0;

  // False once libcurl refused to set the handle back to plain GETs after a
  // POST (see post()): no request is sent on it after that.
  bool usable = true;

  // State of the request in progress.
  HttpAnswer answer;  // status and headers; the body arrives in `body`
  std::optional<AnswerBody> body;
  bool connected = false;
  bool stalled = false;
  bool too_large = false;
  curl_off_t uploaded = 0;
  curl_off_t downloaded = 0;  // body bytes as received, before decoding
  // Set by the data callbacks, turned into a time by on_progress: reading
  // the clock for every header line and body piece costs more than the
  // watch itself, and on_progress runs right after each of them anyway.
  bool moved = false;
  std::chrono::steady_clock::time_point last_data;

  void saw_data() { moved = true; }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count,
                             void* self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    const std::size_t n = size * count;
    AnswerBody& body = *self->body;
    try {
      if (body.received() == 0) {
        // With content decoding, the length is the encoded one.
        curl_off_t announced = -1;
        curl_easy_getinfo(self->handle.get(),
                          CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        body.begin(announced > 0 ? static_cast<std::size_t>(announced) : 0);
      }
      if (!body.append(std::string_view(data, n))) {
        self->too_large = true;
        return 0;  // makes libcurl end the transfer with CURLE_WRITE_ERROR
      }
    } catch (const std::bad_alloc&) {
      return 0;  // no exception may pass through libcurl
    }
    self->saw_data();
    return n;
  }

  // Drops the request's answer and every buffer of its body.
  void clear_answer() {
    body.reset();
    answer = HttpAnswer{};
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count,
                               void* self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    const std::size_t n = size * count;
    self->saw_data();
    const std::string_view line(data, n);
    auto& headers = self->answer.headers;
    if (line.starts_with("HTTP/")) {
      headers.clear();  // a new answer begins (after a 1xx, say)
    } else if ((line.starts_with(" ") || line.starts_with("\t")) &&
               !headers.empty()) {
      // An obsolete folded continuation of the previous field.
      auto& value = headers.back().second;
      value.push_back(' ');
      value.append(trim(line, BLANKS_AND_LINE_ENDS));
    } else if (const std::size_t colon = line.find(':');
               colon != std::string_view::npos) {
      headers.emplace_back(
          std::string(trim(line.substr(0, colon), BLANKS_AND_LINE_ENDS)),
          std::string(trim(line.substr(colon + 1), BLANKS_AND_LINE_ENDS)));
    }
    return n;
  }

  // libcurl calls this at least once a second while a transfer runs. Once
  // the connection is up, it ends a request on which nothing has moved
  // either way for the stall limit. Body bytes count when they arrive, not
  // when they decode to text: compressed bytes may yield nothing for a
  // while (a gzip header, the empty blocks of a compressor's flush).
  static int on_progress(void* self_ptr, curl_off_t, curl_off_t download_now,
                         curl_off_t, curl_off_t upload_now) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (self->stall_limit <= std::chrono::steady_clock::duration::zero()) {
      return 0;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!self->connected) {
      curl_off_t pretransfer = 0;
      curl_easy_getinfo(self->handle.get(), CURLINFO_PRETRANSFER_TIME_T,
                        &pretransfer);
      if (pretransfer <= 0) return 0;  // still connecting: libcurl's limit
      self->connected = true;
      self->moved = false;
      self->downloaded = download_now;
      self->last_data = now;
      return 0;
    }
    if (upload_now != self->uploaded) {  // a request body on its way
      self->uploaded = upload_now;
      self->moved = true;
    }
    if (download_now != self->downloaded) {
      self->downloaded = download_now;
      self->moved = true;
    }
    if (self->moved) {
      self->moved = false;
      self->last_data = now;
      return 0;
    }
    if (now - self->last_data >= self->stall_limit) {
      self->stalled = true;
      return 1;
    }
    return 0;
  }

  std::string failure_detail(CURLcode code) const {
    if (stalled) {
      return fmt::format("Timeout was reached: no data for {} s",
                         timeout_seconds);
    }
    if (too_large) {
      return fmt::format("answer larger than {} bytes", max_body_bytes);
    }
    if (error_text[0] == '\0') return curl_easy_strerror(code);
    return fmt::format("{}: {}", curl_easy_strerror(code), error_text);
  }

  // Runs the transfer that `h` is set up for to its end, as
  // curl_easy_perform would, but on this thread's multi handle.
  static CURLcode run_transfer(CURL* h) {
    CURLM* multi = thread_multi();
    if (multi == nullptr || curl_multi_add_handle(multi, h) != CURLM_OK) {
      return curl_easy_perform(h);
    }
    struct Detach {
      CURLM* multi;
      CURL* h;
      ~Detach() { curl_multi_remove_handle(multi, h); }
    } detach{multi, h};
    CURLMcode status = CURLM_OK;
    for (;;) {
      int running = 0;
      status = curl_multi_perform(multi, &running);
      if (status != CURLM_OK || running == 0) break;
      // libcurl shortens the wait to its own next deadline.
      status = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (status != CURLM_OK) break;
    }
    if (status != CURLM_OK) {
      throw FetchError(
          status == CURLM_OUT_OF_MEMORY ? OUT_OF_MEMORY : CLIENT_ERROR,
          curl_multi_strerror(status));
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        return msg->data.result;
      }
    }
    throw FetchError(CLIENT_ERROR, "the transfer ended without a result");
  }

  static HttpAnswer::Times transfer_times(CURL* h) {
    const auto seconds = [h](CURLINFO info, bool zero_is_absent) {
      curl_off_t us = 0;
      if (curl_easy_getinfo(h, info, &us) != CURLE_OK || us < 0 ||
          (zero_is_absent && us == 0)) {
        return std::numeric_limits<double>::quiet_NaN();
      }
      return static_cast<double>(us) / 1e6;
    };
    HttpAnswer::Times t;
    t.name_lookup = seconds(CURLINFO_NAMELOOKUP_TIME_T, true);
    t.connect = seconds(CURLINFO_CONNECT_TIME_T, true);
    t.tls_handshake = seconds(CURLINFO_APPCONNECT_TIME_T, true);
    t.first_byte = seconds(CURLINFO_STARTTRANSFER_TIME_T, false);
    t.total = seconds(CURLINFO_TOTAL_TIME_T, false);
    return t;
  }

  // Sends the request that the handle is set up for, to `url`.
  HttpAnswer perform(const std::string& url) {
    if (!usable) {
      throw FetchError(CLIENT_ERROR,
                       "libcurl refused to set the handle back to GET");
    }
    clear_answer();
    body.emplace(max_body_bytes, budget);
    connected = stalled = too_large = moved = false;
    uploaded = 0;
    error_text[0] = '\0';
    socket_failure = 0;
    CURL* h = handle.get();
    require_http_url(url);
    set_option(h, CURLOPT_URL, url.c_str(), INVALID_URL);
    const CURLcode code = run_transfer(h);
    if (code != CURLE_OK && is_local_resource_errno(socket_failure)) {
      clear_answer();
      throw LocalResourceError(fmt::format(
          "socket: {}", std::generic_category().message(socket_failure)));
    }
    if (code != CURLE_OK) {
      // libcurl clears the peer's address when a transfer starts and sets
      // it once a connection stands.
      char* peer = nullptr;
      curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &peer);
      const bool reached = peer != nullptr && peer[0] != '\0';
      // The lookup's time stays 0 until a lookup (of the site's name, or of
      // the proxy's) has given an address.
      curl_off_t looked_up = 0;
      curl_easy_getinfo(h, CURLINFO_NAMELOOKUP_TIME_T, &looked_up);
      clear_answer();  // the part of a body that came goes at once
      throw FetchError(
          fetch_failure_kind(code, reached, stalled, too_large, looked_up == 0),
          failure_detail(code));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    answer.status = static_cast<int>(status);
    answer.times = transfer_times(h);
    body->finish();
    answer.body = body->take_bytes();
    answer.body_hold = body->take_hold();
    body.reset();
    return std::move(answer);
  }
};

HttpClient::HttpClient(long timeout_seconds, std::size_t max_body_bytes,
                       BodyBudget* budget)
    : impl_(std::make_unique<Impl>()) {
  init_curl_once();
  impl_->connections.reset(curl_share_init());
  CURLSH* connections = impl_->connections.get();
  if (!connections) {
    throw FetchError(CLIENT_INIT_ERROR, "curl_share_init failed");
  }
  if (const CURLSHcode code = curl_share_setopt(connections, CURLSHOPT_SHARE,
                                                CURL_LOCK_DATA_CONNECT);
      code != CURLSHE_OK) {
    throw FetchError(
        code == CURLSHE_NOMEM ? OUT_OF_MEMORY : CLIENT_INIT_ERROR,
        fmt::format("libcurl refused a connection pool of the client's own: {}",
                    curl_share_strerror(code)));
  }
  impl_->handle.reset(curl_easy_init());
  CURL* h = impl_->handle.get();
  // libcurl makes a handle from memory alone.
  if (!h) throw LocalResourceError("curl_easy_init failed: out of memory");
  const auto set = [h](CURLoption option, auto value) {
    set_option(h, option, value, CLIENT_INIT_ERROR);
  };
  impl_->store = current_trust_store();
  impl_->timeout_seconds = timeout_seconds;
  if (timeout_seconds > 0) impl_->stall_limit = stall_limit_of(timeout_seconds);
  impl_->max_body_bytes = max_body_bytes;
  impl_->budget = budget;

  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_COOKIEFILE, "");  // in-memory cookie engine
  // A check must see each site as a new visitor would, whatever the checks
  // before it saw: its connections come from the client's own pool, which
  // starts empty and is closed with the client, and neither a name lookup
  // nor a TLS session is kept. A later request of the same walk reuses a
  // connection that the server kept open, as a browser following the
  // redirects would.
  set(CURLOPT_SHARE, connections);
  set(CURLOPT_MAXCONNECTS, WALK_CONNECTIONS_KEPT);
  set(CURLOPT_SOCKOPTFUNCTION, &close_by_reset);
  set(CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&impl_->socket_failure));
  set(CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
  set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_USERAGENT, USER_AGENT.c_str());
  set(CURLOPT_ERRORBUFFER, static_cast<char*>(impl_->error_text));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty proxy, and an empty list of exceptions, keep libcurl from
  // taking either from the environment (see ProxySettings).
  const std::shared_ptr<const ProxySettings> proxy = proxy_settings();
  set(CURLOPT_PROXY, proxy->url.c_str());
  set(CURLOPT_NOPROXY, proxy->no_proxy.c_str());
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (impl_->store) {
    // The shared store replaces libcurl's own CA file, which it would
    // otherwise parse again for every connection.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, &attach_trust_store);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(impl_->store.get()));
    // libcurl would otherwise keep the first store it saw in the thread's
    // multi handle and put it back over the current one.
    set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
  }
  if (timeout_seconds > 0) {
    set(CURLOPT_CONNECTTIMEOUT,
        std::min(timeout_seconds, MAX_CONNECT_TIMEOUT_SECONDS));
  }
  // The connect time-out ends a name lookup that the resolver does not
  // answer, but the transfer's end would still wait for the lookup's
  // thread: the resolver's own time-outs (5 s per try, two tries per name
  // server, by default), whatever the time-out says. This leaves the
  // thread to end on its own and free what it holds; it is libcurl's only
  // use of the option.
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_WRITEFUNCTION, &Impl::on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(impl_.get()));
  set(CURLOPT_HEADERFUNCTION, &Impl::on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(impl_.get()));
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(impl_.get()));
}

HttpClient::~HttpClient() = default;

HttpAnswer HttpClient::get(const std::string& url) {
  return impl_->perform(url);
}

HttpAnswer HttpClient::post(const std::string& url,
                            const std::vector<std::string>& headers,
                            const std::string& body) {
  for (const std::string& line : headers) {
    // libcurl sends a header line as it is: a line break in it would start
    // a header, or a request, of the caller's choosing.
    if (line.find_first_of(std::string_view("\r\n\0", 3)) !=
        std::string::npos) {
      throw FetchError("InvalidRequestHeader",
                       "a request header line holds a line break or a NUL");
    }
  }
  const CurlList header_list = request_headers(headers);
  CURL* h = impl_->handle.get();
  // Whatever happens, the handle goes back to plain GETs and stops pointing
  // at the header list and the body, which end with this call. A handle
  // that can't is not used again: it would send them.
  struct BackToGet {
    Impl* impl;
    ~BackToGet() {
      try {
        set_option(impl->handle.get(), CURLOPT_HTTPHEADER,
                   static_cast<curl_slist*>(nullptr), CLIENT_ERROR);
        set_option(impl->handle.get(), CURLOPT_HTTPGET, 1L, CLIENT_ERROR);
      } catch (...) {
        impl->usable = false;
      }
    }
  } back_to_get{impl_.get()};
  set_option(h, CURLOPT_HTTPHEADER, header_list.get(), CLIENT_ERROR);
  set_option(h, CURLOPT_POSTFIELDSIZE_LARGE,
             static_cast<curl_off_t>(body.size()), CLIENT_ERROR);
  set_option(h, CURLOPT_POSTFIELDS, body.data(), CLIENT_ERROR);
  return impl_->perform(url);
}

}  // namespace corvaned
