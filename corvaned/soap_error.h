// The two kinds of failure that the SOAP layer (the XML helpers, the WSDL
// reader and the client) throws. The SOAP check tells them apart: the
// invalid-value kind is a value refused, everything else is an exception.
#ifndef CORVANED_SOAP_ERROR_H_
#define CORVANED_SOAP_ERROR_H_

#include <stdexcept>

namespace corvaned {

// Any failure of the SOAP layer that is not the invalid-value kind: a WSDL
// that can't be fetched or read, something it describes that this client
// does not support, an unknown operation, a transport failure, a malformed
// answer, a fault that is not a Client fault.
class SoapError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The invalid-value kind: an argument that does not fit the XML Schema type
// of its position, more arguments than the operation takes, or a SOAP fault
// whose faultcode is Client or a dotted refinement of it ("Client.Foo").
class SoapValueError : public SoapError {
 public:
  using SoapError::SoapError;
};

}  // namespace corvaned

#endif  // CORVANED_SOAP_ERROR_H_
