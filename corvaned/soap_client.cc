#include "corvaned/soap_client.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corvaned/failure_words.h"
#include "corvaned/http_fetch.h"
#include "corvaned/soap_answer.h"
#include "corvaned/soap_values.h"
#include "corvaned/text_decoding.h"
#include "corvaned/url.h"
#include "corvaned/xml.h"

namespace corvaned {
namespace {

constexpr int MAX_WSDL_REDIRECTS = 5;

constexpr std::string_view SOAP_ENCODING_NS =
    "http://schemas.xmlsoap.org/soap/encoding/";
// The prefixes that an rpc/encoded envelope's xsi:type values use.
constexpr std::string_view ENCODED_DECLARATIONS =
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
    " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"";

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

// One fetched document and where it was read from after redirects.
struct FetchedDocument {
  HttpAnswer answer;
  std::string address;
};

// Fetches the document at `address`, following at most MAX_WSDL_REDIRECTS
// redirects, each to an http or https address, through a client of its
// own whose answers may hold `max_bytes`. Returns the last answer, whatever
// its status. `what` names the fetch in messages. Throws SoapError, and
// FetchError ("ResponseTooLarge") for a body longer than `max_bytes`.
FetchedDocument fetch_document(const std::string& address, long timeout,
                               std::size_t max_bytes, std::string_view what) {
  try {
    // One client for the walk: its cookies and connections serve every hop.
    HttpClient client(timeout, max_bytes);
    std::string current = address;
    for (int redirects = 0;; ++redirects) {
      // The address, which may hold a password, stays out of the message.
      if (!is_http_url(current)) {
        throw SoapError(fmt::format(
            "{}: {} is not an http or https URL", what,
            redirects == 0 ? "the address" : "a redirect's target"));
      }
      HttpAnswer answer = client.get(current);
      if (!is_redirect(answer.status)) return {std::move(answer), current};
      const std::optional<std::string> location = answer.header("location");
      // Its status tells what went wrong.
      if (!location) return {std::move(answer), current};
      if (redirects == MAX_WSDL_REDIRECTS) {
        throw SoapError(fmt::format("{}: more than {} redirects", what,
                                    MAX_WSDL_REDIRECTS));
      }
      current = resolve_reference(current, *location);
    }
  } catch (const FetchError& e) {
    if (e.kind == RESPONSE_TOO_LARGE) throw;
    throw SoapError(fmt::format("{}: {}", what, e.what()));
  } catch (const UrlError& e) {
    throw SoapError(fmt::format("{}: {}", what, e.what()));
  }
}

// A document of the description at `address` whose answer is a 200 and may
// hold `max_bytes`; nullopt when it holds more. Throws SoapError.
std::optional<WsdlDocument> fetch_description_part(const std::string& address,
                                                   long timeout,
                                                   std::size_t max_bytes,
                                                   std::string_view what) {
  FetchedDocument fetched;
  try {
    fetched = fetch_document(address, timeout, max_bytes, what);
  } catch (const FetchError&) {
    return std::nullopt;
  }
  if (fetched.answer.status != 200) {
    throw SoapError(
        fmt::format("{}: HTTP status {}", what, fetched.answer.status));
  }
  std::string charset = answer_charset(fetched.answer);
  return WsdlDocument{std::move(fetched.address),
                      std::move(fetched.answer.body), std::move(charset)};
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
                    std::string_view content, bool is_markup,
                    std::string_view attributes = {}) {
  const std::string tag =
      ns.empty() ? std::string(name) : fmt::format("{}:{}", prefix, name);
  out += '<';
  out += tag;
  if (!ns.empty() && declare) {
    out += fmt::format(" xmlns:{}=\"", prefix);
    append_escaped(out, ns);
    out += '"';
  }
  out += attributes;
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
      // Servers of the SOAP encoding read a value by its xsi:type; a text
      // whose type the description leaves open is a string.
      const std::string type =
          op.encoded ? fmt::format(" xsi:type=\"xsd:{}\"",
                                   p.type.empty() ? "string" : p.type)
                     : std::string();
      append_element(children, own_ns ? "m" : "n", p.ns, own_ns, p.name,
                     arguments[i], false, type);
    }
    append_element(
        body, "n", op.wrapper_ns, true, op.wrapper_name, children, true,
        op.encoded ? fmt::format(" soap:encodingStyle=\"{}\"", SOAP_ENCODING_NS)
                   : std::string());
  }
  // Literal envelopes declare nothing they don't use.
  const std::string_view declarations =
      op.encoded ? ENCODED_DECLARATIONS : std::string_view();
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<soap:Envelope xmlns:soap=\"{}\"{}><soap:Body>{}</soap:Body>"
      "</soap:Envelope>",
      SOAP_ENVELOPE_NS, declarations, body);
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
  WsdlService service = read_wsdl(wsdl_text, "");
  return std::unique_ptr<SoapClient>(new SoapClient(
      std::move(service.endpoint), std::move(service.operations), options));
}

std::unique_ptr<SoapClient> SoapClient::build(
    const std::string& wsdl_address, const SoapClientOptions& options) {
  constexpr std::string_view WHAT = "fetching the WSDL";
  const long timeout = options.timeout;
  const std::optional<WsdlDocument> first =
      fetch_description_part(wsdl_address, timeout, MAX_DOCUMENT_BYTES, WHAT);
  if (!first) {
    throw SoapError(fmt::format("{}: answer larger than {} bytes", WHAT,
                                MAX_DOCUMENT_BYTES));
  }
  // The documents it names are fetched as it was.
  const WsdlFetch fetch = [timeout](const std::string& address,
                                    std::size_t max_bytes) {
    return fetch_description_part(
        address, timeout, max_bytes,
        fmt::format("fetching {}", mask_password(address)));
  };
  WsdlService service = read_wsdl(*first, fetch, options.wsdl_limits);
  return std::unique_ptr<SoapClient>(new SoapClient(
      std::move(service.endpoint), std::move(service.operations), options));
}

const SoapOperation& SoapClient::operation(const std::string& name) const {
  for (const SoapOperation& op : operations_) {
    if (op.name != name) continue;
    if (!op.unsupported.empty()) {
      throw SoapUnusableError(
          fmt::format("operation \"{}\" can't be called: {}", name,
                      op.unsupported),
          op.unsupported);
    }
    return op;
  }
  throw SoapUnusableError(
      fmt::format("the service has no operation \"{}\"", name),
      "the service has no such operation");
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
