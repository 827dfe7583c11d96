// A BIO over a connected stream socket that the rest of OpenSSL sees as a
// blocking one, but that never waits past a deadline and never raises
// SIGPIPE.
//
// Why not OpenSSL's own socket BIO: its writes use write(2), which raises
// SIGPIPE when the peer has gone, and a blocking socket gives no bound on a
// handshake or a write. Here every send carries MSG_NOSIGNAL, so a program
// that links the library keeps its own signal handling, and every wait is a
// poll() bounded by the deadline set for the current step. A wait that runs
// out, like any socket error, fails the call with no retry flag set, so
// SSL_connect() or SSL_write() fails at once.
//
// Private to the library. Not thread safe: one BIO serves one connection of
// one client.
#ifndef TRELLUM_SOCKET_BIO_H_
#define TRELLUM_SOCKET_BIO_H_

#include <chrono>

#include <openssl/bio.h>

namespace trellum {

using Deadline = std::chrono::steady_clock::time_point;

// `start` + `wait`, or the clock's last time point when that lies beyond
// what the clock can count (its first, for a wait that far back). The
// steady clock counts nanoseconds, so a wait of more than about 292 years
// means no bound at all; the bounds and back-offs come from the library's
// caller, who may give any value. Raises nothing.
Deadline time_after(Deadline start, std::chrono::milliseconds wait) noexcept;

// A new BIO over `fd`, which must be a connected socket in non-blocking
// mode. The BIO does not own `fd`: closing it stays with the caller, after
// the BIO is freed. Returns nullptr when OpenSSL is out of memory.
BIO* new_socket_bio(int fd);

// Every read or write from now on waits at most until `deadline`.
void set_bio_deadline(BIO* bio, Deadline deadline);

// The errno of the last failed read or write (ETIMEDOUT when the deadline
// passed), or 0.
int bio_last_error(BIO* bio);

// Waits until `fd` is ready for `events` (poll flags) or `deadline` passes.
// Returns the revents, or 0 on time-out. Retries on EINTR.
short wait_for_socket(int fd, short events, Deadline deadline);

}  // namespace trellum

#endif  // TRELLUM_SOCKET_BIO_H_
