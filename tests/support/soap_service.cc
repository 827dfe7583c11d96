/*
 * Starts a Python script as a child process and exchanges files with it through the directory
 * canned_. The constructor waits for the script's ready line and takes the port from it, so base()
 * is valid once construction is over. can() and uncan() put answers into the directory and take
 * them out, while last_request() and doc_calls() read records from it. Two free functions at the
 * end fill in template text.
 */
#include "tests/support/soap_service.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/certs.h"

namespace corvane_test {

SoapService::SoapService(SoapServiceTls tls) : tls_(tls) {
  std::vector<std::string> argv = {
      "/usr/bin/python3",
      std::string(CORVANE_SOURCE_DIR) + "/tests/support/soap_service.py",
      "--canned", canned_.path().string()};
  const TestCerts& certs = test_certs();
  // Each kind but NONE adds a certificate and its key. base() picks http or https from the same
  // value, so the two must agree on which kinds use TLS.
  switch (tls) {
    case SoapServiceTls::NONE:
      break;
    case SoapServiceTls::TRUSTED:
      argv.insert(argv.end(), {"--tls", certs.server_cert, certs.server_key});
      break;
    case SoapServiceTls::UNTRUSTED:
      argv.insert(argv.end(), {"--tls", certs.untrusted_server_cert,
                               certs.untrusted_server_key});
      break;
    case SoapServiceTls::WRONG_NAME:
      argv.insert(argv.end(),
                  {"--tls", certs.wrong_name_cert, certs.wrong_name_key});
      break;
  }
  process_ = std::make_unique<ChildProcess>(argv);
  const auto line =
      process_->wait_for_line("ready ", std::chrono::milliseconds(30000));
  if (!line) {
    throw std::runtime_error("soap_service.py did not start: " +
                             process_->err());
  }
  // Skips the six characters of "ready ": from "ready 8443" the port is 8443. std::stoi throws if
  // no number follows.
  port_ = std::stoi(line->substr(line->find("ready ") + 6));
}

std::string SoapService::base() const {
  return std::string(tls_ == SoapServiceTls::NONE ? "http" : "https") +
         "://127.0.0.1:" + std::to_string(port_);
}

void SoapService::can(const std::string& name, const std::string& method,
                      int status, const std::string& body, double delay_seconds,
                      const std::string& content_type) {
  const nlohmann::json answer = {{"status", status},
                                 {"body", body},
                                 {"delay", delay_seconds},
                                 {"content_type", content_type}};
  // Written aside and renamed, so that the service never reads half of it.
  const std::string final_name = name + "." + method;
  // For "echo" and "POST" this writes echo.POST.new, then renames it to echo.POST. Both lie in one
  // directory, so the rename is atomic and replaces an earlier answer. dump() throws if the body
  // is not valid UTF-8.
  const std::string staged = canned_.write(final_name + ".new", answer.dump());
  std::filesystem::rename(staged, canned_.file(final_name));
}

void SoapService::uncan(const std::string& name, const std::string& method) {
  // Removing a file that does not exist is no error, so this may be called twice.
  std::filesystem::remove(canned_.file(name + "." + method));
}

std::optional<CannedRequest> SoapService::last_request(
    const std::string& name) const {
  std::ifstream in(canned_.file(name + ".request"));
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json request = nlohmann::json::parse(text.str());
  CannedRequest result;
  for (const auto& [key, value] : request.at("headers").items()) {
    result.headers[key] = value.get<std::string>();
  }
  result.body = request.at("body").get<std::string>();
  return result;
}

std::size_t SoapService::doc_calls(const std::string& operation) const {
  // If the file can't be opened, the first getline fails and the count is 0. Only a line equal to
  // the whole operation name counts.
  std::ifstream in(canned_.file("doc.calls"));
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line == operation) ++count;
  }
  return count;
}

// Replaces only the first occurrence, in a copy, so the caller's text stays as it was. When `from`
// is missing, the running test fails but goes on, and the text comes back unchanged. ASSERT_NE
// would not compile here, since it needs a function that returns void.
std::string replaced(std::string text, std::string_view from,
                     std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string echo_wsdl() {
  return replaced(ECHO_WSDL, "@BASE@", "http://127.0.0.1:9");
}

}  // namespace corvane_test
