// The failure that ends a check's walk or its content tests before they
// give an answer. The check turns it into its failure word.
#ifndef CORVANED_CHECK_FAILURE_H_
#define CORVANED_CHECK_FAILURE_H_

#include <cerrno>
#include <stdexcept>
#include <string>
#include <utility>

namespace corvaned {

// `kind` is a fixed name per kind of failure, `message` the detail.
struct CheckFailure : std::runtime_error {
  CheckFailure(std::string kind_, std::string message_)
      : std::runtime_error(kind_ + " " + message_),
        kind(std::move(kind_)),
        message(std::move(message_)) {}
  std::string kind;
  std::string message;
};

// A check that could not be made for a reason of this host, not of the
// site: no descriptor left for a socket (EMFILE, ENFILE) or no memory for
// one (ENOMEM, ENOBUFS). It is never the site's result: the checks let it
// through to the worker, which reports nothing for the request and says so.
struct LocalResourceError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Whether `error` (an errno value) is such a reason.
inline bool is_local_resource_errno(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM ||
         error == ENOBUFS;
}

}  // namespace corvaned

#endif  // CORVANED_CHECK_FAILURE_H_
