// The page check: turns one request for a web page into one CheckResult.
//
// It walks the page's redirects (redirect_walk.h), times the walk (with the
// connection set-up and TLS handshake of every site it visits), and runs the
// content tests (content_tests.h) on the final body. It never fails towards
// its caller: whatever goes wrong becomes a failure word in rc.
//
// Thread safety: any number of threads may run checks at once. A check
// shares nothing that changes with another check: each walk has its own
// HTTP client, cookie store and connections. Nothing here logs.
#ifndef CORVANED_PAGE_CHECK_H_
#define CORVANED_PAGE_CHECK_H_

#include <string>

#include "corvaned/content_tests.h"
#include "corvaned/records.h"
#include "corvaned/redirect_walk.h"
#include "corvaned/settings.h"

namespace corvaned {

struct DaemonMetrics;

// The check: walks `url`, times the walk and runs the content tests on the
// final body. Reads settings.timeout and settings.home_domain. The phases of
// the walk's last GET go to `metrics` when given. Raises only
// LocalResourceError (check_failure.h): this host, not the site, failed.
CheckResult url_load_times(const std::string& url, const JsonRef& tests,
                           const EntryRef& item, const Settings& settings,
                           DaemonMetrics* metrics = nullptr);

}  // namespace corvaned

#endif  // CORVANED_PAGE_CHECK_H_
