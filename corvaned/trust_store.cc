#include "corvaned/trust_store.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace corvaned {
namespace {

std::mutex trust_store_mu;
std::shared_ptr<X509_STORE> trust_store;  // guarded by trust_store_mu

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Whether `name` is one of the "HASH.N" names under which a certificate
// directory (c_rehash, openssl rehash) holds its certificates.
bool is_hashed_certificate_name(const std::string& name) {
  const std::size_t dot = name.find('.');
  if (dot != 8 || name.size() == dot + 1) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (i < 8 ? !std::isxdigit(static_cast<unsigned char>(c))
              : i > 8 && !std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// The OpenSSL default verify paths (SSL_CERT_FILE, SSL_CERT_DIR, or the
// built-in file and directory), read into `store` now. OpenSSL's own
// directory lookups read the disk at every verification, and in OpenSSL 3
// its default store lookup lists and decodes the whole directory each time:
// a fifth of a check's CPU over HTTPS. As with OpenSSL's default paths, a
// file or directory that is missing or can't be read adds nothing.
void load_default_paths(X509_STORE* store) {
  const char* file_env = std::getenv(X509_get_default_cert_file_env());
  const std::string file =
      file_env != nullptr ? file_env : X509_get_default_cert_file();
  std::error_code ec;
  if (std::filesystem::is_regular_file(file, ec)) {
    X509_STORE_load_file(store, file.c_str());
  }
  const char* dir_env = std::getenv(X509_get_default_cert_dir_env());
  const std::string dirs =
      dir_env != nullptr ? dir_env : X509_get_default_cert_dir();
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    for (std::filesystem::directory_iterator it(dir, ec), last;
         !ec && it != last; it.increment(ec)) {
      if (is_hashed_certificate_name(it->path().filename().string())) {
        X509_STORE_load_file(store, it->path().c_str());
      }
    }
  }
  ERR_clear_error();
}

}  // namespace

void load_trust_store(const std::string& ca_file) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store) throw std::runtime_error("cannot make the trust store");
  if (ca_file.empty()) {
    load_default_paths(store.get());
  } else if (X509_STORE_load_file(store.get(), ca_file.c_str()) != 1) {
    throw std::runtime_error(fmt::format("cannot load CA file {}: {}", ca_file,
                                         openssl_error_text()));
  }
  // libcurl sets these two flags on the store of every connection that it
  // verifies, and the store is ours, shared by every thread. Set here,
  // before any thread can see the store, its writes change nothing.
  X509_STORE_set_flags(store.get(),
                       X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  std::lock_guard<std::mutex> lock(trust_store_mu);
  trust_store = std::move(store);
}

std::shared_ptr<X509_STORE> current_trust_store() {
  std::lock_guard<std::mutex> lock(trust_store_mu);
  return trust_store;
}

}  // namespace corvaned
