/*
 * Turns the bytes of an XML document into a libxml2 tree, and answers questions about its elements
 * in terms of namespace and local name. Everything starts with parse_xml(), which either hands
 * over an owned tree that has a root or throws. The element functions then walk that tree through
 * borrowed node pointers, so the XmlDocPtr must outlive each node and each view taken from one.
 * What libxml2 allocates is held in smart pointers with the matching free function, so a throw
 * midway leaks nothing.
 */
#include "corvaned/xml.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "corvaned/text.h"

namespace corvaned {
namespace {

// libxml2 wants its parser set up once before threads use it; this happens
// at start-up, on the main thread.
struct LibraryInit {
  LibraryInit() { xmlInitParser(); }
};
const LibraryInit library_init;

struct XmlParserDeleter {
  void operator()(xmlParserCtxt* ctxt) const { xmlFreeParserCtxt(ctxt); }
};
struct XmlCharDeleter {
  void operator()(xmlChar* text) const { xmlFree(text); }
};
using XmlParserPtr = std::unique_ptr<xmlParserCtxt, XmlParserDeleter>;
using XmlCharPtr = std::unique_ptr<xmlChar, XmlCharDeleter>;

// Borrows the characters without copying them. A null pointer becomes an empty view, because
// building a string_view from null is undefined.
std::string_view to_view(const xmlChar* text) {
  return text ? std::string_view(reinterpret_cast<const char*>(text))
              : std::string_view();
}

}  // namespace

void XmlDocDeleter::operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }

XmlDocPtr parse_xml(std::string_view text, const std::string& charset,
                    std::string_view what) {
  // Checked before parsing, which also keeps the cast to int below exact: the limit is 16777216,
  // far under the largest 32-bit int.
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
    // The error belongs to the parser context, so its message is copied before the context is
    // freed. libxml2 ends messages with a line feed, which would otherwise split the text before
    // the closing parenthesis.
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

xmlNode* root_element(const XmlDocPtr& doc) {
  return xmlDocGetRootElement(doc.get());
}

std::string_view local_name(const xmlNode* node) { return to_view(node->name); }

std::string_view namespace_of(const xmlNode* node) {
  return node->ns ? to_view(node->ns->href) : std::string_view();
}

bool is_element(const xmlNode* node, std::string_view ns,
                std::string_view name) {
  // The null test must come first, as the later ones read the node. Prefixes play no part: a:Body
  // and b:Body both match when their prefixes are bound to the same namespace.
  return node && node->type == XML_ELEMENT_NODE && local_name(node) == name &&
         namespace_of(node) == ns;
}

std::string qualified_text(const xmlNode* node) {
  if (namespace_of(node).empty()) return std::string(local_name(node));
  // fmt writes a doubled brace as a single one, so namespace urn:a and name item give {urn:a}item.
  return fmt::format("{{{}}}{}", namespace_of(node), local_name(node));
}

std::vector<xmlNode*> child_elements(const xmlNode* node) {
  std::vector<xmlNode*> children;
  for (xmlNode* c = node->children; c; c = c->next) {
    // Text and comments are siblings of the elements, so the white space of an indented document
    // is skipped here.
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

std::optional<std::string> attribute(const xmlNode* node, const char* name) {
  XmlCharPtr value(
      xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name)));
  // Null means absent; an attribute written as a="" yields an empty string instead.
  if (!value) return std::nullopt;
  return std::string(to_view(value.get()));
}

std::string text_content(const xmlNode* node) {
  XmlCharPtr value(xmlNodeGetContent(node));
  return std::string(to_view(value.get()));
}

std::string to_string(const QName& q) {
  return q.ns.empty() ? q.local : fmt::format("{{{}}}{}", q.ns, q.local);
}

QName resolve_qname(const xmlNode* context, std::string_view value) {
  value = trim(value, BLANKS_AND_LINE_ENDS);
  // For example, xsd:string splits into prefix xsd and local name string.
  const auto colon = value.find(':');
  std::string prefix;
  QName q;
  if (colon == std::string_view::npos) {
    q.local = std::string(value);
  } else {
    prefix = std::string(value.substr(0, colon));
    q.local = std::string(value.substr(colon + 1));
  }
  // The search climbs from the context node through its ancestors, and a null prefix asks for the
  // default namespace.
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

}  // namespace corvaned
