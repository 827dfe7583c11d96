#include "corvaned/soap_client.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "corvaned/http_fetch.h"
#include "corvaned/page_check.h"
#include "corvaned/soap_values.h"

namespace corvaned {
namespace {

constexpr const char* WSDL_NS = "http://schemas.xmlsoap.org/wsdl/";
constexpr const char* WSDL_SOAP11_NS = "http://schemas.xmlsoap.org/wsdl/soap/";
constexpr const char* WSDL_SOAP12_NS =
    "http://schemas.xmlsoap.org/wsdl/soap12/";
constexpr const char* SOAP_HTTP_TRANSPORT =
    "http://schemas.xmlsoap.org/soap/http";
constexpr const char* XSD_NS = "http://www.w3.org/2001/XMLSchema";
constexpr const char* ENVELOPE_NS = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char* ENVELOPE12_NS = "http://www.w3.org/2003/05/soap-envelope";

// A WSDL or an answer larger than this is refused rather than held in
// memory: no real description or reply comes near it.
constexpr std::size_t MAX_DOCUMENT_BYTES = 16 * 1024 * 1024;
constexpr int MAX_WSDL_REDIRECTS = 5;
// Bounds the walk along simpleType restrictions, which a broken schema can
// make circular.
constexpr int MAX_TYPE_DEPTH = 32;

// libxml2 wants its parser set up once before threads use it; this happens
// at start-up, on the main thread.
struct LibraryInit {
  LibraryInit() { xmlInitParser(); }
};
const LibraryInit library_init;

struct XmlDocDeleter {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct XmlParserDeleter {
  void operator()(xmlParserCtxt* ctxt) const { xmlFreeParserCtxt(ctxt); }
};
struct XmlCharDeleter {
  void operator()(xmlChar* text) const { xmlFree(text); }
};
using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocDeleter>;
using XmlParserPtr = std::unique_ptr<xmlParserCtxt, XmlParserDeleter>;
using XmlCharPtr = std::unique_ptr<xmlChar, XmlCharDeleter>;

// ---------------------------------------------------------------------------
// HTTP, through the page check's client and its shared trust store

bool is_http_url(std::string_view url) {
  auto starts = [&](std::string_view prefix) {
    return url.size() > prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), url.begin(),
                      [](char a, char b) {
                        return std::tolower(static_cast<unsigned char>(a)) ==
                               std::tolower(static_cast<unsigned char>(b));
                      });
  };
  return starts("http://") || starts("https://");
}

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
      current = resolve_location(current, *location);
    }
  } catch (const FetchError& e) {
    throw SoapError(fmt::format("{}: {}", WHAT, e.what()));
  } catch (const CheckFailure& e) {
    throw SoapError(fmt::format("{}: {}", WHAT, e.message));
  }
}

// POSTs `body` with `headers` to `url` on a connection of its own. `what`
// names the exchange in error messages. Throws SoapError.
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
// XML helpers

// Parses `text` without touching the network and without substituting
// entities. `charset`, when not empty, is the encoding that the transport
// declared, which wins over the document's own declaration. A document type
// declaration is refused: neither a description nor a SOAP message has any
// use for one, and it is where entity tricks live.
XmlDocPtr parse_xml(std::string_view text, const std::string& charset,
                    std::string_view what) {
  if (text.size() > MAX_DOCUMENT_BYTES) {
    throw SoapError(
        fmt::format("{}: larger than {} bytes", what, MAX_DOCUMENT_BYTES));
  }
  XmlParserPtr ctxt(xmlNewParserCtxt());
  if (!ctxt) throw SoapError(fmt::format("{}: no XML parser", what));
  XmlDocPtr doc(xmlCtxtReadMemory(
      ctxt.get(), text.data(), static_cast<int>(text.size()), nullptr,
      charset.empty() ? nullptr : charset.c_str(),
      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc || !ctxt->wellFormed) {
    std::string reason = "not well-formed XML";
    if (const xmlError* error = xmlCtxtGetLastError(ctxt.get());
        error && error->message) {
      reason = error->message;
      while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' '))
        reason.pop_back();
      reason =
          fmt::format("not well-formed XML (line {}: {})", error->line, reason);
    }
    throw SoapError(fmt::format("{}: {}", what, reason));
  }
  if (doc->intSubset || doc->extSubset) {
    throw SoapError(fmt::format("{}: holds a document type declaration", what));
  }
  if (!xmlDocGetRootElement(doc.get())) {
    throw SoapError(fmt::format("{}: no root element", what));
  }
  return doc;
}

std::string_view to_view(const xmlChar* text) {
  return text ? std::string_view(reinterpret_cast<const char*>(text))
              : std::string_view();
}

std::string_view local_name(const xmlNode* node) { return to_view(node->name); }

std::string_view namespace_of(const xmlNode* node) {
  return node->ns ? to_view(node->ns->href) : std::string_view();
}

bool is_element(const xmlNode* node, std::string_view ns,
                std::string_view name) {
  return node && node->type == XML_ELEMENT_NODE && local_name(node) == name &&
         namespace_of(node) == ns;
}

std::string qualified_text(const xmlNode* node) {
  if (namespace_of(node).empty()) return std::string(local_name(node));
  return fmt::format("{{{}}}{}", namespace_of(node), local_name(node));
}

// The element children of `node`, in document order.
std::vector<xmlNode*> child_elements(const xmlNode* node) {
  std::vector<xmlNode*> children;
  for (xmlNode* c = node->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) children.push_back(c);
  }
  return children;
}

xmlNode* first_child(const xmlNode* node, std::string_view ns,
                     std::string_view name) {
  for (xmlNode* c = node->children; c; c = c->next) {
    if (is_element(c, ns, name)) return c;
  }
  return nullptr;
}

// An attribute without namespace, or nullopt when absent.
std::optional<std::string> attribute(const xmlNode* node, const char* name) {
  XmlCharPtr value(
      xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name)));
  if (!value) return std::nullopt;
  return std::string(to_view(value.get()));
}

std::string text_content(const xmlNode* node) {
  XmlCharPtr value(xmlNodeGetContent(node));
  return std::string(to_view(value.get()));
}

struct QName {
  std::string ns;
  std::string local;
  // clang-tidy 14 takes the 0 that a defaulted <=> compares with for a null
  // pointer.
  // NOLINTNEXTLINE(modernize-use-nullptr)
  auto operator<=>(const QName&) const = default;
};

std::string to_string(const QName& q) {
  return q.ns.empty() ? q.local : fmt::format("{{{}}}{}", q.ns, q.local);
}

// Resolves a QName-valued attribute text against the namespaces in scope
// at `context`. An unprefixed name takes the default namespace, as XML
// Schema reads QName values.
QName resolve_qname(const xmlNode* context, std::string_view value) {
  value = trim_xml_space(value);
  const auto colon = value.find(':');
  std::string prefix;
  QName q;
  if (colon == std::string_view::npos) {
    q.local = std::string(value);
  } else {
    prefix = std::string(value.substr(0, colon));
    q.local = std::string(value.substr(colon + 1));
  }
  xmlNs* ns = xmlSearchNs(
      context->doc, const_cast<xmlNode*>(context),
      prefix.empty() ? nullptr
                     : reinterpret_cast<const xmlChar*>(prefix.c_str()));
  if (ns) {
    q.ns = std::string(to_view(ns->href));
  } else if (!prefix.empty()) {
    throw SoapError(fmt::format("unknown namespace prefix in \"{}\"", value));
  }
  return q;
}

// ---------------------------------------------------------------------------
// Reading the description

// Top-level definitions of the description and of its inline schemas, by
// qualified name. The nodes belong to the document being read.
struct Definitions {
  std::map<QName, xmlNode*> messages;
  std::map<QName, xmlNode*> port_types;
  std::map<QName, xmlNode*> bindings;
  std::vector<xmlNode*> services;
  std::map<QName, xmlNode*> elements;
  std::map<QName, xmlNode*> complex_types;
  std::map<QName, xmlNode*> simple_types;
};

xmlNode* find_definition(const std::map<QName, xmlNode*>& table,
                         const QName& name, std::string_view kind) {
  const auto it = table.find(name);
  if (it == table.end()) {
    throw SoapError(
        fmt::format("the description has no {} {}", kind, to_string(name)));
  }
  return it->second;
}

std::string target_namespace(const xmlNode* node) {
  return attribute(node, "targetNamespace").value_or("");
}

void index_schema(xmlNode* schema, Definitions& defs) {
  const std::string tns = target_namespace(schema);
  for (xmlNode* child : child_elements(schema)) {
    if (namespace_of(child) != XSD_NS) continue;
    const auto name = attribute(child, "name");
    if (!name) continue;
    const QName q{tns, *name};
    const std::string_view kind = local_name(child);
    if (kind == "element") {
      defs.elements.emplace(q, child);
    } else if (kind == "complexType") {
      defs.complex_types.emplace(q, child);
    } else if (kind == "simpleType") {
      defs.simple_types.emplace(q, child);
    }
  }
}

Definitions index_description(xmlNode* root) {
  if (!is_element(root, WSDL_NS, "definitions")) {
    throw SoapError(fmt::format("not a WSDL 1.1 description (root element {})",
                                qualified_text(root)));
  }
  Definitions defs;
  const std::string tns = target_namespace(root);
  for (xmlNode* child : child_elements(root)) {
    if (namespace_of(child) != WSDL_NS) continue;
    const std::string_view kind = local_name(child);
    if (kind == "types") {
      for (xmlNode* schema : child_elements(child)) {
        if (is_element(schema, XSD_NS, "schema")) index_schema(schema, defs);
      }
      continue;
    }
    if (kind == "service") {
      defs.services.push_back(child);
      continue;
    }
    const auto name = attribute(child, "name");
    if (!name) continue;
    const QName q{tns, *name};
    if (kind == "message") {
      defs.messages.emplace(q, child);
    } else if (kind == "portType") {
      defs.port_types.emplace(q, child);
    } else if (kind == "binding") {
      defs.bindings.emplace(q, child);
    }
  }
  return defs;
}

// The schema element that encloses `node`.
const xmlNode* enclosing_schema(const xmlNode* node) {
  for (const xmlNode* n = node; n; n = n->parent) {
    if (is_element(n, XSD_NS, "schema")) return n;
  }
  return nullptr;
}

// What a parameter's type comes to.
struct ResolvedType {
  std::string builtin;  // XML Schema built-in name; empty: open
  bool complex = false;
  std::string complex_name;
};

ResolvedType resolve_simple_type(const Definitions& defs, const xmlNode* type,
                                 int depth);

ResolvedType resolve_type_name(const Definitions& defs, const QName& name,
                               int depth) {
  if (depth > MAX_TYPE_DEPTH) {
    throw SoapError(
        fmt::format("type {} derives from itself", to_string(name)));
  }
  if (name.ns == XSD_NS) {
    if (name.local == "anyType") return {};
    return {name.local, false, {}};
  }
  if (defs.complex_types.count(name)) return {{}, true, to_string(name)};
  return resolve_simple_type(
      defs, find_definition(defs.simple_types, name, "type"), depth + 1);
}

// A simpleType: a restriction resolves to its base; a list or a union
// accepts any text here and leaves the checking to the service.
ResolvedType resolve_simple_type(const Definitions& defs, const xmlNode* type,
                                 int depth) {
  const xmlNode* restriction = first_child(type, XSD_NS, "restriction");
  if (!restriction) return {};
  if (const auto base = attribute(restriction, "base")) {
    return resolve_type_name(defs, resolve_qname(restriction, *base), depth);
  }
  if (const xmlNode* inner = first_child(restriction, XSD_NS, "simpleType")) {
    return resolve_simple_type(defs, inner, depth + 1);
  }
  return {};
}

// The type of an element declaration: its type attribute, or an inline
// type, or none at all (anyType).
ResolvedType element_type(const Definitions& defs, const xmlNode* element) {
  if (const auto type = attribute(element, "type")) {
    return resolve_type_name(defs, resolve_qname(element, *type), 0);
  }
  if (const xmlNode* simple = first_child(element, XSD_NS, "simpleType")) {
    return resolve_simple_type(defs, simple, 0);
  }
  if (first_child(element, XSD_NS, "complexType")) {
    return {{}, true, "an inline complex type"};
  }
  return {};
}

SoapParameter make_parameter(std::string name, std::string ns,
                             const ResolvedType& type) {
  if (type.complex) {
    throw SoapError(fmt::format(
        "parameter \"{}\" has the complex type {}, which a text can't fill",
        name, type.complex_name));
  }
  return {std::move(name), std::move(ns), type.builtin};
}

// One child element of a wrapper's sequence, as a parameter.
SoapParameter sequence_parameter(const Definitions& defs,
                                 const xmlNode* element) {
  if (const auto ref = attribute(element, "ref")) {
    const QName name = resolve_qname(element, *ref);
    const xmlNode* target = find_definition(defs.elements, name, "element");
    return make_parameter(name.local, name.ns, element_type(defs, target));
  }
  const auto name = attribute(element, "name");
  if (!name) throw SoapError("a wrapper element child has no name");
  // Local elements are qualified when their own form or the schema's
  // elementFormDefault says so.
  const xmlNode* schema = enclosing_schema(element);
  std::string form = attribute(element, "form").value_or("");
  if (form.empty() && schema) {
    form = attribute(schema, "elementFormDefault").value_or("");
  }
  std::string ns;
  if (form == "qualified" && schema) ns = target_namespace(schema);
  return make_parameter(*name, std::move(ns), element_type(defs, element));
}

// The parameters of the wrapped convention: the children of the wrapper
// element's sequence (or all), in schema order.
std::vector<SoapParameter> wrapper_parameters(const Definitions& defs,
                                              const QName& wrapper) {
  const xmlNode* element = find_definition(defs.elements, wrapper, "element");
  const xmlNode* complex = first_child(element, XSD_NS, "complexType");
  if (const auto type = attribute(element, "type")) {
    const QName type_name = resolve_qname(element, *type);
    const auto it = defs.complex_types.find(type_name);
    if (type_name.ns == XSD_NS || it == defs.complex_types.end()) {
      throw SoapError(fmt::format(
          "wrapper element {} has the simple type {}; only the wrapped "
          "convention is supported",
          to_string(wrapper), to_string(type_name)));
    }
    complex = it->second;
  }
  std::vector<SoapParameter> parameters;
  if (!complex) return parameters;  // no content: no parameters
  for (const xmlNode* part : child_elements(complex)) {
    if (namespace_of(part) != XSD_NS) continue;
    const std::string_view kind = local_name(part);
    if (kind == "attribute" || kind == "attributeGroup" ||
        kind == "anyAttribute" || kind == "annotation") {
      continue;
    }
    if (kind != "sequence" && kind != "all") {
      throw SoapError(fmt::format(
          "wrapper element {} has content of the form xsd:{}, which is not "
          "supported",
          to_string(wrapper), kind));
    }
    for (const xmlNode* child : child_elements(part)) {
      if (is_element(child, XSD_NS, "annotation")) continue;
      if (!is_element(child, XSD_NS, "element")) {
        throw SoapError(fmt::format(
            "wrapper element {} holds xsd:{}, which is not supported",
            to_string(wrapper), local_name(child)));
      }
      parameters.push_back(sequence_parameter(defs, child));
    }
  }
  return parameters;
}

std::vector<xmlNode*> message_parts(const Definitions& defs,
                                    const xmlNode* port_operation) {
  const xmlNode* input = first_child(port_operation, WSDL_NS, "input");
  if (!input) throw SoapError("the operation has no input");
  const auto message = attribute(input, "message");
  if (!message) throw SoapError("the operation's input names no message");
  const xmlNode* node =
      find_definition(defs.messages, resolve_qname(input, *message), "message");
  std::vector<xmlNode*> parts;
  for (xmlNode* child : child_elements(node)) {
    if (is_element(child, WSDL_NS, "part")) parts.push_back(child);
  }
  return parts;
}

// Whether `name` can stand as an element name that we write ourselves: the
// description is outside input and must not be able to inject markup.
bool is_plain_xml_name(std::string_view name) {
  if (name.empty()) return false;
  const auto first = static_cast<unsigned char>(name[0]);
  if (std::isdigit(first) || name[0] == '-' || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || std::isalnum(u) || c == '_' || c == '-' || c == '.';
  });
}

bool is_header_safe(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f || c == '"' || c == '\\';
  });
}

// The element that the Body carries and the parameters that fill it.
void describe_parameters(const Definitions& defs,
                         const std::vector<xmlNode*>& parts,
                         std::string_view style, std::string_view body_ns,
                         SoapOperation& op) {
  if (style == "rpc") {
    op.style = SoapStyle::RPC;
    op.wrapper_ns = body_ns;
    op.wrapper_name = op.name;
    for (const xmlNode* part : parts) {
      const std::string name = attribute(part, "name").value_or("");
      const auto type = attribute(part, "type");
      if (!type) {
        throw SoapError(fmt::format(
            "rpc/literal part \"{}\" names an element, not a type", name));
      }
      op.parameters.push_back(make_parameter(
          name, "", resolve_type_name(defs, resolve_qname(part, *type), 0)));
    }
    return;
  }

  op.style = SoapStyle::DOCUMENT;
  if (parts.empty()) return;  // nothing to send: an empty Body
  if (parts.size() > 1) {
    throw SoapError(fmt::format(
        "document/literal input with {} parts; only the wrapped convention "
        "(one element part) is supported",
        parts.size()));
  }
  const auto element = attribute(parts[0], "element");
  if (!element) {
    throw SoapError(
        "document/literal part names a type, not an element; only the "
        "wrapped convention is supported");
  }
  const QName wrapper = resolve_qname(parts[0], *element);
  op.wrapper_ns = wrapper.ns;
  op.wrapper_name = wrapper.local;
  op.parameters = wrapper_parameters(defs, wrapper);
}

// Fills `op` from its binding operation and the port type's operation.
// Throws SoapError when the operation can't be called by this client.
void describe_operation(const Definitions& defs, const xmlNode* binding_op,
                        const xmlNode* port_op, std::string_view binding_style,
                        SoapOperation& op) {
  std::string style(binding_style);
  if (const xmlNode* soap_op =
          first_child(binding_op, WSDL_SOAP11_NS, "operation")) {
    op.soap_action = attribute(soap_op, "soapAction").value_or("");
    style = attribute(soap_op, "style").value_or(style);
  }
  if (!is_header_safe(op.soap_action)) {
    throw SoapError(
        "its soapAction holds characters that an HTTP header can't carry");
  }
  std::string use = "literal";
  std::string body_ns;
  if (const xmlNode* input = first_child(binding_op, WSDL_NS, "input")) {
    if (const xmlNode* body = first_child(input, WSDL_SOAP11_NS, "body")) {
      use = attribute(body, "use").value_or("literal");
      body_ns = attribute(body, "namespace").value_or("");
    }
  }
  if (style != "document" && style != "rpc") {
    throw SoapError(fmt::format("style \"{}\" is not supported", style));
  }
  if (use != "literal") {
    throw SoapError(fmt::format("{}/{} is not supported", style, use));
  }
  if (!port_op) throw SoapError("its port type does not describe it");
  const std::vector<xmlNode*> parts = message_parts(defs, port_op);
  describe_parameters(defs, parts, style, body_ns, op);
  if (!op.wrapper_name.empty() && !is_plain_xml_name(op.wrapper_name)) {
    throw SoapError(fmt::format("\"{}\" is not an element name we can write",
                                op.wrapper_name));
  }
  for (const SoapParameter& p : op.parameters) {
    if (!is_plain_xml_name(p.name)) {
      throw SoapError(fmt::format(
          "parameter \"{}\" is not an element name we can write", p.name));
    }
  }
}

struct ChosenPort {
  std::string endpoint;
  const xmlNode* binding = nullptr;
};

// The first port, in document order, whose binding is SOAP 1.1.
ChosenPort choose_port(const Definitions& defs) {
  bool saw_soap12 = false;
  for (const xmlNode* service : defs.services) {
    for (const xmlNode* port : child_elements(service)) {
      if (!is_element(port, WSDL_NS, "port")) continue;
      const auto binding_name = attribute(port, "binding");
      if (!binding_name) continue;
      const xmlNode* binding = find_definition(
          defs.bindings, resolve_qname(port, *binding_name), "binding");
      if (first_child(binding, WSDL_SOAP12_NS, "binding")) saw_soap12 = true;
      if (!first_child(binding, WSDL_SOAP11_NS, "binding")) continue;
      const xmlNode* address = first_child(port, WSDL_SOAP11_NS, "address");
      const auto location =
          address ? attribute(address, "location") : std::nullopt;
      if (!location) {
        throw SoapError(fmt::format("port \"{}\" has no soap:address location",
                                    attribute(port, "name").value_or("")));
      }
      return {*location, binding};
    }
  }
  if (saw_soap12) {
    throw SoapError("no port with a SOAP 1.1 binding (SOAP 1.2 only)");
  }
  throw SoapError("no port with a SOAP 1.1 binding");
}

std::vector<SoapOperation> describe_operations(const Definitions& defs,
                                               const xmlNode* binding) {
  const xmlNode* soap_binding = first_child(binding, WSDL_SOAP11_NS, "binding");
  const std::string transport =
      attribute(soap_binding, "transport").value_or("");
  if (transport != SOAP_HTTP_TRANSPORT) {
    throw SoapError(
        fmt::format("transport \"{}\" is not supported", transport));
  }
  const std::string binding_style =
      attribute(soap_binding, "style").value_or("document");
  const auto type = attribute(binding, "type");
  if (!type) throw SoapError("the SOAP 1.1 binding names no port type");
  const xmlNode* port_type = find_definition(
      defs.port_types, resolve_qname(binding, *type), "port type");

  std::vector<SoapOperation> operations;
  for (const xmlNode* binding_op : child_elements(binding)) {
    if (!is_element(binding_op, WSDL_NS, "operation")) continue;
    SoapOperation op;
    op.name = attribute(binding_op, "name").value_or("");
    const xmlNode* port_op = nullptr;
    for (const xmlNode* candidate : child_elements(port_type)) {
      if (is_element(candidate, WSDL_NS, "operation") &&
          attribute(candidate, "name") == op.name) {
        port_op = candidate;
        break;
      }
    }
    // One operation this client can't call leaves the others usable.
    try {
      describe_operation(defs, binding_op, port_op, binding_style, op);
    } catch (const SoapError& e) {
      op.unsupported = e.what();
    }
    operations.push_back(std::move(op));
  }
  return operations;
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
      ENVELOPE_NS, body);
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

bool is_client_fault_code(const xmlNode* code_node) {
  const std::string code(trim_xml_space(text_content(code_node)));
  QName q;
  try {
    q = resolve_qname(code_node, code);
  } catch (const SoapError&) {
    return false;
  }
  // Unprefixed codes are common enough from small services to accept.
  const bool standard =
      q.ns == ENVELOPE_NS || code.find(':') == std::string::npos;
  return standard && (q.local == "Client" || q.local.starts_with("Client."));
}

// Reads a SOAP answer; returns the Body element's text or throws.
std::string read_answer(const HttpAnswer& answer) {
  const bool success = answer.status >= 200 && answer.status < 300;
  if (answer.body.empty()) {
    // One-way operations are acknowledged with 202 and nothing else.
    if (answer.status == 202) return {};
    throw SoapError(success ? std::string("the answer is empty")
                            : fmt::format("HTTP status {}", answer.status));
  }
  XmlDocPtr doc;
  try {
    doc = parse_xml(answer.body, answer_charset(answer), "the answer");
  } catch (const SoapError&) {
    if (!success) throw SoapError(fmt::format("HTTP status {}", answer.status));
    throw;
  }
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!is_element(root, ENVELOPE_NS, "Envelope")) {
    if (is_element(root, ENVELOPE12_NS, "Envelope")) {
      throw SoapError("the answer is a SOAP 1.2 envelope");
    }
    if (!success) throw SoapError(fmt::format("HTTP status {}", answer.status));
    throw SoapError(fmt::format("the answer is not a SOAP envelope (root {})",
                                qualified_text(root)));
  }
  const xmlNode* body = first_child(root, ENVELOPE_NS, "Body");
  if (!body) throw SoapError("the answer's envelope has no Body");
  const std::vector<xmlNode*> content = child_elements(body);
  if (!content.empty() && is_element(content[0], ENVELOPE_NS, "Fault")) {
    const xmlNode* fault = content[0];
    const xmlNode* code = nullptr;
    const xmlNode* text = nullptr;
    for (const xmlNode* child : child_elements(fault)) {
      if (local_name(child) == "faultcode") code = child;
      if (local_name(child) == "faultstring") text = child;
    }
    const std::string code_text =
        code ? std::string(trim_xml_space(text_content(code))) : "";
    const std::string message = fmt::format(
        "fault {}: {}", code_text.empty() ? "(no faultcode)" : code_text,
        text ? text_content(text) : "");
    if (code && is_client_fault_code(code)) throw SoapValueError(message);
    throw SoapError(message);
  }
  if (!success) throw SoapError(fmt::format("HTTP status {}", answer.status));
  return content.empty() ? std::string() : text_content(content[0]);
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
  const XmlDocPtr doc = parse_xml(text, charset, "the WSDL");
  const Definitions defs = index_description(xmlDocGetRootElement(doc.get()));
  const ChosenPort port = choose_port(defs);
  if (!is_http_url(port.endpoint)) {
    throw SoapError(
        fmt::format("the service address \"{}\" is not an http or https URL",
                    port.endpoint));
  }
  std::vector<SoapOperation> operations =
      describe_operations(defs, port.binding);
  return std::unique_ptr<SoapClient>(
      new SoapClient(port.endpoint, std::move(operations), options));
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
  };
  const HttpAnswer answer =
      post_request(endpoint_, headers, envelope, options_.timeout,
                   fmt::format("calling {}", op.name));
  return read_answer(answer);
}

}  // namespace corvaned
