#include "tests/support/prometheus.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/support/ports.h"

namespace corvane_test {
namespace {

using namespace std::chrono_literals;

constexpr auto START_WAIT = 60s;
constexpr auto QUERY_PAUSE = 200ms;

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// A GET of `target` from 127.0.0.1:`port`. HTTP/1.0, so that the server
// closes the connection after its answer and never sends it chunked: the
// answer is everything up to the end of the connection. nullopt when
// nothing listens or the answer is cut short or is not HTTP.
std::optional<HttpAnswer> http_get(int port, const std::string& target) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = fmt::format(
        "GET {} HTTP/1.0\r\nHost: 127.0.0.1:{}\r\n\r\n", target, port);
    bool whole = true;
    for (std::size_t sent = 0; whole && sent < request.size();) {
      const ssize_t n =
          send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (errno != EINTR) {
        whole = false;
      }
    }
    char chunk[4096];
    while (whole) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n == 0) break;
      if (n > 0) {
        answer.append(chunk, static_cast<std::size_t>(n));
      } else if (errno != EINTR) {
        whole = false;  // a time-out or an error cut the answer short
      }
    }
    if (!whole) answer.clear();
  }
  close(fd);
  int status = 0;
  const std::size_t head_end = answer.find("\r\n\r\n");
  if (head_end == std::string::npos ||
      std::sscanf(answer.c_str(), "HTTP/1.%*d %d", &status) != 1) {
    return std::nullopt;
  }
  return HttpAnswer{status, answer.substr(head_end + 4)};
}

}  // namespace

std::string url_encoded(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

PrometheusServer::PrometheusServer(const std::vector<std::string>& targets) {
  port_ = unused_loopback_port();
  std::string target_list;
  for (const std::string& t : targets) {
    target_list += (target_list.empty() ? "" : ", ") + ("'" + t + "'");
  }
  // The time-out may not exceed the interval, and its default (10 s) does.
  const std::string config =
      dir_.write("prometheus.yml", fmt::format("global:\n"
                                               "  scrape_interval: 1s\n"
                                               "  scrape_timeout: 1s\n"
                                               "scrape_configs:\n"
                                               "  - job_name: scraped\n"
                                               "    static_configs:\n"
                                               "      - targets: [{}]\n",
                                               target_list));
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "prometheus", "--config.file=" + config,
      "--storage.tsdb.path=" + dir_.file("data"),
      fmt::format("--web.listen-address=127.0.0.1:{}", port_)});
  if (!process_->wait_for_err_line("Server is ready to receive web requests",
                                   START_WAIT)) {
    throw std::runtime_error(
        "prometheus did not start (is it installed? scripts/install-deps "
        "installs it): " +
        process_->err());
  }
}

PrometheusServer::~PrometheusServer() = default;

std::vector<double> PrometheusServer::query(const std::string& expr) {
  const std::optional<HttpAnswer> answer =
      http_get(port_, "/api/v1/query?query=" + url_encoded(expr));
  if (!answer) throw std::runtime_error("prometheus gave no answer");
  if (answer->status != 200) {
    throw std::runtime_error(fmt::format("prometheus answered {}: {}",
                                         answer->status, answer->body));
  }
  const nlohmann::json reply = nlohmann::json::parse(answer->body);
  if (reply.at("status") != "success") {
    throw std::runtime_error("prometheus query failed: " + answer->body);
  }
  std::vector<double> values;
  // An instant vector: each series' value is [time, "text"].
  for (const nlohmann::json& series : reply.at("data").at("result")) {
    values.push_back(std::stod(series.at("value").at(1).get<std::string>()));
  }
  return values;
}

std::optional<double> PrometheusServer::wait_for_value(
    const std::string& expr, double expected,
    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<double> last;
  for (;;) {
    const std::vector<double> values = query(expr);
    if (values.size() == 1) last = values.front();
    if (last == expected || std::chrono::steady_clock::now() >= deadline) {
      return last;
    }
    // Keeps the server's standard error from filling its pipe.
    process_->err();
    std::this_thread::sleep_for(QUERY_PAUSE);
  }
}

}  // namespace corvane_test
