// OpenSSL handles and error text, shared by the library, the trellum-listen
// tool and the test peers. Private to the library: nothing here may reach
// trellum/include/, which shows no OpenSSL type.
//
// The deleters are defined out of line so that a header holding a CtxPtr or
// SslPtr member needs only OpenSSL's forward declarations.
#ifndef TRELLUM_OPENSSL_UTIL_H_
#define TRELLUM_OPENSSL_UTIL_H_

#include <memory>
#include <string>

#include <openssl/types.h>

namespace trellum {

struct CtxFree {
  void operator()(SSL_CTX* ctx) const;
};
struct SslFree {
  void operator()(SSL* ssl) const;
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// The most recent OpenSSL error of this thread as text, or `if_empty` when
// the queue holds none. Clears the queue either way, so that nothing is
// left for the thread's next OpenSSL call. A caller that knows why a call
// can fail without queueing an error (a peer that closed its socket during
// a handshake) passes its own wording for that case. Never throws but for
// std::bad_alloc.
std::string take_openssl_error(
    const char* if_empty = "unknown TLS library error");

// A pass-phrase callback that supplies none. Without it OpenSSL prompts on
// the terminal for the pass phrase of an encrypted key, and a daemon would
// hang there; with it such a key fails to load.
int no_pass_phrase(char* buf, int size, int rwflag, void* userdata);

}  // namespace trellum

#endif  // TRELLUM_OPENSSL_UTIL_H_
