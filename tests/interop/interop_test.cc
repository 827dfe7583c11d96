// The real daemon against real server software on 127.0.0.1: nginx,
// Apache, PHP's SoapServer and SOAP::Lite, each started once from a
// configuration of the suite's own, and one daemon run over every case.
// Each case is judged by the record the daemon stored in Redis.
//
// Environment:
//   CORVANE_INTEROP_DAEMON          the daemon binary to run (default: the
//                                   one this tree builds)
//   CORVANE_INTEROP_NO_HOME_DOMAIN  when set and not empty, start it without
//                                   --home-domain, for a binary that does
//                                   not know the option
// The suite prints one line per case (expected and got) before judging
// them, so any run, an older binary's included, yields the table.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/interop/servers.h"
#include "tests/support/certs.h"
#include "tests/support/daemon_workspace.h"
#include "tests/support/listener.h"
#include "tests/support/redis_server.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace corvane_test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using ::testing::HasSubstr;

enum class Server { NGINX, APACHE, PHP_DOC, PHP_RPC, SOAP_LITE };
// Which port of a web server a page case asks.
enum class Port { HTTP, HTTPS, LEAF_ONLY };

// One row: which server, what the check-list entry asks of it, and what
// the daemon must store. `setup` says in words what the row exercises.
struct InteropCase {
  std::string name;
  Server server;
  const char* setup;
  // A page: the port and path asked, and the content tests (one positive
  // and one negative pattern, or none). A SOAP call: "operation arguments"
  // in `path`.
  Port port;
  const char* path;
  std::optional<std::pair<const char*, const char*>> tests;
  // The stored rc and, with content tests, the positive and negative marks.
  const char* rc;
  const char* positive;
  const char* negative;
  // The server must have sent the page gzip-compressed (its access log).
  bool compressed;
  // Its redirects leave home unless the daemon is told 127.0.0.1 is home.
  bool needs_home_domain;

  friend void PrintTo(const InteropCase& c, std::ostream* out) {
    *out << c.name;
  }
};

constexpr std::pair<const char*, const char*> CHAIN_TESTS{"chain end",
                                                          "Not Found"};
// The negative pattern is gzip's magic number, which a body searched
// without being decoded would start with.
constexpr std::pair<const char*, const char*> GZIP_TESTS{"gzip end",
                                                         "\\x1f\\x8b"};
constexpr std::pair<const char*, const char*> TLS_TESTS{"tls page",
                                                        "Not Found"};

// The two web servers are asked the same things.
std::vector<InteropCase> web_cases(Server server, const char* prefix) {
  const auto name = [prefix](const char* what) {
    return std::string(prefix) + "_" + what;
  };
  return {
      {name("redirect_chain"), server,
       "302 to relative /dir, its trailing-slash redirect to /dir/, 302 to "
       "the https port, 200",
       Port::HTTP, "/start", CHAIN_TESTS, "200", "P", "P", false, true},
      {name("gzip"), server, "a 6 kB page, gzip-compressed by the server",
       Port::HTTP, "/big.html", GZIP_TESTS, "200", "P", "P", true, false},
      {name("tls_chain"), server,
       "https sending leaf + intermediate; the daemon trusts the root only",
       Port::HTTPS, "/tls.html", TLS_TESTS, "200", "P", "P", false, false},
      {name("tls_leaf_only"), server,
       "https sending the leaf without its intermediate", Port::LEAF_ONLY,
       "/tls.html", std::nullopt, "SSLCertVerificationError", "", "", false,
       false},
      {name("permanent_redirect_308"), server, "308 to /elsewhere", Port::HTTP,
       "/moved", std::nullopt, "308", "", "", false, false},
  };
}

std::vector<InteropCase> all_cases() {
  std::vector<InteropCase> cases = web_cases(Server::NGINX, "nginx");
  for (InteropCase& c : web_cases(Server::APACHE, "apache")) {
    cases.push_back(c);
  }
  const std::vector<InteropCase> soap = {
      {"php_document_literal", Server::PHP_DOC,
       "SoapServer, document/literal wrapped", Port::HTTP, "add 2,3",
       std::nullopt, "Success", "", "", false, false},
      {"php_rpc_encoded", Server::PHP_RPC, "SoapServer, rpc/encoded",
       Port::HTTP, "add 2,3", std::nullopt, "Success", "", "", false, false},
      {"php_missing_operation", Server::PHP_DOC,
       "an operation the description offers and the service lacks (its "
       "Server fault)",
       Port::HTTP, "missing x", std::nullopt, "Exception", "", "", false,
       false},
      {"soap_lite_rpc_encoded", Server::SOAP_LITE,
       "SOAP::Lite daemon, rpc/encoded, its description served by nginx",
       Port::HTTP, "add 2,3", std::nullopt, "Success", "", "", false, false},
  };
  cases.insert(cases.end(), soap.begin(), soap.end());
  return cases;
}

const std::vector<InteropCase>& interop_cases() {
  static const std::vector<InteropCase> cases = all_cases();
  return cases;
}

// What the daemon stored for a case.
struct Got {
  bool stored = false;
  std::string rc;
  std::string positive;
  std::string negative;
};

std::string describe(const Got& got) {
  if (!got.stored) return "(no record)";
  if (got.positive.empty() && got.negative.empty()) return got.rc;
  return got.rc + " " + got.positive + "/" + got.negative;
}

std::string describe(const InteropCase& c) {
  if (!c.tests) return c.rc;
  return fmt::format("{} {}/{}", c.rc, c.positive, c.negative);
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// Sets an environment variable for the processes started while it lives,
// and puts back what was there before.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* before = std::getenv(name)) before_ = before;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (before_) {
      setenv(name_, before_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> before_;
};

// The pages of the document root.
void write_pages(const std::string& www) {
  std::filesystem::create_directory(www + "/dir");
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(www + "/" + name) << text;
  };
  write("dir/page.html", "<html><body><p>chain end</p></body></html>\n");
  write("tls.html", "<html><body><p>tls page</p></body></html>\n");
  std::string big = "<html><body>\n";
  for (int i = 0; i < 200; ++i) big += "<p>a line worth compressing</p>\n";
  write("big.html", big + "<p>gzip end</p></body></html>\n");
}

// Everything the suite starts, once, and what the daemon stored.
struct Suite {
  // Declared in the order they must start; they end in reverse.
  ScopedTempDir certs_dir;
  ScopedTempDir www_dir;
  ScopedTempDir empty_dir;
  ChainCerts certs;
  std::unique_ptr<WebServer> nginx;
  std::unique_ptr<WebServer> apache;
  std::unique_ptr<PhpSoapServer> php;
  std::unique_ptr<SoapLiteServer> soap_lite;
  std::unique_ptr<RedisServer> redis;
  std::unique_ptr<TrellumListener> listener;
  std::unique_ptr<DaemonWorkspace> workspace;
  std::unique_ptr<ChildProcess> daemon;

  std::string daemon_path;
  bool home_domain = true;
  std::string start_error;  // set when the suite could not start
  std::map<std::string, std::string> keys;  // case name -> record's url
  std::map<std::string, Got> got;           // case name -> record
  std::string daemon_err;
  std::vector<std::string> daemon_log;  // standard output, until the records
  std::map<Server, std::string> access_logs;

  WebServer& web(Server server) {
    return server == Server::NGINX ? *nginx : *apache;
  }

  // The check-list "url" of `c` and the url its record is stored under.
  std::pair<std::string, std::string> entry(const InteropCase& c) {
    std::string wsdl;
    switch (c.server) {
      case Server::NGINX:
      case Server::APACHE: {
        WebServer& w = web(c.server);
        const std::string url = c.port == Port::HTTP    ? w.http(c.path)
                                : c.port == Port::HTTPS ? w.https(c.path)
                                                        : w.leaf_only(c.path);
        return {url, url};
      }
      case Server::PHP_DOC:
        wsdl = php->doc_wsdl();
        break;
      case Server::PHP_RPC:
        wsdl = php->rpc_wsdl();
        break;
      case Server::SOAP_LITE:
        wsdl = nginx->http("/calc.wsdl");
        break;
    }
    const std::string call = c.path;
    const std::string operation = call.substr(0, call.find(' '));
    return {"SOAPCall " + wsdl + " " + call, wsdl + " " + operation};
  }

  void start() {
    certs = make_chain_certs(certs_dir);
    const std::string www = www_dir.path().string();
    write_pages(www);
    soap_lite = std::make_unique<SoapLiteServer>();
    www_dir.write("calc.wsdl", soap_lite->wsdl());
    make_readable(www);
    nginx = std::make_unique<WebServer>(WebServer::Kind::NGINX,
                                        WebSiteFiles{www, certs});
    apache = std::make_unique<WebServer>(WebServer::Kind::APACHE,
                                         WebSiteFiles{www, certs});
    php = std::make_unique<PhpSoapServer>();
    redis = std::make_unique<RedisServer>();
    listener = TrellumListener::on_dedicated_address(5011);
    workspace = std::make_unique<DaemonWorkspace>(*redis, listener->address());

    Json list = Json::array();
    for (const InteropCase& c : interop_cases()) {
      const auto [url, key] = entry(c);
      keys[c.name] = key;
      Json tests = nullptr;
      if (c.tests) {
        tests = {{"positive", {c.tests->first}},
                 {"negative", {c.tests->second}}};
      }
      list.push_back({{"url", url}, {"tests", tests}});
    }
    workspace->write_list(Json{{"urls", list}}.dump());

    daemon_path = env("CORVANE_INTEROP_DAEMON");
    if (daemon_path.empty()) daemon_path = CORVANED_PATH;
    home_domain = env("CORVANE_INTEROP_NO_HOME_DOMAIN").empty();
    // The watched sites are verified against the test CA alone, so that
    // only the intermediate the server sends can complete the chain.
    const ScopedEnv cert_file("SSL_CERT_FILE", test_certs().ca);
    const ScopedEnv cert_dir("SSL_CERT_DIR", empty_dir.path().string());
    std::vector<std::string> argv = {daemon_path,
                                     "--infile",
                                     "list.json",
                                     "--redis",
                                     redis->host(),
                                     "--trellumhost",
                                     listener->address(),
                                     "--cacert",
                                     test_certs().ca,
                                     "--threads",
                                     "4",
                                     "--delay",
                                     "5",
                                     "--timeout",
                                     "5"};
    if (home_domain) argv.insert(argv.end(), {"--home-domain", "127.0.0.1"});
    daemon = std::make_unique<ChildProcess>(argv, workspace->path());

    // A failing SOAP call is stored after its eighth attempt; everything
    // else after its first. A daemon that ended stores nothing more.
    wait_until(
        [&] {
          if (daemon->wait(0ms)) return true;
          for (const auto& [name, key] : keys) {
            if (!workspace->record(key)) return false;
          }
          return true;
        },
        90s);
    for (const auto& [name, key] : keys) {
      Got& g = got[name];
      if (const auto record = workspace->record(key)) {
        g = {true, record->at("rc").get<std::string>(),
             record->at("positive").get<std::string>(),
             record->at("negative").get<std::string>()};
      }
    }
    daemon_err = daemon->err();
    while (auto line = daemon->read_line(0ms)) daemon_log.push_back(*line);
    access_logs[Server::NGINX] = nginx->access_log();
    access_logs[Server::APACHE] = apache->access_log();
  }

  void print_table() const {
    std::cout << fmt::format(
        "interop: daemon {}, {}\n", daemon_path,
        home_domain ? "--home-domain 127.0.0.1" : "no --home-domain");
    for (const InteropCase& c : interop_cases()) {
      std::cout << fmt::format("interop: {:<30} expected {:<26} got {}\n",
                               c.name, describe(c), describe(got.at(c.name)));
    }
    std::cout.flush();
  }
};

Suite* suite = nullptr;

class InteropTest : public ::testing::TestWithParam<InteropCase> {
 protected:
  static void SetUpTestSuite() {
    suite = new Suite;
    try {
      suite->start();
      suite->print_table();
    } catch (const std::exception& e) {
      suite->start_error = e.what();
    }
  }

  static void TearDownTestSuite() {
    delete suite;
    suite = nullptr;
  }
};

TEST_P(InteropTest, StoresExpectedRecord) {
  const InteropCase& c = GetParam();
  ASSERT_EQ(suite->start_error, "");
  const Got& got = suite->got.at(c.name);
  SCOPED_TRACE(c.setup);
  if (c.needs_home_domain && !suite->home_domain) {
    GTEST_SKIP() << "needs --home-domain 127.0.0.1, left off; got "
                 << describe(got);
  }
  ASSERT_TRUE(got.stored) << "no record for " << suite->keys.at(c.name)
                          << "; daemon's errors: " << suite->daemon_err;
  // The daemon's lines about this case's address say why it failed.
  const std::string address =
      suite->keys.at(c.name).substr(0, suite->keys.at(c.name).find(' '));
  std::string lines;
  for (const std::string& line : suite->daemon_log) {
    if (line.find(address) != std::string::npos) lines += line + "\n";
  }
  SCOPED_TRACE("the daemon's lines about " + address + ":\n" + lines);
  EXPECT_EQ(got.rc, c.rc);
  EXPECT_EQ(got.positive, c.positive);
  EXPECT_EQ(got.negative, c.negative);
  if (c.compressed) {
    EXPECT_THAT(suite->access_logs.at(c.server),
                HasSubstr(std::string(c.path) + " gzip"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, InteropTest,
                         ::testing::ValuesIn(interop_cases()),
                         [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace corvane_test
