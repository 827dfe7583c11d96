// The SOAP layer's one adapter of libxml2: parsing a document without
// network, entities or document type, and the few questions that the WSDL
// reader and the answer reader ask of its elements.
//
// Private to the SOAP layer: only wsdl.cc, soap_answer.cc and soap_client.cc
// include it. That is why libxml2's node and document types may appear
// here; no other unit, and no public header, may see them. Only xml.cc
// calls libxml2.
//
// Errors: SoapError, whose message starts with what was being read.
//
// Thread safety: libxml2's parser is set up once at start-up, before main()
// runs; after that any number of threads may parse documents at once. A
// document and its nodes belong to the one thread that parsed it. None of
// these functions blocks.
#ifndef CORVANED_XML_H_
#define CORVANED_XML_H_

#include <compare>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libxml/tree.h>

#include "corvaned/soap_error.h"

namespace corvaned {

// A WSDL or an answer larger than this is refused rather than held in
// memory: no real description or reply comes near it.
inline constexpr std::size_t MAX_DOCUMENT_BYTES = 16 * 1024 * 1024;

struct XmlDocDeleter {
  void operator()(xmlDoc* doc) const;
};
// Owns a parsed document and, through it, every node in it.
using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocDeleter>;

// Parses `text` without touching the network and without substituting
// entities. `charset`, when not empty, is the encoding that the transport
// declared, which wins over the document's own declaration. `what` names the
// document in error messages ("the WSDL"). Throws SoapError when the text is
// larger than MAX_DOCUMENT_BYTES, is not well-formed, holds a document type
// declaration (neither a description nor a SOAP message has any use for one,
// and it is where entity tricks live) or has no root element. Never returns
// null.
XmlDocPtr parse_xml(std::string_view text, const std::string& charset,
                    std::string_view what);

// The root element of a document that parse_xml() returned.
xmlNode* root_element(const XmlDocPtr& doc);

std::string_view local_name(const xmlNode* node);

// The namespace of `node`'s name; empty when it has none.
std::string_view namespace_of(const xmlNode* node);

// Whether `node` is an element named `name` in the namespace `ns` (empty:
// none). False for null.
bool is_element(const xmlNode* node, std::string_view ns,
                std::string_view name);

// The element's name for a message: "{ns}local", or "local" alone when it
// has no namespace.
std::string qualified_text(const xmlNode* node);

// The element children of `node`, in document order.
std::vector<xmlNode*> child_elements(const xmlNode* node);

// The first child element of `node` named `name` in `ns`; null when none.
xmlNode* first_child(const xmlNode* node, std::string_view ns,
                     std::string_view name);

// An attribute without namespace, or nullopt when absent.
std::optional<std::string> attribute(const xmlNode* node, const char* name);

// All the text inside `node`, its descendants' included, in document order
// and as it stands (not trimmed).
std::string text_content(const xmlNode* node);

// A qualified name; ordered so that it can key a map.
struct QName {
  std::string ns;
  std::string local;
  // clang-tidy 14 takes the 0 that a defaulted <=> compares with for a null
  // pointer.
  // NOLINTNEXTLINE(modernize-use-nullptr)
  auto operator<=>(const QName&) const = default;
};

// "{ns}local", or "local" alone when the namespace is empty.
std::string to_string(const QName& q);

// Resolves a QName-valued attribute text against the namespaces in scope
// at `context`, after trimming XML white space. An unprefixed name takes the
// default namespace (none when there is none), as XML Schema reads QName
// values. Throws SoapError when the prefix is not declared in scope.
QName resolve_qname(const xmlNode* context, std::string_view value);

}  // namespace corvaned

#endif  // CORVANED_XML_H_
