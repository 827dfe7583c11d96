// The kinds of failure that the SOAP layer (the XML helpers, the WSDL
// reader and the client) throws. The SOAP check tells them apart: the
// invalid-value kind is a value refused, everything else is an exception,
// and of those the unusable kind is one that no retry mends, which the
// check says why in a log line.
#ifndef CORVANED_SOAP_ERROR_H_
#define CORVANED_SOAP_ERROR_H_

#include <stdexcept>
#include <string>
#include <utility>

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

// The unusable kind: the description offers no way to make the call asked
// for, an operation it does not name or describes in a form this client
// can't call. Not an outage: it lasts until the description or the
// check-list changes.
class SoapUnusableError : public SoapError {
 public:
  // `message` is what(); `reason` says why without naming the operation.
  SoapUnusableError(const std::string& message, std::string reason)
      : SoapError(message), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

}  // namespace corvaned

#endif  // CORVANED_SOAP_ERROR_H_
