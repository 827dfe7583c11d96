/*
 * Splits an address at its last colon, checks the host part, then the port, and throws at the
 * first problem with the whole input quoted in the message.
 */
#include "corvaned/listen_address.h"

#include <charconv>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace corvaned {

ListenAddress parse_listen_address(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    throw std::invalid_argument(
        fmt::format("'{}' has no port: use ADDR:PORT", text));
  }
  std::string host = text.substr(0, colon);
  // The size test keeps a lone "[" from matching; "[]" passes here and is caught as empty below.
  // Unbracketed "::1" would split into host ":" and port 1, so a colon left in the host is
  // refused.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    throw std::invalid_argument(fmt::format(
        "'{}': an IPv6 address goes in brackets, as [::1]:9464", text));
  }
  if (host.empty()) {
    throw std::invalid_argument(
        fmt::format("'{}' has no address before the port", text));
  }
  const std::string port_text = text.substr(colon + 1);
  int port = 0;
  const auto [end, error] = std::from_chars(
      port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first non-digit, so "94x" parses as 94 and only the end check rejects
  // it. Overflow is reported through error.
  if (port_text.empty() || error != std::errc() ||
      end != port_text.data() + port_text.size() || port < 1 || port > 65535) {
    throw std::invalid_argument(
        fmt::format("'{}': the port must be a number from 1 to 65535", text));
  }
  return ListenAddress{std::move(host), port};
}

}  // namespace corvaned
