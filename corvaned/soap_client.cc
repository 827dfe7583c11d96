#include "corvaned/soap_client.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corvaned/http_fetch.h"
#include "corvaned/soap_answer.h"
#include "corvaned/soap_values.h"
#include "corvaned/text_decoding.h"
#include "corvaned/url.h"
#include "corvaned/xml.h"

namespace corvaned {
namespace {

constexpr int MAX_WSDL_REDIRECTS = 5;

// ---------------------------------------------------------------------------
// HTTP, through the page checks' client (http_fetch.h) and its shared trust
// store

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

// The charset that an answer declares; empty when none.
std::string answer_charset(const HttpAnswer& answer) {
  return declared_charset(answer.header("content-type").value_or(""));
}

// Fetches the description at `address`, following at most
// MAX_WSDL_REDIRECTS redirects, each to an http or https address. Returns
// the last answer, whatever its status. Throws SoapError.
HttpAnswer fetch_description(const std::string& address, long timeout) {
  constexpr std::string_view WHAT = "fetching the WSDL";
  try {
    // One client for the walk: its cookies and connections serve every hop.
    HttpClient client(timeout, MAX_DOCUMENT_BYTES);
    std::string current = address;
    for (int redirects = 0;; ++redirects) {
      // The address, which may hold a password, stays out of the message.
      if (!is_http_url(current)) {
        throw SoapError(fmt::format(
            "{}: {} is not an http or https URL", WHAT,
            redirects == 0 ? "the address" : "a redirect's target"));
      }
      HttpAnswer answer = client.get(current);
      if (!is_redirect(answer.status)) return answer;
      const std::optional<std::string> location = answer.header("location");
      if (!location) return answer;  // its status tells what went wrong
      if (redirects == MAX_WSDL_REDIRECTS) {
        throw SoapError(fmt::format("{}: more than {} redirects", WHAT,
                                    MAX_WSDL_REDIRECTS));
      }
      current = resolve_reference(current, *location);
    }
  } catch (const FetchError& e) {
    throw SoapError(fmt::format("{}: {}", WHAT, e.what()));
  } catch (const UrlError& e) {
    throw SoapError(fmt::format("{}: {}", WHAT, e.what()));
  }
}

// POSTs `body` with `headers` to `url` through a client of its own, so on a
// connection of its own: a call belongs to one check, while the description
// was fetched once for every check that the SoapClient serves. `what` names
// the exchange in error messages. Throws SoapError.
HttpAnswer post_request(const std::string& url,
                        const std::vector<std::string>& headers,
                        const std::string& body, long timeout,
                        std::string_view what) {
  try {
    HttpClient client(timeout, MAX_DOCUMENT_BYTES);
    return client.post(url, headers, body);
  } catch (const FetchError& e) {
    throw SoapError(fmt::format("{}: {}", what, e.what()));
  }
}

// ---------------------------------------------------------------------------
// Values and envelopes

void append_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      // A raw carriage return would reach the service as a line feed.
      case '\r':
        out += "&#13;";
        break;
      default:
        out += c;
    }
  }
}

// Appends one element holding `content`, which is markup when `is_markup`
// and text to escape otherwise. The element is unqualified when `ns` is
// empty; it uses `prefix` and declares it when `declare` is set.
void append_element(std::string& out, std::string_view prefix,
                    std::string_view ns, bool declare, std::string_view name,
                    std::string_view content, bool is_markup) {
  const std::string tag =
      ns.empty() ? std::string(name) : fmt::format("{}:{}", prefix, name);
  out += '<';
  out += tag;
  if (!ns.empty() && declare) {
    out += fmt::format(" xmlns:{}=\"", prefix);
    append_escaped(out, ns);
    out += '"';
  }
  out += '>';
  if (is_markup) {
    out += content;
  } else {
    append_escaped(out, content);
  }
  out += fmt::format("</{}>", tag);
}

std::string make_envelope(const SoapOperation& op,
                          const std::vector<std::string>& arguments) {
  std::string body;
  if (!op.wrapper_name.empty()) {
    std::string children;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      const SoapParameter& p = op.parameters[i];
      // The wrapper's prefix "n" is in scope inside it; a child of another
      // namespace declares its own.
      const bool own_ns = p.ns != op.wrapper_ns;
      append_element(children, own_ns ? "m" : "n", p.ns, own_ns, p.name,
                     arguments[i], false);
    }
    append_element(body, "n", op.wrapper_ns, true, op.wrapper_name, children,
                   true);
  }
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<soap:Envelope xmlns:soap=\"{}\"><soap:Body>{}</soap:Body>"
      "</soap:Envelope>",
      SOAP_ENVELOPE_NS, body);
}

// Throws SoapValueError when `arguments` can't be sent for `op`; returns
// the arguments to send.
std::vector<std::string> checked_arguments(
    const SoapOperation& op, const std::vector<std::string>& arguments) {
  if (op.parameters.empty() && arguments.size() == 1 && arguments[0].empty()) {
    return {};
  }
  if (arguments.size() > op.parameters.size()) {
    throw SoapValueError(fmt::format("{} takes {} argument(s), {} given",
                                     op.name, op.parameters.size(),
                                     arguments.size()));
  }
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const SoapParameter& p = op.parameters[i];
    if (!is_xml_text(arguments[i])) {
      throw SoapValueError(
          fmt::format("argument {} ({}) holds a character that XML can't carry",
                      i + 1, p.name));
    }
    if (!value_fits_type(p.type, arguments[i])) {
      throw SoapValueError(
          fmt::format("argument {} ({}) \"{}\" is not a valid xsd:{}", i + 1,
                      p.name, arguments[i], p.type));
    }
  }
  return arguments;
}

}  // namespace

SoapClient::SoapClient(std::string endpoint,
                       std::vector<SoapOperation> operations,
                       SoapClientOptions options)
    : endpoint_(std::move(endpoint)),
      operations_(std::move(operations)),
      options_(options) {}

std::unique_ptr<SoapClient> SoapClient::from_wsdl(
    std::string_view wsdl_text, const SoapClientOptions& options) {
  return read_description(wsdl_text, "", options);
}

std::unique_ptr<SoapClient> SoapClient::read_description(
    std::string_view text, const std::string& charset,
    const SoapClientOptions& options) {
  WsdlService service = read_wsdl(text, charset);
  return std::unique_ptr<SoapClient>(new SoapClient(
      std::move(service.endpoint), std::move(service.operations), options));
}

std::unique_ptr<SoapClient> SoapClient::build(
    const std::string& wsdl_address, const SoapClientOptions& options) {
  const HttpAnswer answer = fetch_description(wsdl_address, options.timeout);
  if (answer.status != 200) {
    throw SoapError(
        fmt::format("fetching the WSDL: HTTP status {}", answer.status));
  }
  return read_description(answer.body, answer_charset(answer), options);
}

const SoapOperation& SoapClient::operation(const std::string& name) const {
  for (const SoapOperation& op : operations_) {
    if (op.name != name) continue;
    if (!op.unsupported.empty()) {
      throw SoapError(fmt::format("operation \"{}\" can't be called: {}", name,
                                  op.unsupported));
    }
    return op;
  }
  throw SoapError(fmt::format("the service has no operation \"{}\"", name));
}

std::string SoapClient::call(const SoapOperation& op,
                             const std::vector<std::string>& arguments) const {
  const std::string envelope =
      make_envelope(op, checked_arguments(op, arguments));
  const std::vector<std::string> headers = {
      "Content-Type: text/xml; charset=utf-8",
      fmt::format("SOAPAction: \"{}\"", op.soap_action),
      // A service that never answers 100-continue would cost a second.
      "Expect:",
      // The call is its client's only request (see post_request), so it
      // says so, and the service closes the connection once it has answered.
      "Connection: close",
  };
  const HttpAnswer answer =
      post_request(endpoint_, headers, envelope, options_.timeout,
                   fmt::format("calling {}", op.name));
  return read_soap_answer(
      answer.status, answer.header("content-type").value_or(""), answer.body);
}

}  // namespace corvaned
