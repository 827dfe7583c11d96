// A SOAP 1.1 client built at run time from a WSDL description.
#ifndef CORVANED_SOAP_CLIENT_H_
#define CORVANED_SOAP_CLIENT_H_

namespace corvaned {

// Placeholder until the SOAP layer lands.
class SoapClient {};

}  // namespace corvaned

#endif  // CORVANED_SOAP_CLIENT_H_
