// Check workers: threads that take requests from the work queue, run the
// page check or the SOAP check for each, and put exactly one result per
// request on the result queue.
//
// Each worker owns one SoapClientCache for its whole life; workers share
// nothing else but the two queues and the settings, which they only read.
#ifndef CORVANED_WORKER_H_
#define CORVANED_WORKER_H_

#include <chrono>
#include <cstddef>
#include <string>

#include "corvaned/records.h"
#include "corvaned/settings.h"
#include "corvaned/shutdown.h"
#include "corvaned/soap_check.h"

namespace corvaned {

struct DaemonMetrics;

// A request whose URL contains this text (with its blank) anywhere names a
// SOAP operation.
inline constexpr const char* SOAP_MARKER = "SOAPCall ";

// Stack of one worker thread. A check needs little stack (libcurl, OpenSSL,
// PCRE2 and iconv keep their big buffers on the heap), so a thousand
// workers take 512 MiB of address space instead of the 8 GiB that default
// thread stacks would reserve. Sanitizers need several times more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t WORKER_STACK_SIZE = 2048 * 1024;
#else
inline constexpr std::size_t WORKER_STACK_SIZE = 512 * 1024;
#endif

// How long a worker waits after a check that this host could not make.
inline constexpr std::chrono::milliseconds LOCAL_FAILURE_PAUSE{500};

// Whether `url` goes to the SOAP check: a plain, case-sensitive substring
// test for SOAP_MARKER on the whole text.
bool is_soap_request(const std::string& url);

// Runs the check that `request` asks for and gives its result. An
// exception from a check becomes a result too (rc "Exception" for a SOAP
// request, a failure word otherwise), except LocalResourceError
// (check_failure.h), which it lets through: the check could not be made for
// want of descriptors or memory here, and no result of the site's exists. A
// page check's phases go to `metrics` when given. Blocks for as long as the
// check takes.
CheckResult run_check(const CheckRequest& request, SoapClientCache& cache,
                      const Settings& settings,
                      DaemonMetrics* metrics = nullptr);

// The body of one check-worker thread: takes a request (waiting as long as
// it takes), runs it and puts its result, which keeps the request's
// in_flight token, forever. A check that this host could not make
// (LocalResourceError) gives no result: the worker writes "ERROR Check of
// URL not made here: REASON; checked again at the next iteration", counts
// it in `metrics` and pauses for LOCAL_FAILURE_PAUSE, so that the checks
// slow down while the host is short instead of failing one after the
// other. With a `shutdown`, each check is announced to it
// (Shutdown::check_started) and a request taken after a stop was requested
// is dropped instead of run. The busy workers are counted in `metrics`,
// and each check's start is published in its running_checks slot `slot`,
// which must have been made. `settings`, `urlq`, `logq`, `metrics` and
// `shutdown` must outlive the thread.
[[noreturn]] void worker_thread(const Settings& settings, WorkQueue& urlq,
                                ResultQueue& logq, DaemonMetrics& metrics,
                                Shutdown* shutdown, std::size_t slot);

// Starts `count` detached worker threads with WORKER_STACK_SIZE stacks, one
// after the other, counting each in `metrics` and making its running_checks
// slots first; none when count is 0 or less. Once per `metrics`. Throws
// std::system_error when a thread can't be made.
void start_workers(long count, const Settings& settings, WorkQueue& urlq,
                   ResultQueue& logq, DaemonMetrics& metrics,
                   Shutdown* shutdown = nullptr);

}  // namespace corvaned

#endif  // CORVANED_WORKER_H_
