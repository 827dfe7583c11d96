// URL helpers: resolving a redirect's target, telling an HTTP(S) address
// and one without a host, and keeping a password out of log lines. RFC 3986
// parsing and resolution are uriparser's; uriparser is used nowhere else in the
// daemon.
//
// Pure functions of their arguments: safe from any thread, never block.
#ifndef CORVANED_URL_H_
#define CORVANED_URL_H_

#include <stdexcept>
#include <string>
#include <string_view>

namespace corvaned {

// A reference that can't be resolved. what() reads "cannot resolve
// '<reference>' against '<base>'", both texts as given; page checks turn it
// into their "InvalidLocation" failure word, so the text must not change.
struct UrlError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Resolves `reference`, a redirect's Location value, against the absolute
// URL `base` by RFC 3986, section 5.2 (strict: a reference with a scheme is
// taken as it is). An empty reference is `base` itself. What browsers send
// percent-encoded although a URL may carry it raw, and libcurl fetches, is
// encoded first, in both texts: blanks, controls, bytes outside ASCII, the
// characters RFC 3986 allows nowhere (backslash, "|", "{", "}", "^", "`",
// "<", ">", '"'), a '%' not followed by two hex digits, and square brackets
// outside the authority (as in "?filter[]=x"). Valid URI references are
// taken as they are. Returns the resolved URL in uriparser's writing (an
// IPv6 host comes back written out in full), where the parts taken from
// `base` are encoded alike. Throws UrlError when either text is still no
// URI reference, or the two can't be joined; raises nothing else but
// std::bad_alloc.
std::string resolve_reference(const std::string& base,
                              const std::string& reference);

// Whether `url` starts with "http://" or "https://", in any case, and has
// more after it. Raises nothing.
bool is_http_url(std::string_view url);

// Whether `url` is an http or https URL (the scheme in any case) without
// exactly two slashes after its scheme, and so names no host: RFC 3986 has
// the host follow "//", and RFC 9110 has a recipient reject an http(s) URL
// with an empty host. A text of another scheme, or of none, is not. Raises
// nothing.
bool lacks_http_host(std::string_view url);

// Why `url` can't serve as the proxy of the page checks, in a few words;
// empty when it can: an absolute http or https URL (the scheme in any
// case) with a host, a port of 1 to 65535 if it names one, and nothing
// after the authority but an optional "/". A user and password may come
// before the host. Raises nothing but std::bad_alloc.
std::string proxy_url_problem(std::string_view url);

// `address` with the password of its user part, if any, replaced by "***"
// ("http://user:***@host/w"), for log lines. Texts that are no URL at all
// are masked alike where they look like one. Raises nothing but
// std::bad_alloc.
std::string mask_password(std::string_view address);

}  // namespace corvaned

#endif  // CORVANED_URL_H_
