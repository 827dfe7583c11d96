/*
 * Makes the certificates for the interop suite and runs its servers as child processes. Each
 * constructor builds a command line and passes it to start_until_ready(), which blocks until the
 * process prints an agreed line; only then do the port members give URLs that can be asked. The
 * web servers and PHP listen on ports chosen here, while the Perl daemon reports its own in that
 * line. Certificates and document root must exist before a WebServer is built, because its
 * generated configuration names their paths. Failed steps are reported by exceptions.
 */
#include "tests/interop/servers.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "tests/support/certs.h"
#include "tests/support/ports.h"

namespace corvane_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds READY_TIMEOUT = 20s;

// The account that a web server started as root hands its workers to.
constexpr const char* WORKER_ACCOUNT = "www-data";

// The effective user ID counts, since it decides whether a server may switch its workers to
// another account.
bool running_as_root() { return geteuid() == 0; }

std::string source_path(const std::string& relative) {
  return std::string(CORVANE_SOURCE_DIR) + "/tests/interop/" + relative;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  // Inserting an empty file sets failbit on `text`, which does no harm: str() still returns "", as
  // for a log without requests.
  text << in.rdbuf();
  return text.str();
}

// `args` must not be empty: its first element, the openssl subcommand, names the failed step in
// the error. Relative file names in `args` are resolved in `cwd`.
void openssl(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.cwd = cwd;
  const RunResult result = run_process(argv, options);
  if (result.status != 0) {
    throw std::runtime_error("openssl " + args.front() +
                             " failed: " + result.err);
  }
}

// A P-256 key `name`.key and a certificate `name`.pem for `subject` with
// the extensions `ext`, signed by `issuer`.pem/.key in `dir`.
void issue(const std::string& dir, const std::string& name,
           const std::string& subject, const std::string& issuer_cert,
           const std::string& issuer_key, const std::string& ext,
           const std::string& serial) {
  // The steps pass their results on through files in `dir`: the key signs the request, and the
  // request becomes the certificate.
  openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
           "-out", name + ".key"},
          dir);
  openssl({"req", "-new", "-key", name + ".key", "-subj", subject, "-out",
           name + ".csr"},
          dir);
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before openssl reads it. The extensions are given at signing because `x509 -req` does
  // not copy any from the request by default.
  std::ofstream(dir + "/" + name + ".ext") << ext << "\n";
  // -set_serial rather than -CAcreateserial: the latter writes a serial
  // file beside the CA, which every test of the build tree shares.
  openssl({"x509", "-req", "-in", name + ".csr", "-CA", issuer_cert, "-CAkey",
           issuer_key, "-set_serial", serial, "-days", "30", "-extfile",
           name + ".ext", "-out", name + ".pem"},
          dir);
}

// Starts `argv` and waits for a line holding `ready` on standard error, or
// on standard output when `on_stdout`.
std::unique_ptr<ChildProcess> start_until_ready(
    const std::string& what, const std::vector<std::string>& argv,
    const std::string& ready, bool on_stdout, std::string* ready_line,
    const std::string& cwd = {}) {
  auto process = std::make_unique<ChildProcess>(argv, cwd);
  const std::optional<std::string> line =
      on_stdout ? process->wait_for_line(ready, READY_TIMEOUT)
                : process->wait_for_err_line(ready, READY_TIMEOUT);
  // Throwing also destroys `process`, so a server that never became ready is not left running.
  if (!line) {
    throw std::runtime_error(what + " did not start: " + process->err());
  }
  // Passed only by a caller that needs a value out of the line, such as the port the Perl daemon
  // prints.
  if (ready_line != nullptr) *ready_line = *line;
  return process;
}

// The redirect rules of one nginx server block; `https` is the chain port.
std::string nginx_rules(int https) {
  // Doubled braces come out single, and the result is later inserted as an argument, so its braces
  // are not parsed again. /dir has no rule, which leaves the trailing-slash redirect to nginx
  // itself. The "=" in the /dir/ rule matters: a prefix match would also catch /dir/page.html on
  // the HTTPS port and redirect it to itself without end.
  return fmt::format(
      "    location = /start {{ return 302 /dir; }}\n"
      "    location = /dir/ {{ return 302 "
      "https://127.0.0.1:{}/dir/page.html; }}\n"
      "    location = /moved {{ return 308 /elsewhere; }}\n",
      https);
}

}  // namespace

ChainCerts make_chain_certs(const ScopedTempDir& dir) {
  const std::string where = dir.path().string();
  const TestCerts& root = test_certs();
  // Comes before the leaf, which is signed with the files made here. pathlen:0 lets this CA sign
  // server certificates but no further CA.
  issue(where, "intermediate", "/CN=corvane interop intermediate CA", root.ca,
        root.ca_key,
        "basicConstraints=critical,CA:TRUE,pathlen:0\n"
        "keyUsage=critical,keyCertSign,cRLSign",
        "4101");
  // The issuer's names are relative because openssl runs in `where`. Clients connect by address,
  // so the certificate needs the IP entry in subjectAltName; the common name would not match.
  issue(where, "leaf", "/CN=corvane interop server", "intermediate.pem",
        "intermediate.key",
        "basicConstraints=CA:FALSE\n"
        "keyUsage=critical,digitalSignature\n"
        "extendedKeyUsage=serverAuth\n"
        "subjectAltName=IP:127.0.0.1",
        "4102");
  ChainCerts certs{dir.file("leaf.pem"), dir.file("chain.pem"),
                   dir.file("leaf.key")};
  // The leaf must come first: the servers pair the first certificate with the key and send the
  // rest as the chain.
  dir.write("chain.pem",
            read_file(certs.leaf) + read_file(dir.file("intermediate.pem")));
  return certs;
}

void make_readable(const std::string& path) {
  constexpr auto dir_bits = fs::perms::others_read | fs::perms::others_exec |
                            fs::perms::group_read | fs::perms::group_exec;
  constexpr auto file_bits = fs::perms::others_read | fs::perms::group_read;
  // The iterator below does not visit `path` itself, so it is handled here. Bits are only added,
  // and the parents of `path` stay as they are.
  fs::permissions(path, dir_bits, fs::perm_options::add);
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    fs::permissions(entry.path(), entry.is_directory() ? dir_bits : file_bits,
                    fs::perm_options::add);
  }
}

// config() reads the kind, the directory and all three ports, so they must be set before the body
// runs. `files` is not kept, but the files it names must outlive the server, which reads the pages
// on request.
WebServer::WebServer(Kind kind, const WebSiteFiles& files)
    : kind_(kind),
      http_port_(unused_loopback_port()),
      https_port_(unused_loopback_port()),
      leaf_only_port_(unused_loopback_port()) {
  const std::string conf = dir_.write(
      kind == Kind::NGINX ? "nginx.conf" : "httpd.conf", config(files));
  // The workers of a server started as root read the logs' directory too.
  make_readable(dir_.path().string());
  std::vector<std::string> argv;
  std::string ready;
  if (kind == Kind::NGINX) {
    // nginx creates the directories configured below tmp, but not tmp itself.
    fs::create_directory(dir_.file("tmp"));
    argv = {"nginx", "-p", dir_.path().string(), "-c", conf, "-e", "stderr"};
    // Logged once every listening socket is bound.
    ready = "start worker processes";
  } else {
    // -DFOREGROUND keeps Apache from detaching, so that `process_` is the server itself; "daemon
    // off" does this for nginx. Both readiness lines are logged at notice level, so a stricter log
    // level in config() would make the constructor time out.
    argv = {"/usr/sbin/apache2", "-f", conf, "-DFOREGROUND"};
    ready = "resuming normal operations";
  }
  process_ = start_until_ready(name(), argv, ready, false, nullptr);
}

// `process_` is the last member and is destroyed first, so the server has ended before `dir_`,
// which holds its configuration and logs, goes.
WebServer::~WebServer() = default;

// Both branches must give the same answers on the HTTP and HTTPS ports, so a changed rule belongs
// in both. In the templates single braces are fmt placeholders and doubled ones are literal.
std::string WebServer::config(const WebSiteFiles& files) const {
  const std::string dir = dir_.path().string();
  // An unprivileged server cannot change account, so the user directive is written for root only.
  const bool root = running_as_root();
  if (kind_ == Kind::NGINX) {
    const std::string rules = nginx_rules(https_port_);
    return fmt::format(
        R"(daemon off;
worker_processes 1;
{user}pid {dir}/nginx.pid;
error_log stderr notice;
events {{ worker_connections 256; }}
http {{
  log_format encoding '$uri $sent_http_content_encoding';
  access_log {dir}/access.log encoding;
  client_body_temp_path {dir}/tmp/body;
  proxy_temp_path {dir}/tmp/proxy;
  fastcgi_temp_path {dir}/tmp/fastcgi;
  uwsgi_temp_path {dir}/tmp/uwsgi;
  scgi_temp_path {dir}/tmp/scgi;
  types {{ text/html html; text/xml wsdl; }}
  root {www};
  # Its own redirects keep the Location a browser would resolve: relative.
  absolute_redirect off;
  gzip on;
  gzip_min_length 1;
  ssl_session_cache off;
  ssl_session_tickets off;
  server {{
    listen 127.0.0.1:{http};
{rules}  }}
  server {{
    listen 127.0.0.1:{https} ssl;
    ssl_certificate {chain};
    ssl_certificate_key {key};
{rules}  }}
  server {{
    listen 127.0.0.1:{leaf_only} ssl;
    ssl_certificate {leaf};
    ssl_certificate_key {key};
  }}
}}
)",
        fmt::arg("user",
                 root ? fmt::format("user {0} {0};\n", WORKER_ACCOUNT) : ""),
        fmt::arg("dir", dir), fmt::arg("www", files.www),
        fmt::arg("http", http_port_), fmt::arg("https", https_port_),
        fmt::arg("leaf_only", leaf_only_port_), fmt::arg("rules", rules),
        fmt::arg("chain", files.certs.leaf_and_intermediate),
        fmt::arg("leaf", files.certs.leaf), fmt::arg("key", files.certs.key));
  }
  // Apache's Redirect makes a path target absolute with the request's host,
  // whatever the directive says; that is what the checks then see.
  return fmt::format(
      R"(ServerRoot /usr/lib/apache2
LoadModule mpm_event_module modules/mod_mpm_event.so
LoadModule authz_core_module modules/mod_authz_core.so
LoadModule alias_module modules/mod_alias.so
LoadModule dir_module modules/mod_dir.so
LoadModule mime_module modules/mod_mime.so
LoadModule filter_module modules/mod_filter.so
LoadModule deflate_module modules/mod_deflate.so
LoadModule ssl_module modules/mod_ssl.so
{user}ServerName 127.0.0.1
Listen 127.0.0.1:{http}
Listen 127.0.0.1:{https}
Listen 127.0.0.1:{leaf_only}
PidFile {dir}/httpd.pid
DefaultRuntimeDir {dir}
ErrorLog /dev/stderr
LogLevel notice
LogFormat "%U %{{Content-Encoding}}o" encoding
CustomLog {dir}/access.log encoding
TypesConfig /dev/null
AddType text/html .html
AddType text/xml .wsdl
DocumentRoot {www}
<Directory {www}>
  Require all granted
</Directory>
Redirect 302 /start /dir
RedirectMatch 302 ^/dir/$ https://127.0.0.1:{https}/dir/page.html
Redirect 308 /moved /elsewhere
AddOutputFilterByType DEFLATE text/html
SSLSessionCache none
<VirtualHost 127.0.0.1:{https}>
  SSLEngine on
  SSLCertificateFile {chain}
  SSLCertificateKeyFile {key}
</VirtualHost>
<VirtualHost 127.0.0.1:{leaf_only}>
  SSLEngine on
  SSLCertificateFile {leaf}
  SSLCertificateKeyFile {key}
</VirtualHost>
)",
      fmt::arg(
          "user",
          root ? fmt::format("User {0}\nGroup {0}\n", WORKER_ACCOUNT) : ""),
      fmt::arg("dir", dir), fmt::arg("www", files.www),
      fmt::arg("http", http_port_), fmt::arg("https", https_port_),
      fmt::arg("leaf_only", leaf_only_port_),
      fmt::arg("chain", files.certs.leaf_and_intermediate),
      fmt::arg("leaf", files.certs.leaf), fmt::arg("key", files.certs.key));
}

std::string WebServer::http(const std::string& path) const {
  return fmt::format("http://127.0.0.1:{}{}", http_port_, path);
}

std::string WebServer::https(const std::string& path) const {
  return fmt::format("https://127.0.0.1:{}{}", https_port_, path);
}

// A client that trusts only the root gets nothing here that links the leaf to it.
std::string WebServer::leaf_only(const std::string& path) const {
  return fmt::format("https://127.0.0.1:{}{}", leaf_only_port_, path);
}

// Reads the file anew on each call. Servers log a request after answering it, so the newest line
// can lag slightly behind the response.
std::string WebServer::access_log() const {
  return read_file(dir_.file("access.log"));
}

// "router.php" is relative to the php source directory, which is passed as the working directory.
PhpSoapServer::PhpSoapServer() : port_(unused_loopback_port()) {
  // -q leaves out a log line per request, which nobody would read.
  process_ = start_until_ready(
      "php -S",
      {"php", "-q", "-S", fmt::format("127.0.0.1:{}", port_), "router.php"},
      "Development Server", false, nullptr, source_path("php"));
}

std::string PhpSoapServer::doc_wsdl() const {
  return fmt::format("http://127.0.0.1:{}/doc?wsdl", port_);
}

std::string PhpSoapServer::rpc_wsdl() const {
  return fmt::format("http://127.0.0.1:{}/rpc?wsdl", port_);
}

SoapLiteServer::SoapLiteServer() {
  std::string line;
  process_ = start_until_ready("soap_lite/calc.pl",
                               {"perl", source_path("soap_lite/calc.pl")},
                               "ready ", true, &line);
  // The wait matched "ready ", so find() succeeds, and 6 is the length of that text. "ready 40123"
  // leaves "40123"; std::stoi ignores what follows the digits and throws if none come first.
  port_ = std::stoi(line.substr(line.find("ready ") + 6));
}

std::string SoapLiteServer::wsdl() const {
  std::string text = read_file(source_path("soap_lite/calc.wsdl"));
  const std::string base = fmt::format("http://127.0.0.1:{}", port_);
  const std::string mark = "@BASE@";
  // Replaces the first mark only. The template must contain it: otherwise find() returns npos and
  // replace() throws std::out_of_range.
  text.replace(text.find(mark), mark.size(), base);
  return text;
}

}  // namespace corvane_test
