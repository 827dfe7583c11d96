// The SOAP check: runs one check-list entry that names a SOAP operation.
#ifndef CORVANED_SOAP_CHECK_H_
#define CORVANED_SOAP_CHECK_H_

#include <memory>
#include <string>
#include <unordered_map>

#include "corvaned/records.h"
#include "corvaned/settings.h"
#include "corvaned/soap_client.h"

namespace corvaned {

// One worker's SOAP clients, keyed by the exact WSDL address text. Owned and
// used by that worker's thread alone; it only grows.
using SoapClientCache =
    std::unordered_map<std::string, std::unique_ptr<SoapClient>>;

// Splits `entry_text` ("SOAPCall WSDL OPERATION ARGS"), takes or builds the
// client for its WSDL address and calls the operation. Always gives a
// result, whose rc is "Success", "Value Error" or "Exception" and whose
// soap_entry is `entry_text`. Raises nothing.
CheckResult soap_check(const std::string& entry_text, SoapClientCache& cache,
                       const Settings& settings);

}  // namespace corvaned

#endif  // CORVANED_SOAP_CHECK_H_
