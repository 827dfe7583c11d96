#include "corvaned/soap_client.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "corvaned/http_fetch.h"
#include "tests/support/certs.h"
#include "tests/support/soap_service.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_site.h"

namespace corvaned {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// --- descriptions at hand ----------------------------------------------------

using corvane_test::echo_wsdl;
using corvane_test::replaced;

TEST(SoapClientDescriptionTest, LooksOperationsUpByExactName) {
  const auto client = SoapClient::from_wsdl(echo_wsdl(), {});
  EXPECT_EQ(client->endpoint(), "http://127.0.0.1:9/doc");
  EXPECT_EQ(client->operation("echo").soap_action, "echo");
  const struct {
    std::string wsdl;
    const char* name;
    const char* error;
  } cases[] = {
      {echo_wsdl(), "missing", "the service has no operation \"missing\""},
      {echo_wsdl(), "Echo", "the service has no operation \"Echo\""},
      // Listed by the description, but in a form this client can't call.
      {replaced(echo_wsdl(), "soapAction=\"echo\"",
                "soapAction=\"echo\" style=\"rpc\""),
       "echo",
       "operation \"echo\" can't be called: rpc/literal part \"p\" names an "
       "element, not a type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto built = SoapClient::from_wsdl(c.wsdl, {});
    try {
      built->operation(c.name);
      ADD_FAILURE() << "found";
    } catch (const SoapValueError& e) {
      ADD_FAILURE() << "wrong kind: " << e.what();
    } catch (const SoapError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// --- a real service ----------------------------------------------------------

class SoapClientServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new corvane_test::SoapService; }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  static std::unique_ptr<SoapClient> doc_client(long timeout = 10) {
    SoapClientOptions options;
    options.timeout = timeout;
    return SoapClient::build(service_->doc_wsdl(), options);
  }

  static std::string call(const SoapClient& client, const std::string& name,
                          const std::vector<std::string>& arguments) {
    return client.call(client.operation(name), arguments);
  }

  static corvane_test::SoapService* service_;
};

corvane_test::SoapService* SoapClientServiceTest::service_ = nullptr;

TEST_F(SoapClientServiceTest, DocumentLiteralCallsReturnTheAnswerText) {
  const auto client = doc_client();
  EXPECT_EQ(client->endpoint(), service_->base() + "/doc");
  EXPECT_EQ(call(*client, "add", {"2", "40"}), "42");
  EXPECT_EQ(call(*client, "empty", {}), "");
  // One empty argument is how an entry names no arguments.
  EXPECT_EQ(call(*client, "empty", {""}), "");
  EXPECT_EQ(call(*client, "typed",
                 {"-5", "9223372036854775807", "7", "1.25", "1e3", "-INF",
                  "false", "2024-02-29", "2024-02-29T12:00:00Z"}),
            "");
}

TEST_F(SoapClientServiceTest, ArgumentsArriveExactlyAsGiven) {
  const auto client = doc_client();
  for (const std::string text :
       {"", "plain", " lead and trail ", "<tag> & \"quotes\" 'x' ]]>",
        "line\nbreak\r\nand\ttab",
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"}) {
    EXPECT_EQ(call(*client, "echo", {text}), text);
  }
}

TEST_F(SoapClientServiceTest, RpcLiteralCallsReturnTheAnswerText) {
  SoapClientOptions options;
  options.timeout = 10;
  const auto client = SoapClient::build(service_->rpc_wsdl(), options);
  EXPECT_EQ(client->operation("add").style, SoapStyle::RPC);
  EXPECT_EQ(call(*client, "add", {"20", "22"}), "42");
  EXPECT_EQ(call(*client, "echo", {"a<b&c"}), "a<b&c");
}

struct FailureCase {
  const char* operation;
  std::vector<std::string> arguments;
  bool value_error;
  const char* message;
};

TEST_F(SoapClientServiceTest, FailuresAreToldApart) {
  const FailureCase cases[] = {
      {"add", {"x", "1"}, true, "argument 1 (a) \"x\" is not a valid xsd:int"},
      {"add", {"1", "2", "3"}, true, "add takes 2 argument(s), 3 given"},
      {"empty", {"x"}, true, "empty takes 0 argument(s), 1 given"},
      {"typed", {"1", "2", "3", "4", "5", "6", "yes"}, true, "xsd:boolean"},
      {"typed",
       {"1", "2", "3", "4", "5", "6", "1", "2024-02-30"},
       true,
       "xsd:date"},
      {"echo", {std::string("nul\0here", 8)}, true, "XML can't carry"},
      {"echo", {"bell\x07"}, true, "XML can't carry"},
      {"echo", {"\xff\xfe"}, true, "XML can't carry"},
      {"reject", {"x"}, true, "Client.InvalidInput"},
      // The schema lets blanks around an int collapse away, so " 2" is
      // sent; this service's validator refuses it all the same.
      {"add", {"1", " 2"}, true, "Client.SchemaValidationError"},
      {"crash", {""}, false, "fault soap11env:Server"},
      // The service adds None to 1: its own failure, not a value refused.
      {"add", {"1"}, false, "Server"},
  };
  const auto client = doc_client();
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.operation);
    try {
      call(*client, c.operation, c.arguments);
      ADD_FAILURE() << "returned";
    } catch (const SoapValueError& e) {
      EXPECT_TRUE(c.value_error) << e.what();
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    } catch (const SoapError& e) {
      EXPECT_FALSE(c.value_error) << e.what();
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

TEST_F(SoapClientServiceTest, WsdlThatCannotBeFetchedFailsTheBuild) {
  const std::string cases[][2] = {
      {service_->base() + "/nowhere?wsdl", "HTTP status 404"},
      {"ftp://127.0.0.1:1/x.wsdl", "fetching the WSDL"},
      {"http://127.0.0.1:1/x.wsdl", "fetching the WSDL: Couldn't connect"},
  };
  for (const auto& [address, message] : cases) {
    try {
      SoapClient::build(address, {});
      ADD_FAILURE() << address;
    } catch (const SoapError& e) {
      EXPECT_THAT(e.what(), HasSubstr(message)) << address;
    }
  }
}

// Routes of redirects towards the service's description at `wsdl`.
void add_redirects(httplib::Server& server, const std::string& wsdl) {
  // /hop/N: N relative redirects, then one to the description.
  server.Get(R"(/hop/(\d+))", [wsdl](const httplib::Request& req,
                                     httplib::Response& res) {
    const int n = std::stoi(req.matches[1]);
    res.status = 302;
    res.set_header("Location", n == 1 ? wsdl : fmt::format("../hop/{}", n - 1));
  });
  // /status/S: status S pointing at the description.
  server.Get(R"(/status/(\d+))",
             [wsdl](const httplib::Request& req, httplib::Response& res) {
               res.status = std::stoi(req.matches[1]);
               res.set_header("Location", wsdl);
             });
  server.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "ftp://127.0.0.1:1/x.wsdl");
  });
  server.Get("/no-location", [](const httplib::Request&,
                                httplib::Response& res) { res.status = 302; });
}

TEST_F(SoapClientServiceTest, WsdlFetchFollowsAtMostFiveRedirects) {
  corvane_test::TestSite redirects;
  add_redirects(redirects.server(), service_->doc_wsdl());
  redirects.start();
  const struct {
    const char* path;
    std::size_t requests;  // GETs that the redirect site answers
    const char* error;     // nullptr: the client is built
  } cases[] = {
      {"/hop/5", 5, nullptr},
      // An address that RFC 3986 does not allow raw, as libcurl fetches it.
      {"/hop/2?v[]={a|b}", 2, nullptr},
      {"/hop/6", 6, "fetching the WSDL: more than 5 redirects"},
      {"/status/301", 1, nullptr},
      {"/status/303", 1, nullptr},
      {"/status/307", 1, nullptr},
      {"/status/308", 1, nullptr},
      {"/status/300", 1, "HTTP status 300"},
      {"/no-location", 1, "HTTP status 302"},
      {"/to-ftp", 1, "a redirect's target is not an http or https URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The site records a request before it answers, so the count is
    // complete once the client has its answer.
    const std::size_t before = redirects.requests().size();
    try {
      const auto client = SoapClient::build(redirects.url(c.path), {});
      EXPECT_EQ(c.error, nullptr);
      EXPECT_EQ(client->endpoint(), service_->base() + "/doc");
    } catch (const SoapError& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
    EXPECT_EQ(redirects.requests().size() - before, c.requests);
  }
}

TEST_F(SoapClientServiceTest, TimeoutBoundsAWaitForTheAnswer) {
  const auto client = doc_client(1);
  const auto begin = std::chrono::steady_clock::now();
  try {
    call(*client, "sleep", {"20"});
    ADD_FAILURE() << "returned";
  } catch (const SoapValueError& e) {
    ADD_FAILURE() << e.what();
  } catch (const SoapError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Timeout"));
  }
  // One second of silence ends it, give or take curl's one-second ticks;
  // an average over a window of seconds would take several more.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));
}

// --- answers set up by the test ---------------------------------------------

// A small document/literal description whose service is the canned
// address "call".
constexpr const char* CANNED_WSDL = R"(<?xml version="1.0"?>
<definitions xmlns="http://schemas.xmlsoap.org/wsdl/"
    xmlns:soap="http://schemas.xmlsoap.org/wsdl/soap/"
    xmlns:xsd="http://www.w3.org/2001/XMLSchema"
    xmlns:tns="urn:c" targetNamespace="urn:c">
  <types><xsd:schema targetNamespace="urn:c" elementFormDefault="qualified">
    <xsd:element name="put"><xsd:complexType><xsd:sequence>
      <xsd:element name="k" type="xsd:string"/>
      <xsd:element name="v" type="xsd:int"/>
    </xsd:sequence></xsd:complexType></xsd:element>
  </xsd:schema></types>
  <message name="putIn"><part name="p" element="tns:put"/></message>
  <portType name="PT"><operation name="put"><input message="tns:putIn"/>
  </operation></portType>
  <binding name="B" type="tns:PT">
    <soap:binding transport="http://schemas.xmlsoap.org/soap/http"/>
    <operation name="put"><soap:operation soapAction="urn:c#put"/></operation>
  </binding>
  <service name="S"><port name="P" binding="tns:B">
    <soap:address location="@BASE@/canned/call"/></port></service>
</definitions>
)";

constexpr const char* ENVELOPE_HEAD =
    "<e:Envelope xmlns:e='http://schemas.xmlsoap.org/soap/envelope/'>"
    "<e:Body>";
constexpr const char* ENVELOPE_TAIL = "</e:Body></e:Envelope>";

std::string envelope(const std::string& body) {
  return ENVELOPE_HEAD + body + ENVELOPE_TAIL;
}

std::string fault(const std::string& code) {
  return envelope("<e:Fault><faultcode>" + code +
                  "</faultcode><faultstring>why</faultstring></e:Fault>");
}

class SoapClientAnswerTest : public SoapClientServiceTest {
 protected:
  void SetUp() override {
    service_->can("wsdl", "get", 200, CANNED_WSDL);
    client_ = SoapClient::build(service_->canned_url("wsdl"), {});
  }
  std::unique_ptr<SoapClient> client_;
};

TEST_F(SoapClientAnswerTest, PostsAnEnvelopeWithTheSoap11Headers) {
  service_->can("call", "post", 200, envelope("<r>ok</r>"));
  EXPECT_EQ(call(*client_, "put", {"a<&>b", "7"}), "ok");
  const auto request = service_->last_request("call");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->headers.at("content-type"), "text/xml; charset=utf-8");
  EXPECT_EQ(request->headers.at("soapaction"), "\"urn:c#put\"");
  // The call is its client's only request, and says so.
  EXPECT_EQ(request->headers.at("connection"), "close");
  EXPECT_THAT(request->body,
              HasSubstr("<soap:Envelope "
                        "xmlns:soap=\"http://schemas.xmlsoap.org/soap/"
                        "envelope/\"><soap:Body><n:put xmlns:n=\"urn:c\">"
                        "<n:k>a&lt;&amp;&gt;b</n:k><n:v>7</n:v></n:put>"
                        "</soap:Body></soap:Envelope>"));
  // Fewer arguments leave the later parameters out.
  call(*client_, "put", {"only"});
  EXPECT_THAT(service_->last_request("call")->body,
              HasSubstr("<n:put xmlns:n=\"urn:c\"><n:k>only</n:k></n:put>"));
}

TEST_F(SoapClientAnswerTest, DecodesTheCharsetThatTheAnswerDeclares) {
  // Declared only in the header: the document itself names no encoding.
  service_->can("call", "post", 200, envelope("<r>caf\xc3\xa9</r>"), 0,
                "text/xml; charset=iso-8859-1");
  EXPECT_EQ(call(*client_, "put", {"k", "1"}), "caf\xc3\xa9");
}

struct AnswerCase {
  const char* label;
  int status;
  std::string body;
  // Exactly one of these: the returned text, or the error.
  const char* returns;
  bool value_error = false;
  const char* message = "";
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.label; }

class SoapClientAnswerTableTest
    : public SoapClientAnswerTest,
      public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(SoapClientAnswerTableTest, ReadsTheAnswer) {
  const AnswerCase& c = GetParam();
  service_->can("call", "post", c.status, c.body);
  try {
    const std::string got = call(*client_, "put", {"k", "1"});
    ASSERT_NE(c.returns, nullptr) << "returned " << got;
    EXPECT_EQ(got, c.returns);
  } catch (const SoapValueError& e) {
    EXPECT_EQ(c.returns, nullptr);
    EXPECT_TRUE(c.value_error) << e.what();
    EXPECT_THAT(e.what(), HasSubstr(c.message));
  } catch (const SoapError& e) {
    EXPECT_EQ(c.returns, nullptr);
    EXPECT_FALSE(c.value_error) << e.what();
    EXPECT_THAT(e.what(), HasSubstr(c.message));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SoapClientAnswerTableTest,
    ::testing::Values(
        AnswerCase{"Value", 200, envelope("<r><x>4</x><y>2</y></r>"), "42"},
        AnswerCase{"HeaderThenBody", 200,
                   "<e:Envelope "
                   "xmlns:e='http://schemas.xmlsoap.org/soap/envelope/'>"
                   "<e:Header><h>no</h></e:Header><e:Body><r>yes</r>"
                   "</e:Body></e:Envelope>",
                   "yes"},
        AnswerCase{"EmptyBody", 200, envelope(""), ""},
        AnswerCase{"OneWayAccepted", 202, "", ""},
        AnswerCase{"ClientFault", 500, fault("e:Client"), nullptr, true,
                   "fault e:Client: why"},
        AnswerCase{"RefinedClientFault", 500, fault("e:Client.Bad.Input"),
                   nullptr, true, "Client.Bad.Input"},
        AnswerCase{"UnprefixedClientFault", 500, fault("Client"), nullptr, true,
                   "Client"},
        AnswerCase{"FaultOn200", 200, fault("e:Client"), nullptr, true,
                   "Client"},
        AnswerCase{"ServerFault", 500, fault("e:Server"), nullptr, false,
                   "fault e:Server: why"},
        AnswerCase{"ClientLookalike", 500, fault("e:Clientele"), nullptr, false,
                   "Clientele"},
        AnswerCase{"ForeignClientCode", 500,
                   envelope("<e:Fault xmlns:x='urn:x'><faultcode>x:Client"
                            "</faultcode></e:Fault>"),
                   nullptr, false, "x:Client"},
        AnswerCase{"NotXml", 200, "hello", nullptr, false, "not well-formed"},
        AnswerCase{"NotEnvelope", 200, "<html/>", nullptr, false,
                   "not a SOAP envelope"},
        AnswerCase{"NoBody", 200,
                   "<e:Envelope "
                   "xmlns:e='http://schemas.xmlsoap.org/soap/envelope/'/>",
                   nullptr, false, "no Body"},
        AnswerCase{"Soap12", 200,
                   "<e:Envelope xmlns:e='http://www.w3.org/2003/05/"
                   "soap-envelope'><e:Body/></e:Envelope>",
                   nullptr, false, "SOAP 1.2"},
        AnswerCase{
            "DocumentType", 200,
            "<!DOCTYPE e:Envelope [<!ENTITY x 'y'>]>" + envelope("<r>&x;</r>"),
            nullptr, false, "document type declaration"},
        AnswerCase{"EmptyOn200", 200, "", nullptr, false, "empty"},
        AnswerCase{"NotFound", 404, "<html>gone</html>", nullptr, false,
                   "HTTP status 404"},
        AnswerCase{"ErrorWithoutFault", 500, envelope("<r>ok</r>"), nullptr,
                   false, "HTTP status 500"}),
    [](const auto& p) { return std::string(p.param.label); });

// --- descriptions in several documents, and rpc/encoded -------------------

// A JAX-WS-style service on a site of the test's own: GET /calc?wsdl is the
// description, whose types are in GET /calc?xsd=1, named relatively;
// POST /calc answers every call with 42 and keeps the request body.
constexpr const char* JAXWS_WSDL = R"(<?xml version="1.0"?>
<definitions xmlns="http://schemas.xmlsoap.org/wsdl/"
    xmlns:soap="http://schemas.xmlsoap.org/wsdl/soap/"
    xmlns:xsd="http://www.w3.org/2001/XMLSchema"
    xmlns:tns="http://calc/" targetNamespace="http://calc/" name="Calc">
  <types><xsd:schema>
    <xsd:import namespace="http://calc/" schemaLocation="@XSD@"/>
  </xsd:schema></types>
  <message name="add"><part name="parameters" element="tns:add"/></message>
  <portType name="Calc"><operation name="add"><input message="tns:add"/>
  </operation></portType>
  <binding name="CalcPortBinding" type="tns:Calc">
    <soap:binding transport="http://schemas.xmlsoap.org/soap/http"
        style="document"/>
    <operation name="add"><soap:operation soapAction=""/>
      <input><soap:body use="literal"/></input></operation>
  </binding>
  <service name="Calc"><port name="CalcPort" binding="tns:CalcPortBinding">
    <soap:address location="@BASE@/calc"/></port></service>
</definitions>
)";

constexpr const char* JAXWS_XSD = R"(<?xml version="1.0"?>
<xs:schema xmlns:tns="http://calc/" xmlns:xs="http://www.w3.org/2001/XMLSchema"
    version="1.0" targetNamespace="http://calc/">
  <xs:element name="add" type="tns:add"/>
  <xs:complexType name="add"><xs:sequence>
    <xs:element name="arg0" type="xs:int"/>
    <xs:element name="arg1" type="xs:int"/>
  </xs:sequence></xs:complexType>
</xs:schema>
)";

// An rpc/encoded description as SOAP::Lite and PHP services publish them.
constexpr const char* ENCODED_WSDL = R"(<?xml version="1.0"?>
<definitions xmlns="http://schemas.xmlsoap.org/wsdl/"
    xmlns:soap="http://schemas.xmlsoap.org/wsdl/soap/"
    xmlns:xsd="http://www.w3.org/2001/XMLSchema"
    xmlns:enc="http://schemas.xmlsoap.org/soap/encoding/"
    xmlns:tns="urn:Calc" targetNamespace="urn:Calc">
  <message name="addRequest">
    <part name="a" type="xsd:int"/><part name="s" type="enc:string"/>
    <part name="any" type="xsd:anyType"/>
  </message>
  <portType name="CalcPort"><operation name="add">
    <input message="tns:addRequest"/></operation></portType>
  <binding name="CalcBinding" type="tns:CalcPort">
    <soap:binding style="rpc" transport="http://schemas.xmlsoap.org/soap/http"/>
    <operation name="add"><soap:operation soapAction="urn:Calc#add"/>
      <input><soap:body use="encoded" namespace="urn:Calc"
          encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"/></input>
    </operation>
  </binding>
  <service name="Calc"><port name="CalcPort" binding="tns:CalcBinding">
    <soap:address location="@BASE@/calc"/></port></service>
</definitions>
)";

class SoapClientDocumentsTest : public ::testing::Test {
 protected:
  SoapClientDocumentsTest() {
    site_.server().Get(
        "/calc", [this](const httplib::Request& req, httplib::Response& res) {
          std::string text;
          if (req.has_param("wsdl")) {
            text = replaced(wsdl_, "@BASE@", site_.url(""));
            if (const auto at = text.find("@XSD@"); at != std::string::npos) {
              text.replace(at, 5, xsd_location_);
            }
          } else if (req.get_param_value("xsd") == "1") {
            text = xsd_;
          } else {
            res.status = 404;
            return;
          }
          res.set_content(text, "text/xml");
        });
    // /moved/...: the same address one level up, after a redirect.
    site_.server().Get(R"(/moved/.*)", [](const httplib::Request& req,
                                          httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", req.target.substr(std::size("/moved") - 1));
    });
    site_.server().Post(
        "/calc", [this](const httplib::Request& req, httplib::Response& res) {
          const std::lock_guard<std::mutex> lock(mu_);
          posted_ = req.body;
          res.set_content(envelope("<r><return>42</return></r>"), "text/xml");
        });
    site_.start();
  }

  static std::string call(const SoapClient& client, const std::string& name,
                          const std::vector<std::string>& arguments) {
    return client.call(client.operation(name), arguments);
  }

  std::string posted() {
    const std::lock_guard<std::mutex> lock(mu_);
    return posted_;
  }

  // The targets of the GETs that the site answered, in order.
  std::vector<std::string> gets() const {
    std::vector<std::string> targets;
    for (const auto& r : site_.requests()) {
      if (r.method == "GET") targets.push_back(r.target);
    }
    return targets;
  }

  // Set before a build.
  std::string wsdl_ = JAXWS_WSDL;
  std::string xsd_ = JAXWS_XSD;
  std::string xsd_location_ = "?xsd=1";

  corvane_test::TestSite site_;
  std::mutex mu_;
  std::string posted_;  // guarded by mu_
};

TEST_F(SoapClientDocumentsTest, CallsAServiceWhoseTypesComeFromItsXsd) {
  const auto client = SoapClient::build(site_.url("/calc?wsdl"), {});
  EXPECT_EQ(client->endpoint(), site_.url("/calc"));
  EXPECT_EQ(call(*client, "add", {"40", "2"}), "42");
  EXPECT_THAT(posted(), HasSubstr("<soap:Body><n:add xmlns:n=\"http://calc/\">"
                                  "<arg0>40</arg0><arg1>2</arg1></n:add>"
                                  "</soap:Body>"));
  EXPECT_THAT(gets(), ElementsAre("/calc?wsdl", "/calc?xsd=1"));
}

// After a redirect, the description's references resolve against where it
// was read, not where it was asked for.
TEST_F(SoapClientDocumentsTest, ReferencesResolveAgainstTheAddressReadAfter) {
  xsd_location_ = "calc?xsd=1";
  const auto client = SoapClient::build(site_.url("/moved/calc?wsdl"), {});
  EXPECT_EQ(call(*client, "add", {"1", "2"}), "42");
  EXPECT_THAT(gets(),
              ElementsAre("/moved/calc?wsdl", "/calc?wsdl", "/calc?xsd=1"));
}

// Imported documents are fetched as the WSDL is: http(s) only, redirects
// followed, a status other than 200 refused; the message names the document
// with its password masked, and the bound that it would pass.
TEST_F(SoapClientDocumentsTest, ImportsAreFetchedAsTheWsdlIs) {
  const std::string base = site_.url("");
  const std::string root_size = std::to_string(
      replaced(replaced(JAXWS_WSDL, "@XSD@", "?xsd=1"), "@BASE@", base).size());
  const struct {
    std::string location;
    std::size_t max_total_bytes;
    std::string error;  // empty: built
  } cases[] = {
      {"?xsd=1", MAX_WSDL_BYTES, ""},
      {"/moved/calc?xsd=1", MAX_WSDL_BYTES, ""},
      {"?xsd=2", MAX_WSDL_BYTES,
       "fetching " + base + "/calc?xsd=2: HTTP status 404"},
      {"ftp://127.0.0.1:1/x.xsd", MAX_WSDL_BYTES,
       "fetching ftp://127.0.0.1:1/x.xsd: the address is not an http or "
       "https URL"},
      {"http://user:secret@127.0.0.1:1/x.xsd", MAX_WSDL_BYTES,
       "fetching http://user:***@127.0.0.1:1/x.xsd: Couldn't connect"},
      // The schema is longer than the room that the description leaves.
      {"?xsd=1", std::stoul(root_size) + 100,
       base + "/calc?xsd=1 would take the description past the bound of " +
           std::to_string(std::stoul(root_size) + 100) + " bytes in all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    xsd_location_ = c.location;
    SoapClientOptions options;
    options.timeout = 10;
    options.wsdl_limits.max_total_bytes = c.max_total_bytes;
    try {
      const auto client = SoapClient::build(site_.url("/calc?wsdl"), options);
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(client->operation("add").parameters.size(), 2u);
    } catch (const SoapError& e) {
      ASSERT_NE(c.error, "") << e.what();
      EXPECT_THAT(e.what(), HasSubstr(c.error));
      EXPECT_THAT(e.what(), Not(HasSubstr("secret")));
    }
  }
}

TEST_F(SoapClientDocumentsTest, RpcEncodedCallsTypeEachArgument) {
  wsdl_ = ENCODED_WSDL;
  const auto client = SoapClient::build(site_.url("/calc?wsdl"), {});
  EXPECT_EQ(call(*client, "add", {"40", "a<b", "x"}), "42");
  EXPECT_EQ(posted(),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
            "<soap:Envelope "
            "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
            "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><soap:Body>"
            "<n:add xmlns:n=\"urn:Calc\" "
            "soap:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
            "<a xsi:type=\"xsd:int\">40</a>"
            "<s xsi:type=\"xsd:string\">a&lt;b</s>"
            "<any xsi:type=\"xsd:string\">x</any>"
            "</n:add></soap:Body></soap:Envelope>");
  // The declared types are checked before anything is sent.
  EXPECT_THROW(call(*client, "add", {"forty"}), SoapValueError);
}

// --- TLS ---------------------------------------------------------------------

class SoapClientTlsTest : public ::testing::Test {
 protected:
  // The daemon builds its one trust store at start-up; here it holds the
  // test CA alone.
  static void SetUpTestSuite() {
    init_http_client(corvane_test::test_certs().ca);
  }
  // Later suites in this program get the platform's store back.
  static void TearDownTestSuite() { init_http_client(); }

  static SoapClientOptions options() {
    SoapClientOptions options;
    options.timeout = 10;
    return options;
  }
};

TEST_F(SoapClientTlsTest, VerifiesTheServiceCertificateAndName) {
  using corvane_test::SoapServiceTls;
  {
    corvane_test::SoapService service(SoapServiceTls::TRUSTED);
    const auto client = SoapClient::build(service.doc_wsdl(), options());
    EXPECT_EQ(client->endpoint(), service.base() + "/doc");
    EXPECT_EQ(client->call(client->operation("add"), {"1", "1"}), "2");
    // The platform's default trust store has never heard of the test CA.
    init_http_client();
    EXPECT_THROW(SoapClient::build(service.doc_wsdl(), options()), SoapError);
    init_http_client(corvane_test::test_certs().ca);
  }
  for (const SoapServiceTls tls :
       {SoapServiceTls::UNTRUSTED, SoapServiceTls::WRONG_NAME}) {
    corvane_test::SoapService service(tls);
    EXPECT_THROW(SoapClient::build(service.doc_wsdl(), options()), SoapError);
  }
}

TEST_F(SoapClientTlsTest, CallsUseTheStoreBuiltAtStartUpNotTheCaFile) {
  // The CA file is read once, into the shared store: once it is gone, a
  // client that loaded it again for each connection would fail to verify.
  corvane_test::ScopedTempDir dir;
  const std::string ca_copy = dir.file("ca.pem");
  std::filesystem::copy_file(corvane_test::test_certs().ca, ca_copy);
  init_http_client(ca_copy);
  std::filesystem::remove(ca_copy);

  corvane_test::SoapService service(corvane_test::SoapServiceTls::TRUSTED);
  const auto client = SoapClient::build(service.doc_wsdl(), options());
  for (const char* b : {"1", "2", "3"}) {
    EXPECT_EQ(client->call(client->operation("add"), {"40", b}),
              std::to_string(40 + std::stoi(b)));
  }
  init_http_client(corvane_test::test_certs().ca);
}

}  // namespace
}  // namespace corvaned
