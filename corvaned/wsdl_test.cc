/*
 * Feeds descriptions to the WSDL reader as text and compares the plain data, or the error message,
 * that comes back. Single-document tests go through read_description(), either on RICH_WSDL, whose
 * one binding holds callable and uncallable operations side by side, or on edited copies of the
 * shared echo description. Tests of several documents fill a Documents object, which plays the
 * fetch function from memory and logs the addresses asked for, so a test can check both the merged
 * result and the fetches behind it. The small builder functions return fragments of XML that have
 * to be joined in the right order and closed by the caller. The last test runs the stored fuzz
 * inputs through the same entry point.
 */
#include "corvaned/wsdl.h"

#include <cstddef>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvaned/url.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/support/fuzz_inputs.h"
#include "tests/support/soap_service.h"

namespace corvaned {

// GoogleTest finds this by argument-dependent lookup, which searches the namespace of
// SoapParameter and does not look into an unnamed namespace inside it. It therefore has to stand
// before the unnamed namespace opens; moved inside, failure messages would lose this format.
void PrintTo(const SoapParameter& p, std::ostream* os) {
  *os << "{" << p.name << ", " << p.ns << ", " << p.type << "}";
}

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Takes the overload without a fetch function, so a text that names another document to fetch is
// refused here; tests of several documents use Documents::read() instead.
WsdlService read_description(std::string_view text) {
  // The empty charset means that the transport declared none, which leaves the decoding to the
  // document's own declaration.
  return read_wsdl(text, "");
}

using corvane_test::echo_wsdl;
using corvane_test::replaced;

// One description with an operation of every form the reader meets. Its
// first port is SOAP 1.2, which a SOAP 1.1 client must pass over.
constexpr const char* RICH_WSDL = R"(<?xml version="1.0"?>
<definitions xmlns="http://schemas.xmlsoap.org/wsdl/"
    xmlns:soap="http://schemas.xmlsoap.org/wsdl/soap/"
    xmlns:soap12="http://schemas.xmlsoap.org/wsdl/soap12/"
    xmlns:xsd="http://www.w3.org/2001/XMLSchema"
    xmlns:enc="http://schemas.xmlsoap.org/soap/encoding/"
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
  <message name="encodedIn">
    <part name="s" type="enc:string"/><part name="b" type="enc:base64"/>
    <part name="open" type="xsd:anyType"/>
  </message>
  <message name="arrayIn"><part name="a" type="enc:Array"/></message>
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
    <operation name="encodedTyped"><input message="tns:encodedIn"/>
    </operation>
    <operation name="encodedArray"><input message="tns:arrayIn"/></operation>
    <operation name="encodedElement"><input message="tns:rpcElementIn"/>
    </operation>
    <operation name="otherEncoding"><input message="tns:rpcIn"/></operation>
    <operation name="documentEncoded"><input message="tns:addIn"/>
    </operation>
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
      <input><soap:body use="encoded" namespace="urn:rpc"
          encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"/></input>
    </operation>
    <operation name="encodedTyped"><soap:operation style="rpc"/>
      <input><soap:body use="encoded" namespace="urn:rpc"/></input>
    </operation>
    <operation name="encodedArray"><soap:operation style="rpc"/>
      <input><soap:body use="encoded" namespace="urn:rpc"/></input>
    </operation>
    <operation name="encodedElement"><soap:operation style="rpc"/>
      <input><soap:body use="encoded" namespace="urn:rpc"/></input>
    </operation>
    <operation name="otherEncoding"><soap:operation style="rpc"/>
      <input><soap:body use="encoded" namespace="urn:rpc"
          encodingStyle="urn:my-encoding"/></input>
    </operation>
    <operation name="documentEncoded">
      <input><soap:body use="encoded"/></input>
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

// Every field after `name` has a default, so a positional case may stop early and a designated one
// may set just `name` and `error`. The positional cases depend on the order of the fields: a new
// field belongs after those that they fill.
struct OperationCase {
  const char* name;
  // For an operation that can be called:
  SoapStyle style = SoapStyle::DOCUMENT;
  // An empty string is a real expectation here and not "don't care": the test compares it. The
  // case "noParts" rests on that, expecting no action, no wrapper and no parameters, which is a
  // call with an empty Body.
  const char* action = "";
  const char* wrapper_ns = "";
  const char* wrapper_name = "";
  std::vector<SoapParameter> parameters = {};
  // When set, the other expectations are not looked at, and the operation must be listed with a
  // reason that contains this text.
  bool encoded = false;
  // For one that can't: what its `unsupported` must say.
  const char* error = nullptr;
};

// Shows a failing case by its operation name; without this GoogleTest would fall back to dumping
// the bytes of the struct. It can live in the unnamed namespace because OperationCase does too.
void PrintTo(const OperationCase& c, std::ostream* os) { *os << c.name; }

class DescriptionTest : public ::testing::TestWithParam<OperationCase> {};

// Reads the whole of RICH_WSDL again for each case, so the cases are independent and one
// operation's failure does not hide another's. It also shows that one uncallable operation does
// not stop the others from being read.
TEST_P(DescriptionTest, ReadsEachOperationOrSaysWhyNot) {
  const OperationCase& c = GetParam();
  const WsdlService service = read_description(RICH_WSDL);
  // The address belongs to the second port. The first port has a SOAP 1.2 binding, and taking it
  // would give the address that ends in /v12.
  EXPECT_EQ(service.endpoint, "http://127.0.0.1:9/v11");
  // Points into `service`, which has to stay alive and unchanged until the last check. The loop
  // doesn't stop at a match, so with a repeated name the last one would win; the names in this
  // binding are all different.
  const SoapOperation* op = nullptr;
  for (const SoapOperation& candidate : service.operations) {
    if (candidate.name == c.name) op = &candidate;
  }
  // Has to be an ASSERT: the lines below dereference the pointer, and a name missing from the list
  // would otherwise crash the test program instead of failing one case.
  ASSERT_NE(op, nullptr) << c.name;
  // For a refused operation only the reason counts. What the reader leaves in the other fields is
  // not pinned down, so the test returns before comparing them.
  if (c.error) {
    EXPECT_THAT(op->unsupported, HasSubstr(c.error));
    return;
  }
  // Comparing with the empty string, rather than asking whether it is empty, makes a failure print
  // the reason that the reader gave.
  EXPECT_EQ(op->unsupported, "");
  EXPECT_EQ(op->style, c.style);
  EXPECT_EQ(op->soap_action, c.action);
  EXPECT_EQ(op->wrapper_ns, c.wrapper_ns);
  EXPECT_EQ(op->wrapper_name, c.wrapper_name);
  EXPECT_EQ(op->parameters, c.parameters);
  EXPECT_EQ(op->encoded, c.encoded);
}

// The expected types are the ends of derivation chains: `d` is of type smaller, which restricts
// small, which restricts xsd:short, so "short". Namespaces follow the form of each element:
// `plain` says form="unqualified" and gets none, `open` takes urn:t from its qualified schema, and
// `other` is a reference to a global element and so carries urn:o. "nothing" has a wrapper without
// parameters, while "noParts" has no wrapper at all. The lambda makes the name part of the test's
// name, so names must be unique and hold only letters, digits and underscores.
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
        // The SOAP 1.1 encoding, named or taken for granted; its own
        // copies of the built-in types are those types.
        OperationCase{"encoded",
                      SoapStyle::RPC,
                      "",
                      "urn:rpc",
                      "encoded",
                      {{"x", "", "int"}, {"y", "", "short"}},
                      true},
        OperationCase{
            "encodedTyped",
            SoapStyle::RPC,
            "",
            "urn:rpc",
            "encodedTyped",
            {{"s", "", "string"}, {"b", "", "base64Binary"}, {"open", "", ""}},
            true},
        OperationCase{.name = "encodedArray",
                      .error = "complex type "
                               "{http://schemas.xmlsoap.org/soap/encoding/}"
                               "Array"},
        OperationCase{.name = "encodedElement",
                      .error = "rpc/encoded part \"x\" names an element"},
        OperationCase{.name = "otherEncoding",
                      .error = "encodingStyle \"urn:my-encoding\""},
        OperationCase{.name = "documentEncoded",
                      .error = "document/encoded is not supported"},
        OperationCase{.name = "badAction", .error = "soapAction"},
        OperationCase{.name = "notInPortType", .error = "port type"}),
    [](const auto& p) { return std::string(p.param.name); });

// Pins the length and order of the list, which the lookup by name above can't see: an operation
// listed twice or out of place fails here. The refused ones keep their places among the callable
// ones, and notInPortType appears although only the binding holds it.
TEST(WsdlTest, ListsTheOperationsOfTheChosenBindingInItsOrder) {
  std::vector<std::string> names;
  // The loop runs over a member of a temporary. Binding the range to that member keeps the whole
  // WsdlService alive until the loop ends, which an accessor function returning a reference would
  // not do before C++23.
  for (const SoapOperation& op : read_description(RICH_WSDL).operations) {
    names.push_back(op.name);
  }
  EXPECT_THAT(
      names, ElementsAre("add", "refs", "inline", "typed", "nothing", "noParts",
                         "complexArg", "choiceArg", "loopArg", "badName",
                         "bare", "unq", "twoParts", "typePart", "rpcOp",
                         "rpcElement", "encoded", "encodedTyped",
                         "encodedArray", "encodedElement", "otherEncoding",
                         "documentEncoded", "badAction", "notInPortType"));
}

// Fixes what the unedited echo description yields. Other tests here change one piece of that text,
// such as the address or the action, and rely on the rest reading as shown in this test.
TEST(WsdlTest, ReadsTheSharedEchoDescription) {
  const WsdlService service = read_description(echo_wsdl());
  EXPECT_EQ(service.endpoint, "http://127.0.0.1:9/doc");
  // Stops the test before the index below could run past the end of an empty list.
  ASSERT_EQ(service.operations.size(), 1u);
  const SoapOperation& op = service.operations[0];
  EXPECT_EQ(op.name, "echo");
  EXPECT_EQ(op.unsupported, "");
  EXPECT_EQ(op.style, SoapStyle::DOCUMENT);
  EXPECT_EQ(op.soap_action, "echo");
  EXPECT_EQ(op.wrapper_ns, "urn:corvane:test");
  EXPECT_EQ(op.wrapper_name, "echo");
  EXPECT_THAT(op.parameters,
              ElementsAre(SoapParameter{"s", "urn:corvane:test", "string"}));
}

TEST(WsdlTest, RefusesAServiceAddressItCannotPostTo) {
  // The last case is wrong in two ways at once, in the address and in the transport. It holds the
  // reader to checking the address before it reads the binding, so swapping those two steps would
  // fail here.
  const struct {
    std::string wsdl;
    const char* error;  // nullptr: the description is read
  } cases[] = {
      {replaced(echo_wsdl(), "http://127.0.0.1:9/doc", "file:///etc/passwd"),
       "the service address \"file:///etc/passwd\" is not an http or https "
       "URL"},
      {replaced(echo_wsdl(), "http://127.0.0.1:9/doc", "http://"),
       "the service address \"http://\" is not an http or https URL"},
      {replaced(echo_wsdl(), "http://127.0.0.1:9", "HTTPS://127.0.0.1:9"),
       nullptr},
      // The transport is refused as well, but the address is told first.
      {replaced(replaced(echo_wsdl(), "http://127.0.0.1:9/doc", "ftp://h/"),
                "schemas.xmlsoap.org/soap/http",
                "schemas.xmlsoap.org/soap/smtp"),
       "the service address \"ftp://h/\" is not an http or https URL"},
  };
  for (const auto& c : cases) {
    try {
      read_description(c.wsdl);
      // Reached only when the read did not throw, so a case that expects an error fails here. A
      // failed expectation is recorded and not thrown, so the catch below does not swallow it.
      EXPECT_EQ(c.error, nullptr);
    } catch (const SoapError& e) {
      // Guards the comparison below against a case that expected success, and prints the
      // unexpected message. Since an ASSERT returns from the function, the cases after it are then
      // not run.
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(WsdlTest, TheCharsetOfTheTransportDecodesTheDescription) {
  // "\xe9" is an e acute in ISO-8859-1; the document declares no encoding,
  // so without the transport's word it would be read as UTF-8 and refused.
  const std::string latin1 =
      replaced(echo_wsdl(), "soapAction=\"echo\"", "soapAction=\"caf\xe9\"");
  // The result is UTF-8 whatever the input was: the single byte E9 comes out as the two bytes C3
  // A9, which encode the same letter.
  EXPECT_EQ(read_wsdl(latin1, "iso-8859-1").operations.at(0).soap_action,
            "caf\xc3\xa9");
  // Read as UTF-8, E9 announces a sequence of three bytes, but the next byte is the closing quote
  // of the attribute, which can't continue one. The text is thus malformed rather than merely read
  // as other letters.
  EXPECT_THROW(read_description(latin1), SoapError);
}

// A description whose port type names an operation twice, once without a
// name, and whose binding holds them in another order: each binding
// operation finds the first port type operation of its name.
TEST(WsdlTest, BindingOperationsFindTheFirstPortTypeOperationOfTheirName) {
  // The inner replacement turns the port type into three operations: a nameless one, echo with its
  // real input, and echo again with another message. It leaves the last one open, so the closing
  // tag already in the text ends it. The outer one puts a nameless operation before the binding's
  // echo; its pattern can't match in the port type, where no soap:operation follows the name.
  const std::string text = replaced(
      replaced(echo_wsdl(),
               "<portType name=\"PT\"><operation name=\"echo\">"
               "<input message=\"tns:echoIn\"/>",
               "<portType name=\"PT\"><operation><input message=\"tns:nil\"/>"
               "</operation><operation name=\"echo\">"
               "<input message=\"tns:echoIn\"/></operation>"
               "<operation name=\"echo\"><input message=\"tns:nil\"/>"),
      "<operation name=\"echo\"><soap:operation",
      "<operation/><operation name=\"echo\"><soap:operation");
  const WsdlService service = read_description(text);
  ASSERT_EQ(service.operations.size(), 2u);
  // The binding's nameless operation is listed but not paired with the nameless one in the port
  // type: a missing name on both sides is not a match.
  EXPECT_THAT(service.operations[0].unsupported,
              HasSubstr("its port type does not describe it"));
  EXPECT_EQ(service.operations[1].name, "echo");
  EXPECT_EQ(service.operations[1].unsupported, "");
  // The parameter `s` comes from the first echo, whose input is echoIn. Had the second echo
  // replaced the first in the lookup, its message would have been read instead.
  EXPECT_THAT(service.operations[1].parameters,
              ElementsAre(SoapParameter{"s", "urn:corvane:test", "string"}));
}

// `operations` operations whose input is one element of `children`
// parameters.
std::string shared_element_wsdl(int operations, int children) {
  // The children go into one element `w`, and every operation uses the same message, so the text
  // grows with operations plus children while the work of reading it grows with their product.
  std::string text =
      "<definitions xmlns='http://schemas.xmlsoap.org/wsdl/' "
      "xmlns:soap='http://schemas.xmlsoap.org/wsdl/soap/' "
      "xmlns:xsd='http://www.w3.org/2001/XMLSchema' "
      "xmlns:tns='urn:t' targetNamespace='urn:t'><types>"
      "<xsd:schema targetNamespace='urn:t'><xsd:element name='w'>"
      "<xsd:complexType><xsd:sequence>";
  // The children have no type, so each becomes a parameter with an empty type, and no type
  // definitions add to the count of what is read.
  for (int i = 0; i < children; ++i) {
    text += "<xsd:element name='p" + std::to_string(i) + "'/>";
  }
  text +=
      "</xsd:sequence></xsd:complexType></xsd:element></xsd:schema></types>"
      "<message name='m'><part name='p' element='tns:w'/></message>"
      "<portType name='PT'>";
  // Collected apart because the binding comes after the port type in the text, while one loop
  // writes both. Each name has to appear in both places, since binding operations find their port
  // type operation by name.
  std::string binding;
  for (int i = 0; i < operations; ++i) {
    const std::string name = "o" + std::to_string(i);
    text += "<operation name='" + name + "'><input message='tns:m'/>" +
            "</operation>";
    binding += "<operation name='" + name + "'/>";
  }
  return text +
         "</portType><binding name='B' type='tns:PT'><soap:binding "
         "transport='http://schemas.xmlsoap.org/soap/http'/>" +
         binding +
         "</binding><service name='S'><port name='P' binding='tns:B'>"
         "<soap:address location='http://h/'/></port></service>"
         "</definitions>";
}

// Many operations naming one large element would multiply it: 10000 of
// 10000 children, a description of a megabyte, took gigabytes. Each
// operation reads its message's part, the element's sequence and every
// child in it.
TEST(WsdlTest, OperationsSharingALargeElementAreBoundedInAll) {
  // Each operation reads one part, one sequence and its children: 400 times 402 is 160800, within
  // the bound of 200000, while 500 times 502 below is 251000 and past it. Changing either size
  // means working out both products again, so that they stay on their sides of the bound.
  const WsdlService read = read_description(shared_element_wsdl(400, 400));
  ASSERT_EQ(read.operations.size(), 400u);
  EXPECT_EQ(read.operations.back().parameters.size(), 400u);
  try {
    read_description(shared_element_wsdl(500, 500));
    // Without this the test would pass when the reader accepts the large description, since the
    // checks in the catch would never run.
    ADD_FAILURE() << "no error";
  } catch (const SoapError& e) {
    EXPECT_THAT(e.what(), HasSubstr("more than 200000 message parts and "
                                    "schema elements in all"));
  }
}

// --- descriptions in several documents ------------------------------------

// Documents by address, served to the reader as a fetch would, noting every
// address asked for.
class Documents {
 public:
  // Returns the object so that a test can chain its documents. Adding an address a second time
  // replaces the text served there.
  Documents& add(std::string address, std::string text) {
    texts_[std::move(address)] = std::move(text);
    return *this;
  }

  // The first document is handed over directly and must have been added before, or the lookup
  // throws std::out_of_range. The log is not cleared, so a second read on the same object would
  // append to it.
  WsdlService read(const std::string& first, const WsdlLimits& limits = {}) {
    // Captures this object by pointer, which is enough because the function is used only during
    // the call below.
    const WsdlFetch fetch =
        [this](const std::string& address,
               std::size_t max_bytes) -> std::optional<WsdlDocument> {
      // Logged before the lookup, so an address that is not served is noted too. A test that
      // compares the log thereby catches needless requests as well as repeated ones.
      asked_.push_back(address);
      const auto it = texts_.find(address);
      if (it == texts_.end()) {
        // Stands in for a transport error. The exact wording matters, because the case for
        // gone.wsdl expects it to come through the reader.
        throw SoapError("fetching " + address + ": HTTP status 404");
      }
      // A text of exactly the allowed size is still served; one byte more gives nullopt, from
      // which the reader makes its own error about the bound.
      if (it->second.size() > max_bytes) return std::nullopt;
      // Gives back the address that was asked for, as when no redirect took place, so relative
      // references in this document resolve against that address. The empty charset leaves the
      // encoding to the document.
      return WsdlDocument{address, it->second, ""};
    };
    return read_wsdl(WsdlDocument{first, texts_.at(first), ""}, fetch, limits);
  }

  // The addresses fetched, in order; the first document is not among them.
  const std::vector<std::string>& asked() const { return asked_; }

 private:
  // The key is the whole address, compared letter for letter. A reference that the reader resolves
  // differently from what a test wrote down therefore ends in the 404 error.
  std::map<std::string, std::string> texts_;
  std::vector<std::string> asked_;
};

// The head of a WSDL definitions element with the usual prefixes.
std::string definitions(const std::string& tns, const std::string& more = "") {
  // Leaves the element open, so the caller has to append the content and the closing tag. `more`
  // lands inside the start tag and is meant for attributes, such as a further namespace
  // declaration. The prefix tns is bound to the target namespace, which lets the content refer to
  // its own definitions.
  return "<wsdl:definitions xmlns:wsdl='http://schemas.xmlsoap.org/wsdl/' "
         "xmlns:soap='http://schemas.xmlsoap.org/wsdl/soap/' "
         "xmlns:xsd='http://www.w3.org/2001/XMLSchema' xmlns:tns='" +
         tns + "' targetNamespace='" + tns + "' " + more + ">";
}

// A message, port type, binding and service for the one document/literal
// operation `op` whose input is the element tns:`op`.
std::string one_operation(const std::string& op) {
  // Only works inside the element begun by definitions(), which declares the prefixes used here.
  // The binding gives neither a style nor an action nor a soap:body, so the operation is read as
  // document/literal with an empty action. The input element itself has to be defined elsewhere,
  // which is what the tests vary.
  return "<wsdl:message name='in'><wsdl:part name='p' element='tns:" + op +
         "'/></wsdl:message><wsdl:portType name='PT'><wsdl:operation name='" +
         op +
         "'><wsdl:input message='tns:in'/></wsdl:operation></wsdl:portType>"
         "<wsdl:binding name='B' type='tns:PT'><soap:binding "
         "transport='http://schemas.xmlsoap.org/soap/http'/>"
         "<wsdl:operation name='" +
         op +
         "'/></wsdl:binding><wsdl:service name='S'><wsdl:port name='P' "
         "binding='tns:B'><soap:address location='http://h/svc'/>"
         "</wsdl:port></wsdl:service>";
}

// A schema document of namespace `tns` holding `content`.
std::string schema(const std::string& tns, const std::string& content,
                   const std::string& more = "") {
  // Declares its own prefixes, because a document fetched on its own inherits none from the one
  // that names it. An empty `tns` leaves out targetNamespace, and `more` adds attributes to the
  // start tag, such as elementFormDefault.
  return "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema' "
         "xmlns:tns='" +
         tns + "' " + (tns.empty() ? "" : "targetNamespace='" + tns + "' ") +
         more + ">" + content + "</xs:schema>";
}

// Uses EXPECT because an ASSERT can't be used in a function that returns a value.
SoapOperation only_operation(const WsdlService& service) {
  EXPECT_EQ(service.operations.size(), 1u);
  EXPECT_EQ(service.operations.at(0).unsupported, "");
  // With an empty list at() throws and so fails the test, where an index would be undefined
  // behaviour. The operation is returned by value, so it outlives the temporary service that
  // callers pass in.
  return service.operations.at(0);
}

// JAX-WS keeps the types of a ?wsdl in a schema of its own, named
// relatively.
TEST(WsdlDocumentsTest, ReadsTypesImportedFromARelativeSchemaLocation) {
  Documents docs;
  docs.add("http://h/calc?wsdl",
           definitions("http://calc/") +
               "<wsdl:types><xsd:schema><xsd:import namespace='http://calc/' "
               "schemaLocation='?xsd=1'/></xsd:schema></wsdl:types>" +
               one_operation("add") + "</wsdl:definitions>")
      .add("http://h/calc?xsd=1",
           schema("http://calc/",
                  "<xs:element name='add' type='tns:add'/>"
                  "<xs:complexType name='add'><xs:sequence>"
                  "<xs:element name='arg0' type='xs:int'/>"
                  "<xs:element name='arg1' type='xs:int'/>"
                  "</xs:sequence></xs:complexType>",
                  "version='1.0'"));
  // The element and its complex type are both called add. Elements and types have separate name
  // spaces in XML Schema, so the reader must not let one hide the other.
  const SoapOperation op = only_operation(docs.read("http://h/calc?wsdl"));
  EXPECT_EQ(op.wrapper_ns, "http://calc/");
  EXPECT_EQ(op.wrapper_name, "add");
  // Both namespaces are empty because the schema does not set elementFormDefault, and local
  // elements are unqualified without it. The wrapper is a global element and keeps its namespace.
  EXPECT_THAT(op.parameters, ElementsAre(SoapParameter{"arg0", "", "int"},
                                         SoapParameter{"arg1", "", "int"}));
  EXPECT_THAT(docs.asked(), ElementsAre("http://h/calc?xsd=1"));
}

// WCF puts the binding and service in one document, the messages and port
// type in an imported one, and the types in schemas that one imports. The
// schemas of namespaces the reader knows are never fetched.
TEST(WsdlDocumentsTest, MergesAWsdlImportSplitAcrossDocuments) {
  Documents docs;
  // The prefix tns stands for a different namespace in each of the two WSDL documents, so a
  // qualified name has to be expanded with the declarations of the document it stands in before
  // the definitions are merged. The port type is reached as i0:ISvc from the first document and is
  // defined under tns in the second.
  docs.add("http://h/Svc.svc?wsdl",
           definitions("http://tempuri.org/", "xmlns:i0='urn:contract'") +
               "<wsdl:import namespace='urn:contract' "
               "location='http://h/Svc.svc?wsdl=wsdl0'/><wsdl:types/>"
               "<wsdl:binding name='Basic' type='i0:ISvc'><soap:binding "
               "transport='http://schemas.xmlsoap.org/soap/http'/>"
               "<wsdl:operation name='GetData'><soap:operation "
               "soapAction='urn:contract/ISvc/GetData' style='document'/>"
               "<wsdl:input><soap:body use='literal'/></wsdl:input>"
               "</wsdl:operation></wsdl:binding><wsdl:service name='Svc'>"
               "<wsdl:port name='Basic' binding='tns:Basic'><soap:address "
               "location='http://h/Svc.svc'/></wsdl:port></wsdl:service>"
               "</wsdl:definitions>")
      .add("http://h/Svc.svc?wsdl=wsdl0",
           definitions("urn:contract") +
               "<wsdl:types><xsd:schema targetNamespace='urn:contract/Imports'>"
               "<xsd:import schemaLocation='http://h/Svc.svc?xsd=xsd0' "
               "namespace='urn:contract'/>"
               "<xsd:import schemaLocation='http://h/Svc.svc?xsd=xsd1' "
               "namespace='urn:serialization'/>"
               "<xsd:import namespace='urn:nowhere'/>"
               "</xsd:schema></wsdl:types>"
               "<wsdl:message name='ISvc_GetData_InputMessage'><wsdl:part "
               "name='parameters' element='tns:GetData'/></wsdl:message>"
               "<wsdl:portType name='ISvc'><wsdl:operation name='GetData'>"
               "<wsdl:input message='tns:ISvc_GetData_InputMessage'/>"
               "</wsdl:operation></wsdl:portType></wsdl:definitions>")
      .add("http://h/Svc.svc?xsd=xsd0",
           schema("urn:contract",
                  "<xs:element name='GetData'><xs:complexType><xs:sequence>"
                  "<xs:element minOccurs='0' name='value' type='xs:int'/>"
                  "</xs:sequence></xs:complexType></xs:element>",
                  "elementFormDefault='qualified'"))
      .add("http://h/Svc.svc?xsd=xsd1",
           schema("urn:serialization",
                  "<xs:import namespace='http://www.w3.org/2001/XMLSchema' "
                  "schemaLocation='http://www.w3.org/2001/XMLSchema.xsd'/>"
                  "<xs:import namespace='http://www.w3.org/XML/1998/namespace' "
                  "schemaLocation='http://www.w3.org/2001/xml.xsd'/>"
                  "<xs:element name='anyType' type='xs:anyType'/>"));
  const WsdlService service = docs.read("http://h/Svc.svc?wsdl");
  EXPECT_EQ(service.endpoint, "http://h/Svc.svc");
  const SoapOperation op = only_operation(service);
  EXPECT_EQ(op.soap_action, "urn:contract/ISvc/GetData");
  EXPECT_EQ(op.wrapper_ns, "urn:contract");
  EXPECT_EQ(op.wrapper_name, "GetData");
  // minOccurs='0' does not drop an element from the parameters. `value` is qualified here because
  // its schema says so with elementFormDefault.
  EXPECT_THAT(op.parameters,
              ElementsAre(SoapParameter{"value", "urn:contract", "int"}));
  // The order follows from reading breadth first, and from the order of the imports within a
  // document. Missing from the list are the import of urn:nowhere, which gives no location, and
  // the two of the XML Schema and xml: namespaces, which give one but are known to the reader.
  EXPECT_THAT(docs.asked(), ElementsAre("http://h/Svc.svc?wsdl=wsdl0",
                                        "http://h/Svc.svc?xsd=xsd0",
                                        "http://h/Svc.svc?xsd=xsd1"));
}

// An include is resolved against the schema that names it, not the first
// document; a schema without a namespace takes the including one's, its
// unprefixed references included.
TEST(WsdlDocumentsTest, ReadsIncludedSchemasRelativeToTheirIncluder) {
  Documents docs;
  docs.add("http://h/dir/svc?wsdl",
           definitions("urn:t") +
               "<wsdl:types><xsd:schema targetNamespace='urn:t'>"
               "<xsd:include schemaLocation='parts/types.xsd'/>"
               "</xsd:schema></wsdl:types>" +
               one_operation("ping") + "</wsdl:definitions>")
      .add("http://h/dir/parts/types.xsd",
           "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema' "
           "elementFormDefault='qualified'>"
           "<xs:include schemaLocation='more.xsd'/>"
           "<xs:element name='ping'><xs:complexType><xs:sequence>"
           "<xs:element name='n' type='count'/>"
           "</xs:sequence></xs:complexType></xs:element></xs:schema>")
      .add("http://h/dir/parts/more.xsd",
           schema("urn:t",
                  "<xs:simpleType name='count'><xs:restriction "
                  "base='xs:int'/></xs:simpleType>"));
  // types.xsd has no target namespace, so type='count' would by itself mean a name in no
  // namespace. Included from a schema of urn:t it means the type `count` of urn:t, which more.xsd
  // defines as a restriction of xs:int, hence "int".
  const SoapOperation op = only_operation(docs.read("http://h/dir/svc?wsdl"));
  EXPECT_EQ(op.wrapper_ns, "urn:t");
  EXPECT_THAT(op.parameters, ElementsAre(SoapParameter{"n", "urn:t", "int"}));
  EXPECT_THAT(docs.asked(), ElementsAre("http://h/dir/parts/types.xsd",
                                        "http://h/dir/parts/more.xsd"));
}

// A imports B, which imports A and itself: each is read once.
TEST(WsdlDocumentsTest, ACycleOfImportsReadsEachDocumentOnce) {
  Documents docs;
  // The wrapper element stands only in the imported document, so the operation is callable only if
  // that document was read in spite of the cycle. Its empty complex type gives a call without
  // parameters.
  const std::string types =
      "<wsdl:types><xsd:schema targetNamespace='urn:t'>"
      "<xsd:element name='ping'><xsd:complexType/></xsd:element>"
      "</xsd:schema></wsdl:types>";
  docs.add("http://h/a?wsdl", definitions("urn:t") +
                                  "<wsdl:import namespace='urn:t' "
                                  "location='b.wsdl'/>" +
                                  one_operation("ping") + "</wsdl:definitions>")
      .add("http://h/b.wsdl",
           definitions("urn:t") +
               "<wsdl:import namespace='urn:t' location='a?wsdl'/>"
               "<wsdl:import namespace='urn:t' location='./b.wsdl'/>" +
               types + "</wsdl:definitions>");
  const SoapOperation op = only_operation(docs.read("http://h/a?wsdl"));
  EXPECT_EQ(op.wrapper_name, "ping");
  // The first document is not asked for even though b.wsdl names it: the address given with it
  // counts as already read.
  EXPECT_THAT(docs.asked(), ElementsAre("http://h/b.wsdl"));
}

// A description whose first document names `schemas` schema documents:
// each in turn includes the next when `chain`, or the first document
// imports them all when not. Every schema is 100 bytes of padding and a
// comment.
Documents named_schemas(int schemas, bool chain) {
  Documents docs;
  std::string types;
  // In a chain the first document names just s1.xsd, and the loop further down links the rest.
  // With no schemas at all the loop adds nothing, and the description is the first document alone.
  for (int i = 1; i <= (chain ? 1 : schemas); ++i) {
    types += "<xsd:import namespace='urn:s" + std::to_string(i) +
             "' schemaLocation='s" + std::to_string(i) + ".xsd'/>";
  }
  docs.add("http://h/svc?wsdl",
           definitions("urn:t") + "<wsdl:types><xsd:schema>" + types +
               "<xsd:element name='ping'/></xsd:schema></wsdl:types>" +
               one_operation("ping") + "</wsdl:definitions>");
  // The last schema of a chain includes nothing, so the chain is exactly `schemas` references
  // long. Without `chain`, no schema names another one.
  for (int i = 1; i <= schemas; ++i) {
    const std::string next = chain && i < schemas
                                 ? "<xs:include schemaLocation='s" +
                                       std::to_string(i + 1) + ".xsd'/>"
                                 : "";
    // The padding sits in an id attribute and makes a schema a little over 200 bytes long, which
    // the byte bound in the test below is measured against.
    docs.add("http://h/s" + std::to_string(i) + ".xsd",
             schema("urn:s", next, "id='" + std::string(100, 'x') + "'"));
  }
  return docs;
}

// The default bounds are tried on both sides. Eight schemas in a chain are read and the ninth is
// refused; 31 schemas and the first document make the allowed 32, and one schema more is document
// 33.
TEST(WsdlDocumentsTest, RefusesADescriptionPastItsBoundsNamingBoundAndAddress) {
  // In "TooManyBytes" the first document is about 930 bytes long and each schema 215, so two
  // schemas stay near 1360 and the third would pass 1400. Lengthening definitions(),
  // one_operation() or the padding can move the refusal to another schema and change the expected
  // address. "FirstDocumentTooLarge" shows that the first document counts although it is not
  // fetched.
  const struct {
    const char* label;
    int schemas;
    bool chain;
    WsdlLimits limits;
    const char* error;  // nullptr: read
  } cases[] = {
      {"DeepestChain", 8, true, {}, nullptr},
      {"ChainTooDeep",
       9,
       true,
       {},
       "http://h/s9.xsd is 9 references deep, past the bound of 8"},
      {"MostDocuments", 31, false, {}, nullptr},
      {"TooManyDocuments",
       32,
       false,
       {},
       "http://h/s32.xsd would be document 33 of the description, past the "
       "bound of 32 documents"},
      {"TooManyInAChain",
       3,
       true,
       {.max_documents = 3},
       "http://h/s3.xsd would be document 4 of the description, past the "
       "bound of 3 documents"},
      {"TooManyBytes",
       3,
       false,
       {.max_total_bytes = 1400},
       "http://h/s3.xsd would take the description past the bound of 1400 "
       "bytes in all"},
      {"FirstDocumentTooLarge",
       0,
       false,
       {.max_total_bytes = 100},
       "http://h/svc?wsdl would take the description past the bound of 100 "
       "bytes in all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Built anew for each case, because the number of schemas and their linking differ.
    Documents docs = named_schemas(c.schemas, c.chain);
    try {
      docs.read("http://h/svc?wsdl", c.limits);
      EXPECT_EQ(c.error, nullptr);
    } catch (const SoapError& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      // Compares the whole message, so the bound, its value and the address at fault are all
      // fixed. For the chain cases the address also proves that the refusal came at the right
      // link.
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(WsdlDocumentsTest, RefusesNamedDocumentsThatCannotBeRead) {
  // The "@" marks the place where each case puts its location. It must not occur anywhere else in
  // the text that the builders produce.
  const std::string first = definitions("urn:t") +
                            "<wsdl:import namespace='urn:t' location='@'/>" +
                            one_operation("ping") + "</wsdl:definitions>";
  const struct {
    const char* location;
    const char* text;  // nullptr: not served
    const char* error;
  } cases[] = {
      {"gone.wsdl", nullptr, "fetching http://h/gone.wsdl: HTTP status 404"},
      {"page.html", "<html/>",
       "http://h/page.html: neither a WSDL 1.1 description nor an XML Schema "
       "(root element html)"},
      {"broken.xsd", "<xs:schema", "http://h/broken.xsd: not well-formed"},
      // The message shows no password.
      {"http://user:secret@h/broken.xsd", "<xs:schema",
       "http://user:***@h/broken.xsd: not well-formed"},
      {"http://[", nullptr,
       "the reference \"http://[\" in http://h/svc?wsdl "
       "can't be resolved"},
  };
  // Each case names one document that the reader can't use. The unresolvable reference fails
  // before any fetch, so its message quotes the reference as written and the document that holds
  // it; the other errors quote the resolved address.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    Documents docs;
    docs.add("http://h/svc?wsdl", replaced(first, "@", c.location));
    const std::string location = c.location;
    if (c.text) {
      // Served under the address that the reader will ask for: an absolute location as it stands,
      // a relative one placed on the host of the first document. The one with a password is stored
      // with it in clear, so the fetch has to receive the real address while the message shows the
      // masked one.
      docs.add(
          location.starts_with("http:") ? location : "http://h/" + location,
          c.text);
    }
    try {
      docs.read("http://h/svc?wsdl");
      ADD_FAILURE() << "read";
    } catch (const SoapError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
  }
}

// A description at hand has no address to resolve against, and no network.
TEST(WsdlDocumentsTest, ADescriptionAtHandCannotNameAnotherDocument) {
  try {
    // A relative location would need a base address, and this overload has none to give. The
    // message therefore quotes the reference as written.
    read_description(replaced(echo_wsdl(), "<types>",
                              "<import namespace='urn:x' location='x.wsdl'/>"
                              "<types>"));
    ADD_FAILURE() << "read";
  } catch (const SoapError& e) {
    EXPECT_STREQ(e.what(),
                 "the description names the document \"x.wsdl\", which a "
                 "description at hand can't fetch");
  }
  // Imports with nothing to fetch leave it as it was.
  const WsdlService read = read_description(replaced(
      echo_wsdl(), "elementFormDefault=\"qualified\">",
      "elementFormDefault=\"qualified\"><xsd:import namespace='urn:x'/>"
      "<xsd:import namespace='http://schemas.xmlsoap.org/soap/encoding/' "
      "schemaLocation='http://schemas.xmlsoap.org/soap/encoding/'/>"));
  // The second import does give a schemaLocation, and is passed over because of its namespace
  // alone. If the reader tried to follow it, it would refuse the description as it does for x.wsdl
  // above.
  EXPECT_EQ(only_operation(read).wrapper_name, "echo");
}

// `text` is a whole document and `error` a part of the expected message. `label` becomes part of
// the test's name, so it must be unique and hold only letters, digits and underscores.
struct BadDescriptionCase {
  const char* label;
  const char* text;
  const char* error;
};

// Prints the label alone; otherwise a failure would show the struct as raw bytes.
void PrintTo(const BadDescriptionCase& c, std::ostream* os) { *os << c.label; }

class BadDescriptionTest : public ::testing::TestWithParam<BadDescriptionCase> {
};

// These texts are refused as a whole, unlike a description with a single uncallable operation,
// which is read and gives its reason in `unsupported`.
TEST_P(BadDescriptionTest, RefusesWithAReason) {
  const BadDescriptionCase& c = GetParam();
  try {
    read_description(c.text);
    // Reading without an error is itself the failure here. An exception of another type is not
    // caught and fails the test as well.
    ADD_FAILURE() << "no error";
  } catch (const SoapError& e) {
    EXPECT_THAT(e.what(), HasSubstr(c.error));
  }
}

// A macro, because the cases join it to their own text as adjacent string literals, which a
// constant could not do. It leaves the definitions element open for each case to close. The empty
// port type PT is there so that a binding of type tns:PT has something to refer to, and the
// refusal comes from what the case is about.
#define WSDL_HEAD                                           \
  "<definitions xmlns='http://schemas.xmlsoap.org/wsdl/' "  \
  "xmlns:soap='http://schemas.xmlsoap.org/wsdl/soap/' "     \
  "xmlns:soap12='http://schemas.xmlsoap.org/wsdl/soap12/' " \
  "xmlns:tns='urn:t' targetNamespace='urn:t'><portType name='PT'/>"

// Most of these break one thing in an otherwise plausible description, so the message has to name
// that thing. "NoService" and "OnlySoap12" both lack a usable port but must be told apart, and
// "MissingBinding" must show the name with its prefix expanded, tns:Nope as {urn:t}Nope.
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

// Every seed and every input kept from fuzzing goes through the reader
// again, cut as the fuzz target cuts it ("DOCUMENT\0CHARSET"): each is read,
// with an http(s) address, or refused with SoapError of the ordinary kind.
TEST(WsdlTest, FuzzInputsEndInServiceOrSoapError) {
  const std::vector<corvane_test::FuzzInput> inputs =
      corvane_test::fuzz_inputs("wsdl");
  // An empty list would let the loop pass without reading anything, so inputs that were not found
  // count as a failure.
  ASSERT_FALSE(inputs.empty());
  for (const corvane_test::FuzzInput& input : inputs) {
    // The part before the NUL is the description and the part after it the charset, which is how
    // one byte string can drive both arguments of the reader.
    const auto [document, charset] = corvane_fuzz::split_at_nul(input.bytes);
    try {
      const WsdlService service = read_wsdl(document, std::string(charset));
      // Reached only when the input was accepted, and then the endpoint must satisfy the same
      // check that the reader applies to the service address.
      EXPECT_TRUE(is_http_url(service.endpoint)) << input.path;
    } catch (const SoapValueError& e) {
      // Caught ahead of the plain SoapError, whose empty handler accepts a refusal, so that this
      // kind is reported as a failure rather than taken for one.
      ADD_FAILURE() << input.path << ": the value kind: " << e.what();
    } catch (const SoapError&) {
    } catch (const std::exception& e) {
      // Any other standard exception, such as std::out_of_range, means that the input got past the
      // reader's own error handling. It is reported with the input's path, and the loop goes on,
      // so one run shows all the failing inputs.
      ADD_FAILURE() << input.path << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace corvaned
