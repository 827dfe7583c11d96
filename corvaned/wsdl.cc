#include "corvaned/wsdl.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corvaned/url.h"
#include "corvaned/xml.h"

namespace corvaned {
namespace {

constexpr const char* WSDL_NS = "http://schemas.xmlsoap.org/wsdl/";
constexpr const char* WSDL_SOAP11_NS = "http://schemas.xmlsoap.org/wsdl/soap/";
constexpr const char* WSDL_SOAP12_NS =
    "http://schemas.xmlsoap.org/wsdl/soap12/";
constexpr const char* SOAP_HTTP_TRANSPORT =
    "http://schemas.xmlsoap.org/soap/http";
constexpr const char* XSD_NS = "http://www.w3.org/2001/XMLSchema";
constexpr const char* SOAP_ENCODING_NS =
    "http://schemas.xmlsoap.org/soap/encoding/";
constexpr const char* XML_NS = "http://www.w3.org/XML/1998/namespace";

static_assert(MAX_WSDL_BYTES == MAX_DOCUMENT_BYTES,
              "a description in pieces holds what one document may");

// Bounds the walk along simpleType restrictions, which a broken schema can
// make circular.
constexpr int MAX_TYPE_DEPTH = 32;

// Bounds what reading the operations costs. Every child of a message and of
// a wrapper element's content counts once for each operation that reads it,
// so that many operations naming one large message or element can't make a
// description of a few megabytes take hours and gigabytes. No real
// description comes near it.
constexpr std::size_t MAX_CHILDREN_READ = 200000;

// ---------------------------------------------------------------------------
// Indexing the description and its schemas

// Top-level definitions of all the documents of a description and of their
// schemas, by qualified name; the first definition of a name wins. The
// nodes belong to the documents being read.
struct Definitions {
  std::map<QName, xmlNode*> messages;
  std::map<QName, xmlNode*> port_types;
  std::map<QName, xmlNode*> bindings;
  std::vector<xmlNode*> services;
  std::map<QName, xmlNode*> elements;
  std::map<QName, xmlNode*> complex_types;
  std::map<QName, xmlNode*> simple_types;
  // Schemas without a target namespace of their own that an xsd:include
  // gave the including schema's.
  std::map<const xmlNode*, std::string> included_ns;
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

// The namespace that the definitions of `schema` belong to.
std::string schema_namespace(const Definitions& defs, const xmlNode* schema) {
  const auto it = defs.included_ns.find(schema);
  return it != defs.included_ns.end() ? it->second : target_namespace(schema);
}

// The schema element that encloses `node`.
const xmlNode* enclosing_schema(const xmlNode* node) {
  for (const xmlNode* n = node; n; n = n->parent) {
    if (is_element(n, XSD_NS, "schema")) return n;
  }
  return nullptr;
}

// Resolves a QName written inside a schema. In a schema that took its
// namespace from the one including it, a name without a namespace refers to
// that schema's own definitions, as XML Schema has it.
QName schema_qname(const Definitions& defs, const xmlNode* context,
                   std::string_view value) {
  QName q = resolve_qname(context, value);
  if (q.ns.empty()) {
    const auto it = defs.included_ns.find(enclosing_schema(context));
    if (it != defs.included_ns.end()) q.ns = it->second;
  }
  return q;
}

void index_schema(xmlNode* schema, Definitions& defs) {
  const std::string tns = schema_namespace(defs, schema);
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

// ---------------------------------------------------------------------------
// Reading the documents of a description

// Namespaces that the reader knows by their names. Their schemas are never
// fetched: every worker would otherwise ask w3.org and xmlsoap.org for
// them, which throttle such traffic, and a daemon behind a firewall can't
// reach them at all.
bool is_known_namespace(std::string_view ns) {
  return ns == XSD_NS || ns == SOAP_ENCODING_NS || ns == WSDL_NS ||
         ns == XML_NS;
}

// Reads the first document of a description and, breadth first, every
// document that it names, directly or not, into one set of definitions.
// Owns the documents, to which the definitions point.
class DescriptionReader {
 public:
  DescriptionReader(const WsdlFetch& fetch, const WsdlLimits& limits)
      : fetch_(fetch), limits_(limits) {}
  DescriptionReader(const DescriptionReader&) = delete;
  DescriptionReader& operator=(const DescriptionReader&) = delete;

  // Throws SoapError.
  const Definitions& read(const WsdlDocument& first) {
    named_ = 1;
    if (!first.address.empty()) {
      seen_.insert(first.address);
      // A reference to it comes back in the resolver's writing.
      try {
        seen_.insert(resolve_reference(first.address, ""));
      } catch (const UrlError&) {
      }
    }
    XmlDocPtr doc = parse_xml(first.text, first.charset, "the WSDL");
    xmlNode* root = root_element(doc);
    if (!is_element(root, WSDL_NS, "definitions")) {
      throw SoapError(
          fmt::format("not a WSDL 1.1 description (root element {})",
                      qualified_text(root)));
    }
    count_bytes(first.text.size(), first.address);
    docs_.push_back(std::move(doc));
    index_definitions(root, {first.address, 0, std::nullopt});
    while (!queue_.empty()) {
      const Reference next = std::move(queue_.front());
      queue_.pop_front();
      read_named(next);
    }
    return defs_;
  }

 private:
  // A document that another one names, waiting to be read; or, for a
  // document being indexed, where it was read from and how deep.
  struct Reference {
    std::string address;  // absolute
    int depth = 0;
    // For an xsd:include: the including schema's namespace, which a schema
    // without a target namespace of its own takes.
    std::optional<std::string> include_ns;
  };

  // The bytes that the documents still to be read may hold.
  std::size_t room() const {
    return limits_.max_total_bytes - std::min(bytes_, limits_.max_total_bytes);
  }

  void count_bytes(std::size_t size, const std::string& address) {
    if (size > room()) throw_past_bytes(address);
    bytes_ += size;
  }

  [[noreturn]] void throw_past_bytes(const std::string& address) const {
    throw SoapError(fmt::format(
        "{} would take the description past the bound of {} bytes in all",
        mask_password(address), limits_.max_total_bytes));
  }

  void read_named(const Reference& ref) {
    const std::size_t max_bytes = std::min(room(), MAX_DOCUMENT_BYTES);
    std::optional<WsdlDocument> fetched = fetch_(ref.address, max_bytes);
    if (!fetched || fetched->text.size() > max_bytes) {
      if (max_bytes < MAX_DOCUMENT_BYTES) throw_past_bytes(ref.address);
      throw SoapError(fmt::format("{}: larger than {} bytes",
                                  mask_password(ref.address),
                                  MAX_DOCUMENT_BYTES));
    }
    count_bytes(fetched->text.size(), ref.address);
    // Two names that lead to one document read it once.
    if (fetched->address != ref.address &&
        !seen_.insert(fetched->address).second) {
      return;
    }
    XmlDocPtr doc =
        parse_xml(fetched->text, fetched->charset, mask_password(ref.address));
    xmlNode* root = root_element(doc);
    docs_.push_back(std::move(doc));
    const Reference here{fetched->address, ref.depth, ref.include_ns};
    if (is_element(root, WSDL_NS, "definitions")) {
      index_definitions(root, here);
    } else if (is_element(root, XSD_NS, "schema")) {
      index_schema_document(root, here);
    } else {
      throw SoapError(fmt::format(
          "{}: neither a WSDL 1.1 description nor an XML Schema (root "
          "element {})",
          mask_password(ref.address), qualified_text(root)));
    }
  }

  void index_definitions(xmlNode* root, const Reference& here) {
    const std::string tns = target_namespace(root);
    for (xmlNode* child : child_elements(root)) {
      if (namespace_of(child) != WSDL_NS) continue;
      const std::string_view kind = local_name(child);
      if (kind == "import") {
        if (const auto location = attribute(child, "location")) {
          refer(here, *location, std::nullopt);
        }
        continue;
      }
      if (kind == "types") {
        for (xmlNode* schema : child_elements(child)) {
          if (is_element(schema, XSD_NS, "schema")) {
            index_schema_document(schema, {here.address, here.depth, {}});
          }
        }
        continue;
      }
      if (kind == "service") {
        defs_.services.push_back(child);
        continue;
      }
      const auto name = attribute(child, "name");
      if (!name) continue;
      const QName q{tns, *name};
      if (kind == "message") {
        defs_.messages.emplace(q, child);
      } else if (kind == "portType") {
        defs_.port_types.emplace(q, child);
      } else if (kind == "binding") {
        defs_.bindings.emplace(q, child);
      }
    }
  }

  // Indexes one schema, inline or a document of its own, and queues the
  // schemas it imports and includes.
  void index_schema_document(xmlNode* schema, const Reference& here) {
    if (here.include_ns && !attribute(schema, "targetNamespace")) {
      defs_.included_ns.emplace(schema, *here.include_ns);
    }
    index_schema(schema, defs_);
    for (xmlNode* child : child_elements(schema)) {
      if (namespace_of(child) != XSD_NS) continue;
      const std::string_view kind = local_name(child);
      if (kind != "import" && kind != "include") continue;
      const auto location = attribute(child, "schemaLocation");
      if (!location) continue;  // defined elsewhere in the description
      if (kind == "import") {
        if (is_known_namespace(attribute(child, "namespace").value_or(""))) {
          continue;
        }
        refer(here, *location, std::nullopt);
      } else {
        refer(here, *location, schema_namespace(defs_, schema));
      }
    }
  }

  // Queues the document that `location`, written in the document `here`,
  // names, unless it was named before.
  void refer(const Reference& here, const std::string& location,
             std::optional<std::string> include_ns) {
    if (here.address.empty()) {
      throw SoapError(fmt::format(
          "the description names the document \"{}\", which a description "
          "at hand can't fetch",
          mask_password(location)));
    }
    std::string address;
    try {
      address = resolve_reference(here.address, location);
    } catch (const UrlError&) {
      throw SoapError(
          fmt::format("the reference \"{}\" in {} can't be resolved",
                      mask_password(location), mask_password(here.address)));
    }
    if (!seen_.insert(address).second) return;
    const int depth = here.depth + 1;
    if (depth > limits_.max_depth) {
      throw SoapError(
          fmt::format("{} is {} references deep, past the bound of {}",
                      mask_password(address), depth, limits_.max_depth));
    }
    if (named_ >= limits_.max_documents) {
      throw SoapError(fmt::format(
          "{} would be document {} of the description, past the bound of {} "
          "documents",
          mask_password(address), named_ + 1, limits_.max_documents));
    }
    ++named_;
    queue_.push_back({std::move(address), depth, std::move(include_ns)});
  }

  // Constant after construction.
  const WsdlFetch& fetch_;
  const WsdlLimits limits_;

  std::vector<XmlDocPtr> docs_;
  Definitions defs_;
  // Every address named so far, and every address read after redirects.
  std::set<std::string> seen_;
  std::deque<Reference> queue_;
  std::size_t named_ = 0;  // documents named so far, the first included
  std::size_t bytes_ = 0;  // bytes of the documents read so far
};

// ---------------------------------------------------------------------------
// Parameters and their types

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
  // rpc/encoded descriptions type parts with the SOAP encoding's own
  // copies of the built-in types, and its arrays and structs.
  if (name.ns == SOAP_ENCODING_NS) {
    if (name.local == "Array" || name.local == "Struct") {
      return {{}, true, to_string(name)};
    }
    if (name.local == "base64") return {"base64Binary", false, {}};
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
    return resolve_type_name(defs, schema_qname(defs, restriction, *base),
                             depth);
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
    return resolve_type_name(defs, schema_qname(defs, element, *type), 0);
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
    const QName name = schema_qname(defs, element, *ref);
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
  if (form == "qualified" && schema) ns = schema_namespace(defs, schema);
  return make_parameter(*name, std::move(ns), element_type(defs, element));
}

// The parameters of the wrapped convention: the children of the wrapper
// element's sequence (or all), in schema order.
std::vector<SoapParameter> wrapper_parameters(const Definitions& defs,
                                              const QName& wrapper,
                                              std::size_t& children_read) {
  const xmlNode* element = find_definition(defs.elements, wrapper, "element");
  const xmlNode* complex = first_child(element, XSD_NS, "complexType");
  if (const auto type = attribute(element, "type")) {
    const QName type_name = schema_qname(defs, element, *type);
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
    ++children_read;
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
      ++children_read;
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

// ---------------------------------------------------------------------------
// Operations and the port

std::vector<xmlNode*> message_parts(const Definitions& defs,
                                    const xmlNode* port_operation,
                                    std::size_t& children_read) {
  const xmlNode* input = first_child(port_operation, WSDL_NS, "input");
  if (!input) throw SoapError("the operation has no input");
  const auto message = attribute(input, "message");
  if (!message) throw SoapError("the operation's input names no message");
  const xmlNode* node =
      find_definition(defs.messages, resolve_qname(input, *message), "message");
  std::vector<xmlNode*> parts;
  for (xmlNode* child : child_elements(node)) {
    ++children_read;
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

// Whether the white-space separated list `list` holds `token`.
bool has_token(std::string_view list, std::string_view token) {
  constexpr std::string_view SPACE = " \t\r\n";
  while (!list.empty()) {
    const auto start = list.find_first_not_of(SPACE);
    if (start == std::string_view::npos) return false;
    list.remove_prefix(start);
    const auto end = std::min(list.find_first_of(SPACE), list.size());
    if (list.substr(0, end) == token) return true;
    list.remove_prefix(end);
  }
  return false;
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
                         std::string_view style, std::string_view use,
                         std::string_view body_ns, std::size_t& children_read,
                         SoapOperation& op) {
  if (style == "rpc") {
    op.style = SoapStyle::RPC;
    op.encoded = use == "encoded";
    op.wrapper_ns = body_ns;
    op.wrapper_name = op.name;
    for (const xmlNode* part : parts) {
      const std::string name = attribute(part, "name").value_or("");
      const auto type = attribute(part, "type");
      if (!type) {
        throw SoapError(fmt::format(
            "rpc/{} part \"{}\" names an element, not a type", use, name));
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
  op.parameters = wrapper_parameters(defs, wrapper, children_read);
}

// Fills `op` from its binding operation and the port type's operation,
// adding the children of messages and elements that it reads to
// `children_read`. Throws SoapError when the operation can't be called by
// this client.
void describe_operation(const Definitions& defs, const xmlNode* binding_op,
                        const xmlNode* port_op, std::string_view binding_style,
                        std::size_t& children_read, SoapOperation& op) {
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
  std::optional<std::string> encoding_style;
  if (const xmlNode* input = first_child(binding_op, WSDL_NS, "input")) {
    if (const xmlNode* body = first_child(input, WSDL_SOAP11_NS, "body")) {
      use = attribute(body, "use").value_or("literal");
      body_ns = attribute(body, "namespace").value_or("");
      encoding_style = attribute(body, "encodingStyle");
    }
  }
  if (style != "document" && style != "rpc") {
    throw SoapError(fmt::format("style \"{}\" is not supported", style));
  }
  if (use != "literal" && !(style == "rpc" && use == "encoded")) {
    throw SoapError(fmt::format("{}/{} is not supported", style, use));
  }
  // Without an encodingStyle, the SOAP 1.1 encoding is the one anybody
  // means; its value is a list of URIs, most specific first.
  if (use == "encoded" && encoding_style &&
      !has_token(*encoding_style, SOAP_ENCODING_NS)) {
    throw SoapError(fmt::format(
        "encodingStyle \"{}\" is not supported; only the SOAP 1.1 encoding "
        "is",
        *encoding_style));
  }
  if (!port_op) throw SoapError("its port type does not describe it");
  const std::vector<xmlNode*> parts =
      message_parts(defs, port_op, children_read);
  describe_parameters(defs, parts, style, use, body_ns, children_read, op);
  if (!op.wrapper_name.empty() && !is_plain_xml_name(op.wrapper_name)) {
    throw SoapError(fmt::format("\"{}\" is not an element name we can write",
                                op.wrapper_name));
  }
  for (const SoapParameter& p : op.parameters) {
    if (!is_plain_xml_name(p.name)) {
      throw SoapError(fmt::format(
          "parameter \"{}\" is not an element name we can write", p.name));
    }
    // The type goes into an xsi:type value as "xsd:TYPE".
    if (op.encoded && !p.type.empty() && !is_plain_xml_name(p.type)) {
      throw SoapError(fmt::format(
          "parameter \"{}\" has a type name we can't write", p.name));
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

  // The port type's operations by name, the first of each name: looked up
  // once per binding operation, which a walk over them all would make
  // quadratic in the size of the description.
  std::map<std::string, const xmlNode*> port_ops;
  for (const xmlNode* candidate : child_elements(port_type)) {
    if (!is_element(candidate, WSDL_NS, "operation")) continue;
    if (const auto name = attribute(candidate, "name")) {
      port_ops.emplace(*name, candidate);
    }
  }

  std::vector<SoapOperation> operations;
  std::size_t children_read = 0;
  for (const xmlNode* binding_op : child_elements(binding)) {
    if (!is_element(binding_op, WSDL_NS, "operation")) continue;
    SoapOperation op;
    op.name = attribute(binding_op, "name").value_or("");
    const auto port_op = port_ops.find(op.name);
    // One operation this client can't call leaves the others usable.
    try {
      describe_operation(defs, binding_op,
                         port_op == port_ops.end() ? nullptr : port_op->second,
                         binding_style, children_read, op);
    } catch (const SoapError& e) {
      op.unsupported = e.what();
    }
    if (children_read > MAX_CHILDREN_READ) {
      throw SoapError(fmt::format(
          "its operations read more than {} message parts and schema "
          "elements in all; so large a description is not supported",
          MAX_CHILDREN_READ));
    }
    operations.push_back(std::move(op));
  }
  return operations;
}

}  // namespace

WsdlService read_wsdl(const WsdlDocument& first, const WsdlFetch& fetch,
                      const WsdlLimits& limits) {
  DescriptionReader reader(fetch, limits);
  const Definitions& defs = reader.read(first);
  const ChosenPort port = choose_port(defs);
  // An address the client can't post to is the reason it is told, even
  // when the binding would be refused as well.
  if (!is_http_url(port.endpoint)) {
    throw SoapError(
        fmt::format("the service address \"{}\" is not an http or https URL",
                    port.endpoint));
  }
  return {port.endpoint, describe_operations(defs, port.binding)};
}

WsdlService read_wsdl(std::string_view text, const std::string& charset) {
  return read_wsdl(WsdlDocument{{}, std::string(text), charset}, {}, {});
}

}  // namespace corvaned
