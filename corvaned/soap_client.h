// A SOAP 1.1 client built at run time from a WSDL 1.1 description.
//
// The client reads the description once, when it is built, and keeps only
// plain data: the service's address and, per operation, its SOAPAction, its
// style and the parameters that positional text arguments fill. It offers
// the three things the SOAP check needs: build from a WSDL address, look an
// operation up by name, and call it with positional text arguments.
//
// Supported: what wsdl.h reads, that is the first port whose binding is
// SOAP 1.1 over HTTP, with document/literal operations in the wrapped
// convention, rpc/literal and rpc/encoded operations, and whose address is
// an http or https URL; the description may import further documents.
// Everything else is refused with an error that names it.
//
// Network: http and https only, through the HttpClient of http_fetch.h that
// page checks use too, so both follow the same time-out rules and verify server
// certificates and host names against the one trust store that
// init_http_client() built (libcurl's default CA file until it has been
// called). Each document of the description is fetched by a client of its
// own, whose connections serve only that document's redirects.
// Each call is posted by a client of its own, on a connection of its own
// that the service is asked to close after answering, so a measured call
// includes connection set-up, as a page check does.
//
// Thread safety: a built client is never changed. operation() and call()
// are const and keep no state between calls, so one client may serve any
// number of threads.
#ifndef CORVANED_SOAP_CLIENT_H_
#define CORVANED_SOAP_CLIENT_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvaned/soap_error.h"
#include "corvaned/wsdl.h"

namespace corvaned {

struct SoapClientOptions {
  // Seconds; bounds connection set-up (TLS handshake included) and each
  // wait for data, for the WSDL fetch and for every call. 0 or less sets no
  // bound of our own. Default 30.
  long timeout = 30;
  // Bounds on the documents that a WSDL imports and includes (wsdl.h).
  WsdlLimits wsdl_limits;
};

class SoapClient {
 public:
  // Fetches the WSDL description at `wsdl_address` (http or https, at most
  // 5 redirects, each to an http or https address; 301, 302, 303, 307 and
  // 308 are followed) and reads it, fetching each document that it imports
  // or includes the same way, at most options.wsdl_limits of them. Blocks
  // for the fetches, one after the other, each network wait bounded by
  // options.timeout. Throws SoapError, whose message says what failed or
  // what the description uses that is not supported.
  static std::unique_ptr<SoapClient> build(const std::string& wsdl_address,
                                           const SoapClientOptions& options);

  // Reads a WSDL description that is already at hand; no network, so a
  // description that imports or includes another document is refused.
  // Throws SoapError as build() does.
  static std::unique_ptr<SoapClient> from_wsdl(
      std::string_view wsdl_text, const SoapClientOptions& options);

  // The address that calls are posted to (the port's soap:address).
  const std::string& endpoint() const { return endpoint_; }

  // The operation named `name` (exact match). Throws SoapUnusableError when
  // the service has no such operation, or describes it in a form this
  // client can't call. Does not block.
  const SoapOperation& operation(const std::string& name) const;

  // Calls `op`, which must come from this client's operation(), with
  // `arguments` as positional arguments and returns the text content of
  // the first element in the answer's Body (empty when there is none).
  // One argument that is the empty text, given to an operation that takes
  // none, counts as no argument: an entry can't name an empty list. Fewer
  // arguments than parameters leave the later parameters out.
  // Throws SoapValueError for the invalid-value kind: arguments that don't
  // fit (found before anything is sent) or a Client fault. Throws SoapError
  // for every other failure. Blocks for one HTTP POST, each network wait
  // bounded by the options' timeout.
  std::string call(const SoapOperation& op,
                   const std::vector<std::string>& arguments) const;

 private:
  SoapClient(std::string endpoint, std::vector<SoapOperation> operations,
             SoapClientOptions options);

  // Constant after construction.
  std::string endpoint_;
  std::vector<SoapOperation> operations_;
  SoapClientOptions options_;
};

}  // namespace corvaned

#endif  // CORVANED_SOAP_CLIENT_H_
