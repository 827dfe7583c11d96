#include "corvaned/url.h"

#include <algorithm>

#include <fmt/format.h>
#include <uriparser/Uri.h>

#include "corvaned/text.h"

namespace corvaned {
namespace {

// A parsed URI; uriparser's members point into the text that was parsed,
// which must outlive it.
struct ParsedUri {
  UriUriA uri{};
  bool parsed = false;
  ParsedUri() = default;
  ParsedUri(const ParsedUri&) = delete;
  ParsedUri& operator=(const ParsedUri&) = delete;
  ~ParsedUri() {
    if (parsed) uriFreeUriMembersA(&uri);
  }
  bool parse(const std::string& text) {
    const char* error_pos = nullptr;
    parsed = uriParseSingleUriA(&uri, text.c_str(), &error_pos) == URI_SUCCESS;
    return parsed;
  }
};

// Whether `c` may stand in a URI reference as it is (RFC 3986 unreserved,
// reserved and the percent sign).
bool allowed_in_uri(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%")
             .find(static_cast<char>(c)) != std::string_view::npos;
}

// Where the authority of a reference ends (0 when it has none): square
// brackets are allowed there (IPv6 literals) and nowhere else. A hand scan,
// because the reference is not yet a URI that uriparser would take: the
// encoding that needs this answer is what makes it one.
std::size_t authority_end(const std::string& reference) {
  std::size_t start = std::string::npos;
  if (reference.starts_with("//")) {
    start = 2;
  } else if (const std::size_t colon = reference.find("://");
             colon != std::string::npos &&
             reference.find_first_of("/?#") > colon) {
    start = colon + 3;
  }
  if (start == std::string::npos) return 0;
  return std::min(reference.find_first_of("/?#", start), reference.size());
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// Whether the '%' at `text[i]` starts a percent-encoded octet.
bool starts_octet(const std::string& text, std::size_t i) {
  return i + 2 < text.size() && is_hex_digit(text[i + 1]) &&
         is_hex_digit(text[i + 2]);
}

// Percent-encodes what browsers send encoded although a URL may carry it
// raw, and libcurl fetches it raw: blanks, controls, bytes outside ASCII,
// the characters RFC 3986 allows nowhere (backslash, "|", "{", "}", "^",
// "`", "<", ">", '"'), a '%' that starts no octet, and square brackets in the
// path or query (as in "?filter[]=x"). A valid URI reference comes back
// unchanged, byte for byte: it holds none of these.
std::string encode_disallowed(const std::string& text) {
  const std::size_t brackets_from = authority_end(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool bracket = c == '[' || c == ']';
    const bool stray_percent = c == '%' && !starts_octet(text, i);
    if (c < 0x80 && allowed_in_uri(c) && !(bracket && i >= brackets_from) &&
        !stray_percent) {
      out.push_back(text[i]);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// uriparser writes a path that starts with an empty segment ("//x") right
// after the scheme even when the URL has no authority, and the text then
// reads as a URL whose authority is "x": "http:/..//elsewhere/" resolved to
// "http://elsewhere/", a host that the reference never named. Such a path
// is written after "/.", as WHATWG URL writes it, which keeps its meaning.
void keep_path_apart_from_authority(const UriUriA& uri, std::string& text) {
  if (uri.hostText.first != nullptr) return;  // it has an authority
  const std::size_t path_at =
      uri.scheme.first == nullptr
          ? 0
          : static_cast<std::size_t>(uri.scheme.afterLast - uri.scheme.first) +
                1;
  if (text.compare(path_at, 2, "//") == 0) text.insert(path_at, "/.");
}

}  // namespace

std::string resolve_reference(const std::string& base,
                              const std::string& reference) {
  // The base is encoded too: it is the URL just fetched, and libcurl
  // fetches what uriparser would refuse ("?filter[]=x", "/a|b"). Not
  // libcurl's effective URL instead: it is the same raw text.
  const std::string encoded_base = encode_disallowed(base);
  const std::string encoded = encode_disallowed(reference);
  ParsedUri base_uri;
  ParsedUri reference_uri;
  ParsedUri resolved;
  const auto fail = [&] {
    return UrlError(
        fmt::format("cannot resolve '{}' against '{}'", reference, base));
  };
  if (!base_uri.parse(encoded_base) || !reference_uri.parse(encoded)) {
    throw fail();
  }
  if (uriAddBaseUriExA(&resolved.uri, &reference_uri.uri, &base_uri.uri,
                       URI_RESOLVE_STRICTLY) != URI_SUCCESS) {
    throw fail();
  }
  resolved.parsed = true;
  int chars = 0;
  if (uriToStringCharsRequiredA(&resolved.uri, &chars) != URI_SUCCESS) {
    throw fail();
  }
  std::string out(static_cast<std::size_t>(chars) + 1, '\0');
  if (uriToStringA(out.data(), &resolved.uri, chars + 1, nullptr) !=
      URI_SUCCESS) {
    throw fail();
  }
  out.resize(static_cast<std::size_t>(chars));
  keep_path_apart_from_authority(resolved.uri, out);
  return out;
}

bool is_http_url(std::string_view url) {
  // The scheme alone, not a parse: this only keeps other schemes (file:,
  // ftp:) away from libcurl, which judges the rest and names its failures.
  const auto has_scheme = [url](std::string_view prefix) {
    return url.size() > prefix.size() && starts_with_ignoring_case(url, prefix);
  };
  return has_scheme("http://") || has_scheme("https://");
}

bool lacks_http_host(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = to_lower_ascii(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  const std::size_t slashes = url.find_first_not_of('/', colon + 1);
  const std::size_t count =
      (slashes == std::string_view::npos ? url.size() : slashes) - colon - 1;
  return count != 2;
}

std::string proxy_url_problem(std::string_view url) {
  // libcurl would take a proxy without a scheme as http, and socks4/5
  // proxies too: an operator who named one by mistake, or a proxy it
  // can't verify, must learn it at start-up, not from every check failing.
  const std::size_t colon = url.find(':');
  const std::string scheme = to_lower_ascii(
      url.substr(0, colon == std::string_view::npos ? 0 : colon));
  if (scheme.empty()) return "names no scheme (http:// or https://)";
  if (scheme != "http" && scheme != "https") {
    return fmt::format("'{}' is not http or https", scheme);
  }
  if (lacks_http_host(url)) {
    return fmt::format("needs exactly two slashes after '{}:'", scheme);
  }
  const std::string text(url);  // outlives `parsed`, which points into it
  ParsedUri parsed;
  if (!parsed.parse(text)) return "is not a valid URL";
  const UriUriA& uri = parsed.uri;
  if (uri.hostText.first == nullptr ||
      uri.hostText.first == uri.hostText.afterLast) {
    return "names no host";
  }
  if (uri.portText.first != nullptr) {
    const std::string_view port(
        uri.portText.first,
        static_cast<std::size_t>(uri.portText.afterLast - uri.portText.first));
    // Digits only, so the number can't overflow before it is compared.
    const std::string_view digits =
        port.substr(std::min(port.find_first_not_of('0'), port.size()));
    if (port.empty() || digits.size() > 5 ||
        !std::all_of(port.begin(), port.end(),
                     [](char c) { return c >= '0' && c <= '9'; }) ||
        digits.empty() || std::stol(std::string(digits)) > 65535) {
      return "has no port of 1 to 65535 after the host's ':'";
    }
  }
  // A path, query or fragment means nothing to a proxy; it is most likely
  // a site's URL given by mistake.
  const bool bare_path =
      uri.pathHead == nullptr ||
      (uri.pathHead == uri.pathTail &&
       uri.pathHead->text.first == uri.pathHead->text.afterLast);
  if (!bare_path || uri.query.first != nullptr ||
      uri.fragment.first != nullptr) {
    return "has a path, query or fragment; a proxy is named by its scheme, "
           "host and port";
  }
  return {};
}

std::string mask_password(std::string_view address) {
  // A hand scan, not uriparser: an address gets logged mostly because it
  // did not work, often because it is no valid URI, and its password must
  // be masked all the same. The user part ends at the authority's last '@'
  // and the password starts after its first ':'.
  const auto scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return std::string(address);
  const auto authority_start = scheme_end + 3;
  const auto authority_end = address.find_first_of("/?#", authority_start);
  const std::string_view authority =
      address.substr(authority_start, authority_end == std::string_view::npos
                                          ? std::string_view::npos
                                          : authority_end - authority_start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  const auto colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) {
    return std::string(address);
  }
  std::string masked(address.substr(0, authority_start + colon + 1));
  masked += "***";
  masked += address.substr(authority_start + at);
  return masked;
}

}  // namespace corvaned
