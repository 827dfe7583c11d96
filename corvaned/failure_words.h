// The failure words: the fixed texts that a check reports as its rc when it
// got no usable answer, and the one way to write them. Operators alert on
// these texts, the stored records hold them and the metrics count them, so
// a word never changes: a new kind of failure gets a new word. The README's
// failure-word table describes each one.
//
// Constants and pure functions: safe from any thread, never block.
#ifndef CORVANED_FAILURE_WORDS_H_
#define CORVANED_FAILURE_WORDS_H_

#include <array>
#include <string>
#include <string_view>

namespace corvaned {

// The HTTP client's failures (see http_fetch.h for the libcurl codes that
// give each one).
inline constexpr const char* CONNECTION_ERROR = "ConnectionError";
inline constexpr const char* NAME_RESOLUTION_ERROR = "NameResolutionError";
inline constexpr const char* PROXY_NAME_RESOLUTION_ERROR =
    "ProxyNameResolutionError";
inline constexpr const char* PROXY_ERROR = "ProxyError";
inline constexpr const char* CONNECT_TIMEOUT = "ConnectTimeout";
inline constexpr const char* READ_TIMEOUT = "ReadTimeout";
inline constexpr const char* SSL_ERROR = "SSLError";
inline constexpr const char* SSL_CERT_VERIFICATION_ERROR =
    "SSLCertVerificationError";
inline constexpr const char* SSL_CIPHER_ERROR = "SSLCipherError";
inline constexpr const char* SSL_TRUST_STORE_ERROR = "SSLTrustStoreError";
inline constexpr const char* SSL_CLIENT_CERT_ERROR = "SSLClientCertError";
inline constexpr const char* SSL_SHUTDOWN_ERROR = "SSLShutdownError";
inline constexpr const char* INVALID_URL = "InvalidURL";
inline constexpr const char* UNSUPPORTED_PROTOCOL = "UnsupportedProtocol";
inline constexpr const char* INVALID_RESPONSE = "InvalidResponse";
inline constexpr const char* EMPTY_RESPONSE = "EmptyResponse";
inline constexpr const char* INCOMPLETE_RESPONSE = "IncompleteResponse";
inline constexpr const char* CONTENT_DECODING_ERROR = "ContentDecodingError";
inline constexpr const char* RESPONSE_TOO_LARGE = "ResponseTooLarge";
inline constexpr const char* SEND_ERROR = "SendError";
inline constexpr const char* RECEIVE_ERROR = "ReceiveError";
inline constexpr const char* HTTP2_ERROR = "HTTP2Error";
inline constexpr const char* OUT_OF_MEMORY = "OutOfMemory";
inline constexpr const char* CLIENT_INIT_ERROR = "ClientInitError";
inline constexpr const char* CLIENT_ERROR = "ClientError";
inline constexpr const char* UNSUPPORTED_FEATURE = "UnsupportedFeature";
inline constexpr const char* ABORTED = "Aborted";
inline constexpr const char* WRITE_ERROR = "WriteError";
// Followed by libcurl's code, in decimal, for a code without a word of its
// own ("CurlError77").
inline constexpr const char* CURL_ERROR = "CurlError";

// The redirect walk's failures.
inline constexpr const char* TOO_MANY_REDIRECTS = "Too_many_redirects";
inline constexpr const char* MISSING_LOCATION = "MissingLocation";
inline constexpr const char* INVALID_LOCATION = "InvalidLocation";

// The content tests' failures.
inline constexpr const char* INVALID_PATTERN = "InvalidPattern";
inline constexpr const char* NON_TEXT_PATTERN = "NonTextPattern";
inline constexpr const char* INVALID_TESTS = "InvalidTests";
inline constexpr const char* PATTERN_MATCH_ERROR = "PatternMatchError";

// An unexpected error inside a check.
inline constexpr const char* INTERNAL_ERROR = "InternalError";

// Every kind above, once; the metrics count checks by these.
inline constexpr std::array<std::string_view, 37> FAILURE_KINDS = {
    CONNECTION_ERROR,
    NAME_RESOLUTION_ERROR,
    PROXY_NAME_RESOLUTION_ERROR,
    PROXY_ERROR,
    CONNECT_TIMEOUT,
    READ_TIMEOUT,
    SSL_ERROR,
    SSL_CERT_VERIFICATION_ERROR,
    SSL_CIPHER_ERROR,
    SSL_TRUST_STORE_ERROR,
    SSL_CLIENT_CERT_ERROR,
    SSL_SHUTDOWN_ERROR,
    INVALID_URL,
    UNSUPPORTED_PROTOCOL,
    INVALID_RESPONSE,
    EMPTY_RESPONSE,
    INCOMPLETE_RESPONSE,
    CONTENT_DECODING_ERROR,
    RESPONSE_TOO_LARGE,
    SEND_ERROR,
    RECEIVE_ERROR,
    HTTP2_ERROR,
    OUT_OF_MEMORY,
    CLIENT_INIT_ERROR,
    CLIENT_ERROR,
    UNSUPPORTED_FEATURE,
    ABORTED,
    WRITE_ERROR,
    CURL_ERROR,
    TOO_MANY_REDIRECTS,
    MISSING_LOCATION,
    INVALID_LOCATION,
    INVALID_PATTERN,
    NON_TEXT_PATTERN,
    INVALID_TESTS,
    PATTERN_MATCH_ERROR,
    INTERNAL_ERROR,
};

// The two forms of a failure word, the kind alone or the kind and a
// message; only blanks become "_".
std::string failure_word(std::string_view kind);
std::string failure_word(std::string_view kind, std::string_view message);

}  // namespace corvaned

#endif  // CORVANED_FAILURE_WORDS_H_
