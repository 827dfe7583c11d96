/*
 * Releases OpenSSL handles and turns the thread's error queue into text.
 */
#include "trellum/openssl_util.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace trellum {

void CtxFree::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
void SslFree::operator()(SSL* ssl) const { SSL_free(ssl); }

std::string take_openssl_error(const char* if_empty) {
  // Read before the clear, which discards the code that the text is made from.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return if_empty;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

int no_pass_phrase(char*, int, int, void*) { return 0; }

}  // namespace trellum
