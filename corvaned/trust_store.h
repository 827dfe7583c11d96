// The trust store that every HTTPS connection of the checks verifies its
// server against: one X509_STORE, read into memory once and shared
// read-only by every client, because loading a CA bundle per connection
// costs far more CPU than the TLS handshake itself. OpenSSL only; the HTTP
// client hands the store to libcurl (see http_fetch.h).
//
// Thread safety: load_trust_store() is meant for start-up, before any
// thread makes a client; current_trust_store() may be called from any
// thread at any time. A store once handed out is never written again.
#ifndef CORVANED_TRUST_STORE_H_
#define CORVANED_TRUST_STORE_H_

#include <memory>
#include <string>

#include <openssl/types.h>

namespace corvaned {

// Builds a new store and makes it the current one: with `ca_file` empty, the
// certificates of the OpenSSL default verify paths, which honour
// SSL_CERT_FILE and SSL_CERT_DIR (a list separated by ':' of hashed
// directories), where a missing or unreadable file or directory adds
// nothing; otherwise the certificates of that PEM file alone. Either way
// they are read now, into memory: no verification reads the disk. Clients
// made before a later call keep the store they took. Throws
// std::runtime_error when the store can't be made or `ca_file` can't be
// loaded; the current store is then unchanged.
void load_trust_store(const std::string& ca_file = {});

// The current store, shared; nullptr before the first load_trust_store().
// Never blocks beyond a short lock.
std::shared_ptr<X509_STORE> current_trust_store();

}  // namespace corvaned

#endif  // CORVANED_TRUST_STORE_H_
