#include "corvaned/soap_client.h"

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/certs.h"
#include "tests/support/soap_service.h"

namespace corvaned {

void PrintTo(const SoapParameter& p, std::ostream* os) {
  *os << "{" << p.name << ", " << p.ns << ", " << p.type << "}";
}

namespace {

using ::testing::HasSubstr;

// --- reading descriptions ----------------------------------------------------

// One description with an operation of every form the reader meets. Its
// first port is SOAP 1.2, which a SOAP 1.1 client must pass over.
constexpr const char* RICH_WSDL = R"(<?xml version="1.0"?>
<definitions xmlns="http://schemas.xmlsoap.org/wsdl/"
    xmlns:soap="http://schemas.xmlsoap.org/wsdl/soap/"
    xmlns:soap12="http://schemas.xmlsoap.org/wsdl/soap12/"
    xmlns:xsd="http://www.w3.org/2001/XMLSchema"
    xmlns:tns="urn:t" xmlns:o="urn:o" xmlns:u="urn:u"
    targetNamespace="urn:t">
  <types>
    <xsd:schema targetNamespace="urn:t" elementFormDefault="qualified">
      <xsd:simpleType name="small">
        <xsd:restriction base="xsd:short"><xsd:maxInclusive value="9"/>
        </xsd:restriction>
      </xsd:simpleType>
      <xsd:simpleType name="smaller">
        <xsd:restriction base="tns:small"/>
      </xsd:simpleType>
      <xsd:simpleType name="loop"><xsd:restriction base="tns:loop"/>
      </xsd:simpleType>
      <xsd:complexType name="Point"><xsd:sequence>
        <xsd:element name="x" type="xsd:int"/></xsd:sequence>
      </xsd:complexType>
      <xsd:complexType name="typedType"><xsd:sequence>
        <xsd:element name="c" type="xsd:boolean"/>
        <xsd:element name="d" type="tns:smaller"/></xsd:sequence>
        <xsd:attribute name="version" type="xsd:string"/>
      </xsd:complexType>
      <xsd:element name="add"><xsd:complexType><xsd:sequence>
        <xsd:element name="a" type="xsd:int"/>
        <xsd:element name="b" type="xsd:int"/>
      </xsd:sequence></xsd:complexType></xsd:element>
      <xsd:element name="refs"><xsd:complexType><xsd:sequence>
        <xsd:element ref="o:other"/>
        <xsd:element name="plain" form="unqualified" type="xsd:string"/>
        <xsd:element name="open"/>
      </xsd:sequence></xsd:complexType></xsd:element>
      <xsd:element name="inline"><xsd:complexType><xsd:all>
        <xsd:element name="v"><xsd:simpleType>
          <xsd:restriction base="xsd:dateTime"/></xsd:simpleType>
        </xsd:element>
      </xsd:all></xsd:complexType></xsd:element>
      <xsd:element name="typed" type="tns:typedType"/>
      <xsd:element name="nothing"><xsd:complexType/></xsd:element>
      <xsd:element name="complexArg"><xsd:complexType><xsd:sequence>
        <xsd:element name="p" type="tns:Point"/>
      </xsd:sequence></xsd:complexType></xsd:element>
      <xsd:element name="choiceArg"><xsd:complexType><xsd:choice>
        <xsd:element name="p" type="xsd:int"/>
      </xsd:choice></xsd:complexType></xsd:element>
      <xsd:element name="loopArg"><xsd:complexType><xsd:sequence>
        <xsd:element name="p" type="tns:loop"/>
      </xsd:sequence></xsd:complexType></xsd:element>
      <xsd:element name="badName"><xsd:complexType><xsd:sequence>
        <xsd:element name="a&gt;&lt;b" type="xsd:int"/>
      </xsd:sequence></xsd:complexType></xsd:element>
      <xsd:element name="bare" type="xsd:string"/>
    </xsd:schema>
    <xsd:schema targetNamespace="urn:o">
      <xsd:element name="other" type="xsd:date"/>
    </xsd:schema>
    <xsd:schema targetNamespace="urn:u" elementFormDefault="unqualified">
      <xsd:element name="unq"><xsd:complexType><xsd:sequence>
        <xsd:element name="p" type="xsd:decimal"/>
      </xsd:sequence></xsd:complexType></xsd:element>
    </xsd:schema>
  </types>
  <message name="addIn"><part name="parameters" element="tns:add"/></message>
  <message name="refsIn"><part name="parameters" element="tns:refs"/></message>
  <message name="inlineIn"><part name="p" element="tns:inline"/></message>
  <message name="typedIn"><part name="p" element="tns:typed"/></message>
  <message name="nothingIn"><part name="p" element="tns:nothing"/></message>
  <message name="complexIn"><part name="p" element="tns:complexArg"/></message>
  <message name="choiceIn"><part name="p" element="tns:choiceArg"/></message>
  <message name="loopIn"><part name="p" element="tns:loopArg"/></message>
  <message name="badNameIn"><part name="p" element="tns:badName"/></message>
  <message name="bareIn"><part name="p" element="tns:bare"/></message>
  <message name="unqIn"><part name="p" element="u:unq"/></message>
  <message name="twoIn">
    <part name="p" element="tns:add"/><part name="q" element="tns:add"/>
  </message>
  <message name="typePartIn"><part name="p" type="xsd:string"/></message>
  <message name="rpcIn">
    <part name="x" type="xsd:int"/><part name="y" type="tns:small"/>
  </message>
  <message name="rpcElementIn"><part name="x" element="tns:add"/></message>
  <message name="none"/>
  <portType name="PT">
    <operation name="add"><input message="tns:addIn"/></operation>
    <operation name="refs"><input message="tns:refsIn"/></operation>
    <operation name="inline"><input message="tns:inlineIn"/></operation>
    <operation name="typed"><input message="tns:typedIn"/></operation>
    <operation name="nothing"><input message="tns:nothingIn"/></operation>
    <operation name="noParts"><input message="tns:none"/></operation>
    <operation name="complexArg"><input message="tns:complexIn"/></operation>
    <operation name="choiceArg"><input message="tns:choiceIn"/></operation>
    <operation name="loopArg"><input message="tns:loopIn"/></operation>
    <operation name="badName"><input message="tns:badNameIn"/></operation>
    <operation name="bare"><input message="tns:bareIn"/></operation>
    <operation name="unq"><input message="tns:unqIn"/></operation>
    <operation name="twoParts"><input message="tns:twoIn"/></operation>
    <operation name="typePart"><input message="tns:typePartIn"/></operation>
    <operation name="rpcOp"><input message="tns:rpcIn"/></operation>
    <operation name="rpcElement"><input message="tns:rpcElementIn"/>
    </operation>
    <operation name="encoded"><input message="tns:rpcIn"/></operation>
    <operation name="badAction"><input message="tns:addIn"/></operation>
  </portType>
  <binding name="B12" type="tns:PT">
    <soap12:binding style="document"
        transport="http://schemas.xmlsoap.org/soap/http"/>
  </binding>
  <binding name="B11" type="tns:PT">
    <soap:binding style="document"
        transport="http://schemas.xmlsoap.org/soap/http"/>
    <operation name="add"><soap:operation soapAction="urn:t#add"/>
      <input><soap:body use="literal"/></input></operation>
    <operation name="refs"><input><soap:body use="literal"/></input>
    </operation>
    <operation name="inline"/>
    <operation name="typed"/>
    <operation name="nothing"/>
    <operation name="noParts"/>
    <operation name="complexArg"/>
    <operation name="choiceArg"/>
    <operation name="loopArg"/>
    <operation name="badName"/>
    <operation name="bare"/>
    <operation name="unq"/>
    <operation name="twoParts"/>
    <operation name="typePart"/>
    <operation name="rpcOp"><soap:operation soapAction="r" style="rpc"/>
      <input><soap:body use="literal" namespace="urn:rpc"/></input>
    </operation>
    <operation name="rpcElement"><soap:operation style="rpc"/></operation>
    <operation name="encoded"><soap:operation style="rpc"/>
      <input><soap:body use="encoded" namespace="urn:rpc"/></input>
    </operation>
    <operation name="badAction">
      <soap:operation soapAction="a&#10;X-Injected: 1"/></operation>
    <operation name="notInPortType"/>
  </binding>
  <service name="S">
    <port name="P12" binding="tns:B12">
      <soap12:address location="http://127.0.0.1:9/v12"/></port>
    <port name="P11" binding="tns:B11">
      <soap:address location="http://127.0.0.1:9/v11"/></port>
  </service>
</definitions>
)";

struct OperationCase {
  const char* name;
  // For an operation that can be called:
  SoapStyle style = SoapStyle::DOCUMENT;
  const char* action = "";
  const char* wrapper_ns = "";
  const char* wrapper_name = "";
  std::vector<SoapParameter> parameters = {};
  // For one that can't: what the lookup's error must say.
  const char* error = nullptr;
};

void PrintTo(const OperationCase& c, std::ostream* os) { *os << c.name; }

class DescriptionTest : public ::testing::TestWithParam<OperationCase> {};

TEST_P(DescriptionTest, ReadsEachOperationOrSaysWhyNot) {
  const OperationCase& c = GetParam();
  const auto client = SoapClient::from_wsdl(RICH_WSDL, {});
  EXPECT_EQ(client->endpoint(), "http://127.0.0.1:9/v11");
  if (c.error) {
    try {
      client->operation(c.name);
      ADD_FAILURE() << c.name << " should not be callable";
    } catch (const SoapValueError& e) {
      ADD_FAILURE() << "wrong kind: " << e.what();
    } catch (const SoapError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
    return;
  }
  const SoapOperation& op = client->operation(c.name);
  EXPECT_EQ(op.name, c.name);
  EXPECT_EQ(op.style, c.style);
  EXPECT_EQ(op.soap_action, c.action);
  EXPECT_EQ(op.wrapper_ns, c.wrapper_ns);
  EXPECT_EQ(op.wrapper_name, c.wrapper_name);
  EXPECT_EQ(op.parameters, c.parameters);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, DescriptionTest,
    ::testing::Values(
        OperationCase{"add",
                      SoapStyle::DOCUMENT,
                      "urn:t#add",
                      "urn:t",
                      "add",
                      {{"a", "urn:t", "int"}, {"b", "urn:t", "int"}}},
        OperationCase{"refs",
                      SoapStyle::DOCUMENT,
                      "",
                      "urn:t",
                      "refs",
                      {{"other", "urn:o", "date"},
                       {"plain", "", "string"},
                       {"open", "urn:t", ""}}},
        OperationCase{"inline",
                      SoapStyle::DOCUMENT,
                      "",
                      "urn:t",
                      "inline",
                      {{"v", "urn:t", "dateTime"}}},
        OperationCase{"typed",
                      SoapStyle::DOCUMENT,
                      "",
                      "urn:t",
                      "typed",
                      {{"c", "urn:t", "boolean"}, {"d", "urn:t", "short"}}},
        OperationCase{"nothing", SoapStyle::DOCUMENT, "", "urn:t", "nothing"},
        OperationCase{"noParts"},
        OperationCase{"unq",
                      SoapStyle::DOCUMENT,
                      "",
                      "urn:u",
                      "unq",
                      {{"p", "", "decimal"}}},
        OperationCase{"rpcOp",
                      SoapStyle::RPC,
                      "r",
                      "urn:rpc",
                      "rpcOp",
                      {{"x", "", "int"}, {"y", "", "short"}}},
        OperationCase{.name = "complexArg", .error = "complex type"},
        OperationCase{.name = "choiceArg", .error = "xsd:choice"},
        OperationCase{.name = "loopArg", .error = "derives from itself"},
        OperationCase{.name = "badName", .error = "not an element name"},
        OperationCase{.name = "bare", .error = "wrapped convention"},
        OperationCase{.name = "twoParts", .error = "2 parts"},
        OperationCase{.name = "typePart", .error = "names a type"},
        OperationCase{.name = "rpcElement", .error = "names an element"},
        OperationCase{.name = "encoded", .error = "rpc/encoded"},
        OperationCase{.name = "badAction", .error = "soapAction"},
        OperationCase{.name = "notInPortType", .error = "port type"},
        OperationCase{.name = "missing", .error = "no operation \"missing\""}),
    [](const auto& p) { return std::string(p.param.name); });

struct BadDescriptionCase {
  const char* label;
  const char* text;
  const char* error;
};

void PrintTo(const BadDescriptionCase& c, std::ostream* os) { *os << c.label; }

class BadDescriptionTest : public ::testing::TestWithParam<BadDescriptionCase> {
};

TEST_P(BadDescriptionTest, RefusesWithAReason) {
  const BadDescriptionCase& c = GetParam();
  try {
    SoapClient::from_wsdl(c.text, {});
    ADD_FAILURE() << "no error";
  } catch (const SoapError& e) {
    EXPECT_THAT(e.what(), HasSubstr(c.error));
  }
}

#define WSDL_HEAD                                           \
  "<definitions xmlns='http://schemas.xmlsoap.org/wsdl/' "  \
  "xmlns:soap='http://schemas.xmlsoap.org/wsdl/soap/' "     \
  "xmlns:soap12='http://schemas.xmlsoap.org/wsdl/soap12/' " \
  "xmlns:tns='urn:t' targetNamespace='urn:t'><portType name='PT'/>"

INSTANTIATE_TEST_SUITE_P(
    Documents, BadDescriptionTest,
    ::testing::Values(
        BadDescriptionCase{"NotXml", "<definitions", "not well-formed"},
        BadDescriptionCase{"NotWsdl", "<html><body/></html>",
                           "not a WSDL 1.1 description"},
        BadDescriptionCase{"DocumentType",
                           "<!DOCTYPE d [<!ENTITY e 'x'>]><d>&e;</d>",
                           "document type declaration"},
        BadDescriptionCase{"NoService", WSDL_HEAD "</definitions>",
                           "no port with a SOAP 1.1 binding"},
        BadDescriptionCase{
            "OnlySoap12",
            WSDL_HEAD
            "<binding name='B' type='tns:PT'><soap12:binding "
            "transport='http://schemas.xmlsoap.org/soap/http'/></binding>"
            "<service name='S'><port name='P' binding='tns:B'>"
            "<soap12:address location='http://h/'/></port></service>"
            "</definitions>",
            "SOAP 1.2 only"},
        BadDescriptionCase{
            "FileAddress",
            WSDL_HEAD
            "<binding name='B' type='tns:PT'><soap:binding "
            "transport='http://schemas.xmlsoap.org/soap/http'/></binding>"
            "<service name='S'><port name='P' binding='tns:B'>"
            "<soap:address location='file:///etc/passwd'/></port></service>"
            "</definitions>",
            "not an http or https URL"},
        BadDescriptionCase{
            "OtherTransport",
            WSDL_HEAD
            "<binding name='B' type='tns:PT'><soap:binding "
            "transport='http://schemas.xmlsoap.org/soap/smtp'/></binding>"
            "<service name='S'><port name='P' binding='tns:B'>"
            "<soap:address location='http://h/'/></port></service>"
            "</definitions>",
            "transport \"http://schemas.xmlsoap.org/soap/smtp\""},
        BadDescriptionCase{
            "MissingBinding",
            WSDL_HEAD "<service name='S'><port name='P' binding='tns:Nope'>"
                      "<soap:address location='http://h/'/></port></service>"
                      "</definitions>",
            "no binding {urn:t}Nope"},
        BadDescriptionCase{
            "UnknownPrefix",
            WSDL_HEAD "<service name='S'><port name='P' binding='zz:B'>"
                      "<soap:address location='http://h/'/></port></service>"
                      "</definitions>",
            "unknown namespace prefix"}),
    [](const auto& p) { return std::string(p.param.label); });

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

// --- TLS ---------------------------------------------------------------------

TEST(SoapClientTlsTest, VerifiesTheServiceCertificateAndName) {
  using corvane_test::SoapServiceTls;
  SoapClientOptions trusting;
  trusting.timeout = 10;
  trusting.ca_file = corvane_test::test_certs().ca;
  {
    corvane_test::SoapService service(SoapServiceTls::TRUSTED);
    const auto client = SoapClient::build(service.doc_wsdl(), trusting);
    EXPECT_EQ(client->endpoint(), service.base() + "/doc");
    EXPECT_EQ(client->call(client->operation("add"), {"1", "1"}), "2");
    // The platform's default trust store has never heard of the test CA.
    SoapClientOptions defaults;
    defaults.timeout = 10;
    EXPECT_THROW(SoapClient::build(service.doc_wsdl(), defaults), SoapError);
  }
  for (const SoapServiceTls tls :
       {SoapServiceTls::UNTRUSTED, SoapServiceTls::WRONG_NAME}) {
    corvane_test::SoapService service(tls);
    EXPECT_THROW(SoapClient::build(service.doc_wsdl(), trusting), SoapError);
  }
}

}  // namespace
}  // namespace corvaned
