// Reading a WSDL 1.1 description into the operations that the SOAP client
// can call. Text in, plain data out: the reader itself has no network, and
// nothing of the documents is kept.
//
// A description may come in pieces: wsdl:import names further WSDL
// documents (messages and port types in one, binding and service in
// another), and the XML Schemas, inline in <types> or fetched, name more
// with xsd:import and xsd:include. The reader asks a fetch function for
// each, resolved against the address of the document that names it, and
// merges what they all define by qualified name.
//
// Supported: the first port whose binding is SOAP 1.1 over HTTP, with
// document/literal operations in the wrapped convention (the arguments
// become the child elements of the input wrapper element, in schema order),
// rpc/literal operations (the arguments become the message parts, in
// order) and rpc/encoded ones in the SOAP 1.1 encoding (the same, each
// argument typed with xsi:type). An operation in any other form is still
// listed, with the reason it can't be called.
//
// Thread safety: read_wsdl() keeps no state between calls; any number of
// threads may call it at once.
#ifndef CORVANED_WSDL_H_
#define CORVANED_WSDL_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvaned/soap_error.h"

namespace corvaned {

enum class SoapStyle { DOCUMENT, RPC };

// One parameter of an operation; positional arguments fill them in order.
struct SoapParameter {
  std::string name;
  // Namespace of the parameter's element; empty when it is unqualified.
  std::string ns;
  // The XML Schema built-in type that the parameter's type is or derives
  // from ("int", "string", ...), or empty when the description leaves it
  // open (no type, anyType).
  std::string type;
  friend bool operator==(const SoapParameter&, const SoapParameter&) = default;
};

// What a call of one operation sends. Plain data, made when the description
// is read.
struct SoapOperation {
  std::string name;
  std::string soap_action;
  SoapStyle style = SoapStyle::DOCUMENT;
  // The element that the Body carries: the document style's wrapper
  // element, or for rpc the operation's name in the body namespace. An
  // empty name sends an empty Body.
  std::string wrapper_ns;
  std::string wrapper_name;
  // rpc/encoded: the wrapper carries the SOAP 1.1 encodingStyle, and each
  // argument an xsi:type naming its built-in type (xsd:string when open).
  bool encoded = false;
  std::vector<SoapParameter> parameters;
  // Why this client can't call the operation; empty when it can.
  std::string unsupported;
};

// What a description offers the client.
struct WsdlService {
  // The chosen port's soap:address location, as written.
  std::string endpoint;
  // Every operation of the chosen port's binding, in binding order; those
  // that can't be called say why in `unsupported`. In the others, the
  // action, the element names and the encoded parameters' type names are
  // safe to write into a request as they stand.
  std::vector<SoapOperation> operations;
};

// The most bytes that the documents of one description may hold together:
// what one document may hold alone, so that a description read in pieces
// costs no more memory than one read whole.
inline constexpr std::size_t MAX_WSDL_BYTES = 16 * 1024 * 1024;

// Bounds on reading the documents that a description names, each document
// counted once however often it is named.
struct WsdlLimits {
  // The longest chain of references from the first document: a document
  // that only the ninth reference in a row names is refused. Default 8.
  int max_depth = 8;
  // The most documents of one description, the first included. Default 32.
  std::size_t max_documents = 32;
  // The most bytes of all its documents together. Default MAX_WSDL_BYTES.
  std::size_t max_total_bytes = MAX_WSDL_BYTES;
};

// One document of a description, as its transport gave it.
struct WsdlDocument {
  // Where the text was read from, after redirects: what its relative
  // references resolve against. Empty for a description at hand, which
  // can name no other document.
  std::string address;
  std::string text;
  // The charset that the transport declared; empty when none. It wins over
  // the document's own declaration.
  std::string charset;
};

// Fetches the document at the absolute address `address`. Returns nullopt
// when its body is longer than `max_bytes`. Throws SoapError, whose message
// names the address with its password masked, when it can't be had.
using WsdlFetch = std::function<std::optional<WsdlDocument>(
    const std::string& address, std::size_t max_bytes)>;

// Reads the description whose first document is `first`, fetching the
// documents it names through `fetch`, breadth first, each address once (a
// cycle of imports reads each document once). An xsd:import without a
// schemaLocation, or of a namespace the reader knows by heart (XML Schema,
// the SOAP 1.1 encoding, WSDL, the xml: attributes), is not fetched.
//
// Throws SoapError when the text is larger than 16 MiB, is not well-formed
// XML or holds a document type declaration; when it is not a WSDL 1.1
// description, has no port with a SOAP 1.1 binding, or that port has no
// address; when that address is not an http or https URL (is_http_url in
// url.h), which is checked once the port is chosen and before its binding
// is read, so that it is the reason given first; when the binding's
// transport is not HTTP or it names no port type; when a name it refers to
// is not defined or uses an undeclared prefix; when its operations read
// more than 200000 message parts and schema elements in all, each counted
// once per operation that reads it (many operations naming one large
// message would otherwise cost hours and gigabytes). The message says
// which, and what the document uses that is not supported. An operation
// that can't be called does not make it throw.
// Throws SoapError too when a named document can't be resolved, fetched or
// read (neither a WSDL definitions nor an XML Schema), or would pass one of
// `limits`; the message names the bound and the document's address, its
// password masked. Blocks for as long as `fetch` does; otherwise takes time
// in proportion to the size of the documents.
WsdlService read_wsdl(const WsdlDocument& first, const WsdlFetch& fetch,
                      const WsdlLimits& limits);

// Reads a description at hand, the one document `text`, whose transport
// declared `charset` (empty: none). No network: a description that names
// another document to fetch is refused. Throws SoapError as the reader
// above does.
WsdlService read_wsdl(std::string_view text, const std::string& charset);

}  // namespace corvaned

#endif  // CORVANED_WSDL_H_
