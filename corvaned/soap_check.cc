#include "corvaned/soap_check.h"

namespace corvaned {

// Placeholder until the SOAP layer lands: every SOAP entry fails.
CheckResult soap_check(const std::string& entry_text, SoapClientCache&,
                       const Settings&) {
  CheckResult result;
  result.url = entry_text;
  result.start = result.end = now_local();
  result.rc = std::string("Exception");
  result.soap_entry = entry_text;
  return result;
}

}  // namespace corvaned
