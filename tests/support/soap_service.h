// A real SOAP 1.1 service on loopback for the tests: the spyne service in
// tests/support/soap_service.py, run with /usr/bin/python3 on a port the
// system picks.
//
// It offers a document/literal service (/doc), an rpc/literal one (/rpc)
// and answers that a test sets up itself (/canned/NAME); the script's own
// comment lists the operations. The object owns the process: the
// constructor returns once the service accepts requests, the destructor
// ends it by its PID. Not thread safe; the service itself takes requests
// from any number of threads at once.
#ifndef TESTS_SUPPORT_SOAP_SERVICE_H_
#define TESTS_SUPPORT_SOAP_SERVICE_H_

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace corvane_test {

// One POST that reached a canned address.
struct CannedRequest {
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Whether the service speaks TLS, and with which certificate from
// test_certs(): the trusted server certificate, one from a CA nobody
// trusts, or a trusted one for another host name.
enum class SoapServiceTls { NONE, TRUSTED, UNTRUSTED, WRONG_NAME };

// A description of the service's echo operation, written by hand so that a
// test can serve it through can() slowly, late or not at all while the
// service itself runs.
inline constexpr const char* ECHO_WSDL = R"(<?xml version="1.0"?>
<definitions xmlns="http://schemas.xmlsoap.org/wsdl/"
    xmlns:soap="http://schemas.xmlsoap.org/wsdl/soap/"
    xmlns:xsd="http://www.w3.org/2001/XMLSchema"
    xmlns:tns="urn:corvane:test" targetNamespace="urn:corvane:test">
  <types>
    <xsd:schema targetNamespace="urn:corvane:test"
        elementFormDefault="qualified">
      <xsd:element name="echo"><xsd:complexType><xsd:sequence>
        <xsd:element name="s" type="xsd:string"/>
      </xsd:sequence></xsd:complexType></xsd:element>
    </xsd:schema>
  </types>
  <message name="echoIn"><part name="p" element="tns:echo"/></message>
  <portType name="PT"><operation name="echo"><input message="tns:echoIn"/>
  </operation></portType>
  <binding name="B" type="tns:PT">
    <soap:binding transport="http://schemas.xmlsoap.org/soap/http"/>
    <operation name="echo"><soap:operation soapAction="echo"/></operation>
  </binding>
  <service name="S"><port name="P" binding="tns:B">
    <soap:address location="@BASE@/doc"/></port></service>
</definitions>
)";

class SoapService {
 public:
  // Starts the service, over TLS when `tls` asks for it. Waits at most 30
  // seconds for it to be ready; throws std::runtime_error, with what the
  // service wrote to its error stream, when it is not.
  explicit SoapService(SoapServiceTls tls = SoapServiceTls::NONE);
  SoapService(const SoapService&) = delete;
  SoapService& operator=(const SoapService&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (https with TLS).
  std::string base() const;
  std::string doc_wsdl() const { return base() + "/doc?wsdl"; }
  std::string rpc_wsdl() const { return base() + "/rpc?wsdl"; }
  std::string canned_url(const std::string& name) const {
    return base() + "/canned/" + name;
  }

  // Makes a GET or a POST ("get", "post") of /canned/NAME answer with
  // `status` and `body` after `delay_seconds`. "@BASE@" in the body becomes
  // base(). Takes effect for the next request.
  void can(const std::string& name, const std::string& method, int status,
           const std::string& body, double delay_seconds = 0,
           const std::string& content_type = "text/xml");
  // Makes that address answer 404 again.
  void uncan(const std::string& name, const std::string& method);
  // The last POST of /canned/NAME, or nullopt when none came.
  std::optional<CannedRequest> last_request(const std::string& name) const;

  // How many calls of `operation` reached the document/literal service so
  // far. A call is counted before it is answered, so every call whose
  // answer a client has seen is in the count.
  std::size_t doc_calls(const std::string& operation) const;

 private:
  ScopedTempDir canned_;
  SoapServiceTls tls_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

// `text` with its first `from` replaced by `to`; a test failure when `text`
// holds no `from`. For editing a description in a test.
std::string replaced(std::string text, std::string_view from,
                     std::string_view to);

// ECHO_WSDL with its service on an address nobody posts to.
std::string echo_wsdl();

}  // namespace corvane_test

#endif  // TESTS_SUPPORT_SOAP_SERVICE_H_
