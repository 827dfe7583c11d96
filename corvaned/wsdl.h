// Reading a WSDL 1.1 description, with the XML Schemas inline in it, into
// the operations that the SOAP client can call. Text in, plain data out: no
// network, and nothing of the document is kept.
//
// Supported: the first port whose binding is SOAP 1.1 over HTTP, with
// document/literal operations in the wrapped convention (the arguments
// become the child elements of the input wrapper element, in schema order)
// and rpc/literal operations (the arguments become the message parts, in
// order). An operation in any other form is still listed, with the reason
// it can't be called.
//
// Thread safety: read_wsdl() keeps no state between calls; any number of
// threads may call it at once.
#ifndef CORVANED_WSDL_H_
#define CORVANED_WSDL_H_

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
  // action and the element names are safe to write into a request as they
  // stand.
  std::vector<SoapOperation> operations;
};

// Reads the description `text`, whose transport declared `charset` (empty:
// none; a declared charset wins over the document's own declaration).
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
// that can't be called does not make it throw. Takes time in proportion to
// the size of the description.
WsdlService read_wsdl(std::string_view text, const std::string& charset);

}  // namespace corvaned

#endif  // CORVANED_WSDL_H_
