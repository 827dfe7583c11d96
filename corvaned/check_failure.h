// The failure that ends a check's walk or its content tests before they
// give an answer. The check turns it into its failure word.
#ifndef CORVANED_CHECK_FAILURE_H_
#define CORVANED_CHECK_FAILURE_H_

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

}  // namespace corvaned

#endif  // CORVANED_CHECK_FAILURE_H_
