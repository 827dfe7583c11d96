// Real server software from Debian packages, on 127.0.0.1, for the interop
// suite: nginx and Apache serving one document root, PHP's SoapServer
// behind `php -S`, and a SOAP::Lite daemon.
//
// Every server runs from a configuration written into a temporary
// directory of its own, on ports that nothing used a moment ago
// (unused_loopback_port()), never from the packages' own configuration or
// services. Each constructor returns once the server says it is ready (a
// line it prints after it has bound its ports) and throws
// std::runtime_error, with what the server wrote to its error stream, when
// it ends first or stays silent for 20 s. Each object owns its process;
// the destructor ends it by its PID (SIGTERM, then SIGKILL) and reaps it.
//
// Run as root, the web servers' workers take the www-data account, so
// everything they serve must be readable by others: make_readable() does
// that for a directory the test made.
//
// Not thread safe: one test thread drives them.
#ifndef TESTS_INTEROP_SERVERS_H_
#define TESTS_INTEROP_SERVERS_H_

#include <memory>
#include <string>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace corvane_test {

// A server certificate for 127.0.0.1 issued by an intermediate CA that the
// test CA (test_certs().ca) signed, made with openssl in `dir`.
struct ChainCerts {
  std::string leaf;                   // the leaf alone
  std::string leaf_and_intermediate;  // what a server should send
  std::string key;                    // the leaf's key
};
// Throws std::runtime_error with openssl's message when a step fails.
ChainCerts make_chain_certs(const ScopedTempDir& dir);

// Lets other accounts read `path` and everything under it, and pass
// through its directories.
void make_readable(const std::string& path);

// What the two web servers serve, both in the same way.
struct WebSiteFiles {
  std::string www;  // the document root
  ChainCerts certs;
};

// nginx or Apache with three ports: plain HTTP, HTTPS sending leaf and
// intermediate, and HTTPS sending the leaf alone. Beside the files of the
// document root, the same rules on both:
//   /start   302 to the relative "/dir"
//   /dir     the server's own redirect to "/dir/" (www/dir must exist)
//   /dir/    302 to "https://127.0.0.1:<https port>/dir/page.html"
//   /moved   308 to "/elsewhere"
//   gzip of text/html answers for clients that accept it.
// Each request is logged in access_log() as "<path> <Content-Encoding>",
// "-" for none.
class WebServer {
 public:
  enum class Kind { NGINX, APACHE };
  WebServer(Kind kind, const WebSiteFiles& files);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  const char* name() const { return kind_ == Kind::NGINX ? "nginx" : "Apache"; }
  // "http://127.0.0.1:<port><path>", and the two HTTPS ports likewise.
  std::string http(const std::string& path) const;
  std::string https(const std::string& path) const;
  std::string leaf_only(const std::string& path) const;
  // The access log so far.
  std::string access_log() const;

 private:
  std::string config(const WebSiteFiles& files) const;

  Kind kind_;
  ScopedTempDir dir_;
  int http_port_ = 0;
  int https_port_ = 0;
  int leaf_only_port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// PHP's built-in server with tests/interop/php/router.php: SoapServer
// behind a document/literal description (doc.wsdl) and an rpc/encoded one
// (rpc.wsdl); the router's comment says what they offer.
class PhpSoapServer {
 public:
  PhpSoapServer();
  PhpSoapServer(const PhpSoapServer&) = delete;
  PhpSoapServer& operator=(const PhpSoapServer&) = delete;

  // "http://127.0.0.1:<port>/doc?wsdl" and ".../rpc?wsdl".
  std::string doc_wsdl() const;
  std::string rpc_wsdl() const;

 private:
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// tests/interop/soap_lite/calc.pl: SOAP::Transport::HTTP::Daemon, rpc/encoded
// add(a, b). It serves calls only; wsdl() is its description, calc.wsdl,
// pointing at it, for the test to serve from elsewhere.
class SoapLiteServer {
 public:
  SoapLiteServer();
  SoapLiteServer(const SoapLiteServer&) = delete;
  SoapLiteServer& operator=(const SoapLiteServer&) = delete;

  std::string wsdl() const;

 private:
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace corvane_test

#endif  // TESTS_INTEROP_SERVERS_H_
