#include "tests/support/test_site.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "tests/support/certs.h"

namespace corvane_test {
namespace {

std::unique_ptr<httplib::Server> make_server(SiteTls tls) {
  const TestCerts& certs = test_certs();
  std::unique_ptr<httplib::SSLServer> server;
  switch (tls) {
    case SiteTls::NONE:
      return std::make_unique<httplib::Server>();
    case SiteTls::TRUSTED:
      server = std::make_unique<httplib::SSLServer>(certs.server_cert.c_str(),
                                                    certs.server_key.c_str());
      break;
    case SiteTls::UNTRUSTED:
      server = std::make_unique<httplib::SSLServer>(
          certs.untrusted_server_cert.c_str(),
          certs.untrusted_server_key.c_str());
      break;
    case SiteTls::WRONG_NAME:
      server = std::make_unique<httplib::SSLServer>(
          certs.wrong_name_cert.c_str(), certs.wrong_name_key.c_str());
      break;
  }
  if (!server || !server->is_valid()) {
    throw std::runtime_error("test site: cannot load its TLS certificate");
  }
  return server;
}

// Waits until the server on 127.0.0.1:`port` runs its accept loop: sends a
// line that is neither HTTP nor TLS and waits until the server answers or
// closes, which it only does from that loop. httplib's stop() does nothing
// before the loop runs, so without this wait a stop right after start would
// leave the server thread serving for ever. The probe never reaches a route
// or the pre-routing handler.
void wait_until_serving(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("test site: no socket for the probe");
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const char probe[] = "PROBE\r\n\r\n";
  bool served =
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, probe, sizeof probe - 1, MSG_NOSIGNAL) > 0;
  if (served) {
    char buf[256];
    // An answer, an orderly close or a reset all come from the loop; only
    // the time limit means it never ran.
    served = recv(fd, buf, sizeof buf, 0) >= 0 ||
             (errno != EAGAIN && errno != EWOULDBLOCK);
  }
  close(fd);
  if (!served) {
    throw std::runtime_error(
        fmt::format("test site on port {} does not serve", port));
  }
}

}  // namespace

std::string TestSite::Request::header(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

TestSite::TestSite(SiteTls tls) : tls_(tls), server_(make_server(tls)) {
  server_->set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response&) {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(
            {req.method, req.path, req.target, req.headers, req.remote_port});
        return httplib::Server::HandlerResponse::Unhandled;
      });
}

TestSite::~TestSite() { stop(); }

void TestSite::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test site: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  wait_until_serving(port_);
}

void TestSite::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
  }
  release_cv_.notify_all();
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string TestSite::url(const std::string& path) const {
  return fmt::format("{}://127.0.0.1:{}{}",
                     tls_ == SiteTls::NONE ? "http" : "https", port_, path);
}

std::vector<TestSite::Request> TestSite::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

int TestSite::requests_for(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (const Request& r : requests_) n += r.path == path;
  return n;
}

void TestSite::stall() {
  std::unique_lock<std::mutex> lock(mu_);
  release_cv_.wait_for(lock, std::chrono::seconds(30),
                       [this] { return released_; });
}

StatusSite::StatusSite() {
  site_.server().Get(".*",
                     [this](const httplib::Request&, httplib::Response& res) {
                       res.status = status_;
                       res.set_content("<html>hello</html>", "text/html");
                     });
  site_.start();
}

}  // namespace corvane_test
