// A host name lookup that never outlasts the bound of the connect it is
// for.
//
// Why: getaddrinfo() has no bound but the system resolver's own time-outs,
// seconds per try and name server, and the Redis client library looks the
// name up before its connect time-out starts. So the lookup runs on a
// detached thread that owns its inputs and its answer through a shared
// state, and the caller waits until its bound. A lookup that has not
// answered by then is abandoned: its thread finishes on its own, whenever
// the resolver gives up, and frees the state.
//
// Thread safety: every call has its own thread and state.
#ifndef CORVANED_HOST_LOOKUP_H_
#define CORVANED_HOST_LOOKUP_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace corvaned {

// What a lookup gave: a numeric address, or why there is none.
struct ResolvedHost {
  std::optional<std::string> address;  // IPv4 or IPv6, as text
  std::string failure;                 // when there is no address
};

// Looks `host` up. Store::Options::resolve has this shape.
using Resolver = std::function<ResolvedHost(const std::string& host)>;

// The address that the Redis client library would connect to for `host`:
// the system resolver's first IPv4 address, or its first IPv6 one when it
// has no IPv4 one. The failure is the resolver's own text ("Name or service
// not known"). Blocks as long as the resolver does.
ResolvedHost resolve_with_system(const std::string& host);

// `host` itself when it is a numeric IPv4 or IPv6 address, which needs no
// lookup. Otherwise `resolve(host)`, run on a thread of its own and waited
// for at most `bound`; when it has not answered by then, the failure
// "time-out resolving <host>". `resolve` is copied into the thread, which
// may outlive the call: it must own whatever it uses. An exception from
// it, or a thread that can't be started, is a failure with its text.
// Throws nothing but std::bad_alloc.
ResolvedHost resolve_within(const std::string& host,
                            std::chrono::milliseconds bound,
                            const Resolver& resolve);

}  // namespace corvaned

#endif  // CORVANED_HOST_LOOKUP_H_
