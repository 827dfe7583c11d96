// A host name lookup that never outlasts the connect bound.
//
// Why not getaddrinfo() on the caller's thread: it has no bound of its own
// but the system resolver's time-outs, seconds per try and name server,
// tens of seconds in all, and no way to cut it short. So the lookup runs on
// a detached thread that owns its inputs and its answer through a shared
// state, and the caller waits for that answer until its deadline. A lookup
// that has not answered by then is abandoned: its thread finishes on its
// own, whenever the resolver gives up, and frees the state.
//
// Private to the library. Thread safe: every call has its own thread and
// state.
#ifndef TRELLUM_NAME_LOOKUP_H_
#define TRELLUM_NAME_LOOKUP_H_

#include <functional>
#include <optional>
#include <string>

#include "trellum/socket_bio.h"

namespace trellum {

// Looks `host` up: its IPv4 address in dotted form, or nullopt when it has
// none. TrellumClient::Options::resolve has this shape.
using Resolver =
    std::function<std::optional<std::string>(const std::string& host)>;

// The first IPv4 address that the system resolver gives for `host`, the
// only one a client ever tries; nullopt when there is none. Blocks as long
// as the resolver does.
std::optional<std::string> first_ipv4_address(const std::string& host);

struct Lookup {
  // What the resolver answered, when it answered in time with an address.
  std::optional<std::string> address;
  // Otherwise why not: "no IPv4 address", "time-out resolving <host>", or
  // "lookup not started: <reason>" when no thread could be started.
  std::string failure;
};

// `resolve(host)`, run on a thread of its own and waited for until
// `deadline` (Deadline::max(): no bound). `resolve` is copied into the
// thread, which may outlive the call: it must own whatever it uses. An
// exception from `resolve` counts as no address. Blocks until the answer or
// the deadline, whichever comes first. Throws nothing but std::bad_alloc.
Lookup lookup_until(const std::string& host, Deadline deadline,
                    const Resolver& resolve);

}  // namespace trellum

#endif  // TRELLUM_NAME_LOOKUP_H_
