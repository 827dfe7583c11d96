// The SOAP check: runs one check-list entry that names an operation of a
// SOAP service instead of a page.
//
// An entry reads "SOAPCall WSDL OPERATION ARGS". It is split at its first
// three blanks into four pieces taken by position (two blanks in a row make
// an empty piece); the arguments are the last piece split at every comma,
// nothing trimmed and empty pieces kept.
//
// Thread safety: each worker owns one SoapClientCache and runs its checks on
// its own thread; nothing here is shared between workers.
#ifndef CORVANED_SOAP_CHECK_H_
#define CORVANED_SOAP_CHECK_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvaned/lru_cache.h"
#include "corvaned/records.h"
#include "corvaned/settings.h"
#include "corvaned/soap_client.h"

namespace corvaned {

// The most SOAP clients that one worker keeps. A check-list names far fewer
// services; the bound drops the clients of addresses that have left it, so
// that months of check-list changes don't pile them up. A check-list with
// more services than this makes workers build some clients again (one WSDL
// fetch each) as their turn comes round.
inline constexpr std::size_t SOAP_CLIENT_CACHE_CAPACITY = 256;

// The most reasons that one cached client remembers having told (see
// SoapCacheItem); past it, it forgets them all and tells each once more.
inline constexpr std::size_t SOAP_REASONS_REMEMBERED = 64;

// One worker's client for one WSDL address, and what its checks have told
// the log so far.
struct SoapCacheItem {
  std::unique_ptr<SoapClient> client;
  // The operation and reason of every "No SOAP call" line written for this
  // client, so that each is written once, not at every check. At most
  // SOAP_REASONS_REMEMBERED of them: a check-list edited for months may
  // name many operations that a service lacks.
  std::set<std::string> told;
};

// One worker's SOAP clients, keyed by the exact WSDL address text; when a
// new one would pass `capacity`, the one used longest ago is dropped. Owned
// and used by that worker's thread alone.
class SoapClientCache : public LruCache<SoapCacheItem> {
 public:
  explicit SoapClientCache(std::size_t capacity = SOAP_CLIENT_CACHE_CAPACITY)
      : LruCache(capacity) {}
};

// The four pieces of a SOAP entry text.
struct SoapEntry {
  std::string marker;  // normally "SOAPCall"; not used further
  std::string wsdl_address;
  std::string operation;
  std::string argument_text;  // everything after the third blank
};

// Splits `text` at its first three blanks. nullopt when it has fewer than
// three.
std::optional<SoapEntry> split_soap_entry(std::string_view text);

// Splits an argument text at every comma; never empty ("" gives {""}).
std::vector<std::string> split_soap_arguments(std::string_view argument_text);

// What the timed part of a check gave.
struct TimedSoapCall {
  CheckResult result;
  // Why the call could not be made at all, as SoapUnusableError::reason
  // says; empty when it was made, whatever came of it.
  std::string unusable;
};

// The timed part of a check: looks `operation` up on `client` and calls it
// with `arguments`. The result's url is the WSDL address, one blank and the
// operation; start is read just before the lookup and end just after the
// call returned or failed; rc is "Success" for any return, "Value Error"
// for the invalid-value kind and "Exception" for every other failure. Does
// not set soap_entry. Raises only LocalResourceError (check_failure.h);
// blocks for the call.
TimedSoapCall soap_load_times(const SoapClient& client,
                              const std::string& wsdl_address,
                              const std::string& operation,
                              const std::vector<std::string>& arguments);

// Runs the check for `entry_text`: splits it, takes the client for its WSDL
// address from `cache` or builds one (bounded by settings.timeout per
// network wait) and stores it there, and makes the timed call. Always gives a
// result, whose rc is "Success", "Value Error" or "Exception" and whose
// soap_entry is `entry_text`.
//  - After building and storing a client it writes "DEBUG: Built SOAP cache
//    item".
//  - An entry with fewer than four pieces gives "Exception" at once, with a
//    url of the WSDL address and operation pieces that exist.
//  - A WSDL address from which no client can be built gives "Exception",
//    timed over the attempt, caches nothing (the next check tries again) and
//    writes one line naming the address and the reason.
//  - A call that the description offers no way to make (no such operation,
//    or one this client can't call) gives "Exception" and writes
//    "INFO No SOAP call for ADDRESS OPERATION: REASON", the first time only
//    for that client, operation and reason. Outages (no connection, HTTP
//    errors, faults) write nothing.
// Raises only LocalResourceError (check_failure.h): this host, not the
// service, failed.
CheckResult soap_check(const std::string& entry_text, SoapClientCache& cache,
                       const Settings& settings);

}  // namespace corvaned

#endif  // CORVANED_SOAP_CHECK_H_
