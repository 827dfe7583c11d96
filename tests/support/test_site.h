// A web site on loopback for tests: a cpp-httplib server, plain HTTP or
// HTTPS with a certificate from test_certs(), on 127.0.0.1 and a port of the
// kernel's choosing, served on a thread of its own.
//
// The test registers its routes on server(), then calls start(), which
// returns once the site serves. The site records the head of every request
// it is sent and the client port it came from, before any handler runs, so a
// test can see what arrived, in which order and over which connection. stop(),
// which the destructor calls, first lets go of the handlers waiting in stall(),
// then stops the server and joins its thread.
//
// Lives in its own library, corvane_test_site, since it needs cpp-httplib
// and OpenSSL, which tests that use no site do without.
//
// Thread safety: one test thread builds, starts and stops the site; the
// handlers run on the server's threads, and requests() and stall() may be
// called from either.
#ifndef TESTS_SUPPORT_TEST_SITE_H_
#define TESTS_SUPPORT_TEST_SITE_H_

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace corvane_test {

// Whether the site speaks TLS, and with which certificate from test_certs():
// the trusted server certificate, one from a CA nobody trusts, or a trusted
// one for another host name.
enum class SiteTls { NONE, TRUSTED, UNTRUSTED, WRONG_NAME };

class TestSite {
 public:
  // The head of one request, as it arrived.
  struct Request {
    std::string method;
    std::string path;    // decoded
    std::string target;  // as sent
    httplib::Headers headers;
    // The port that the request's connection came from: requests that share
    // one show the same port.
    int client_port = 0;

    // The first value of the header `name`, whose case is ignored; empty
    // when there is none.
    std::string header(const std::string& name) const;
  };

  // Builds the server; nothing listens until start(). Throws
  // std::runtime_error when the TLS server can't load its certificate.
  explicit TestSite(SiteTls tls = SiteTls::NONE);
  ~TestSite();
  TestSite(const TestSite&) = delete;
  TestSite& operator=(const TestSite&) = delete;

  // For registering routes, before start(). The site keeps the pre-routing
  // handler for itself.
  httplib::Server& server() { return *server_; }

  // Binds 127.0.0.1 on a port of the kernel's choosing and serves on a
  // thread of its own. Returns once the server's accept loop runs, so that
  // stop() works at any time after. Throws std::runtime_error when it can't
  // bind, or the server does not serve within 10 seconds.
  void start();

  // Lets go of stalled handlers, stops the server and joins its thread.
  // Blocks while handlers run. Does nothing when the site is not serving.
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" and `path` (https with TLS).
  std::string url(const std::string& path) const;

  // Every request so far, in the order their heads arrived.
  std::vector<Request> requests() const;
  // How many requests for `path` (decoded) came so far.
  int requests_for(const std::string& path) const;

  // For a handler that must not answer: blocks until stop() begins, or at
  // most 30 seconds.
  void stall();

 private:
  // Constant after construction.
  SiteTls tls_;
  std::unique_ptr<httplib::Server> server_;
  // Set by start(), read by the test thread.
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable release_cv_;
  bool released_ = false;          // guarded by mu_
  std::vector<Request> requests_;  // guarded by mu_
};

// A started TestSite whose every GET, whatever its path, answers
// "<html>hello</html>" as text/html with the status that the test sets (200
// until then): the site that end-to-end tests have the daemon check.
class StatusSite {
 public:
  // Throws std::runtime_error as TestSite::start() does.
  StatusSite();

  // "http://127.0.0.1:PORT/" and `page`.
  std::string url(const std::string& page = "page") const {
    return site_.url("/" + page);
  }
  // The status of every later answer.
  void answer(int status) { status_ = status; }

 private:
  std::atomic<int> status_{200};
  // Last, so that it stops before status_ goes.
  TestSite site_;
};

}  // namespace corvane_test

#endif  // TESTS_SUPPORT_TEST_SITE_H_
