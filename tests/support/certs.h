// TLS material for tests, made at test time by scripts/make-test-certs.
#ifndef TESTS_SUPPORT_CERTS_H_
#define TESTS_SUPPORT_CERTS_H_

#include <string>

namespace corvane_test {

// The first and last of the dedicated loopback addresses 127.0.0.N that the
// test server certificate names, for services on a port the daemon fixes.
inline constexpr int FIRST_DEDICATED_ADDRESS = 2;
inline constexpr int LAST_DEDICATED_ADDRESS = 99;

struct TestCerts {
  std::string dir;
  std::string ca;  // trusted CA certificate
  std::string ca_key;
  // Server certificate for 127.0.0.1, localhost and 127.0.0.2 to .99.
  std::string server_cert;
  std::string server_key;
  std::string client_cert;  // client certificate from the CA
  std::string client_key;
  std::string other_ca;               // a CA nobody trusts
  std::string untrusted_server_cert;  // from other_ca, same names
  std::string untrusted_server_key;
  std::string wrong_name_cert;  // from ca, for wrong.invalid only
  std::string wrong_name_key;
};

// Makes the material once per build tree (in <build>/test-certs, under a
// file lock, so parallel tests share one set) and returns it.
const TestCerts& test_certs();

}  // namespace corvane_test

#endif  // TESTS_SUPPORT_CERTS_H_
