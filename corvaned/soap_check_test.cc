#include "corvaned/soap_check.h"

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvaned/log.h"
#include "tests/support/soap_service.h"

namespace corvaned {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* BUILT_LINE = "DEBUG: Built SOAP cache item";

// --- splitting ---------------------------------------------------------------

struct SplitCase {
  const char* label;
  const char* text;
  // nullopt: fewer than four pieces.
  std::optional<SoapEntry> entry;
  std::vector<std::string> arguments;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.label; }

class SplitSoapEntryTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitSoapEntryTest, TakesPiecesByPosition) {
  const SplitCase& c = GetParam();
  const auto entry = split_soap_entry(c.text);
  ASSERT_EQ(entry.has_value(), c.entry.has_value());
  if (!entry) return;
  EXPECT_EQ(entry->marker, c.entry->marker);
  EXPECT_EQ(entry->wsdl_address, c.entry->wsdl_address);
  EXPECT_EQ(entry->operation, c.entry->operation);
  EXPECT_EQ(entry->argument_text, c.entry->argument_text);
  EXPECT_EQ(split_soap_arguments(entry->argument_text), c.arguments);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, SplitSoapEntryTest,
    ::testing::Values(
        SplitCase{"Plain",
                  "SOAPCall http://h/s?wsdl add 1,2",
                  SoapEntry{"SOAPCall", "http://h/s?wsdl", "add", "1,2"},
                  {"1", "2"}},
        SplitCase{"BlankAfterComma",
                  "SOAPCall w echo red, green",
                  SoapEntry{"SOAPCall", "w", "echo", "red, green"},
                  {"red", " green"}},
        SplitCase{"BlanksInsideArguments",
                  "SOAPCall w echo a b  c",
                  SoapEntry{"SOAPCall", "w", "echo", "a b  c"},
                  {"a b  c"}},
        SplitCase{"TrailingBlank",
                  "SOAPCall w empty ",
                  SoapEntry{"SOAPCall", "w", "empty", ""},
                  {""}},
        SplitCase{"EmptyPiecesKept",
                  "SOAPCall w op ,a,,",
                  SoapEntry{"SOAPCall", "w", "op", ",a,,"},
                  {"", "a", "", ""}},
        SplitCase{"TwoBlanksAfterMarker",
                  "SOAPCall  w op x",
                  SoapEntry{"SOAPCall", "", "w", "op x"},
                  {"op x"}},
        SplitCase{"TextBeforeMarker",
                  "check: SOAPCall w op x",
                  SoapEntry{"check:", "SOAPCall", "w", "op x"},
                  {"op x"}},
        SplitCase{"NoArgumentPiece", "SOAPCall w op", std::nullopt, {}},
        SplitCase{"OnlyAddress", "SOAPCall w", std::nullopt, {}},
        SplitCase{"MarkerAlone", "SOAPCall ", std::nullopt, {}}),
    [](const auto& p) { return std::string(p.param.label); });

// --- checks against a real service -------------------------------------------

class SoapCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new corvane_test::SoapService; }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  SoapCheckTest()
      : capture_([this](std::string_view line) { lines_.emplace_back(line); }) {
    settings_.timeout = 10;
  }

  static std::string rc_of(const CheckResult& result) {
    return std::get<std::string>(result.rc);
  }

  static corvane_test::SoapService* service_;
  Settings settings_;
  // Written under the log's own lock; read once the checks have returned.
  std::vector<std::string> lines_;
  ScopedLogCapture capture_;
};

corvane_test::SoapService* SoapCheckTest::service_ = nullptr;

struct OutcomeCase {
  const char* wsdl;  // "doc" or "rpc"
  const char* rest;  // what follows the WSDL address and a blank
  const char* rc;
  const char* url_tail;  // what follows the WSDL address in the url
};

TEST_F(SoapCheckTest, GivesOneOfThreeWords) {
  const OutcomeCase cases[] = {
      {"doc", "add 1,2", "Success", " add"},
      {"doc", "empty ", "Success", " empty"},
      {"doc", "echo ", "Success", " echo"},
      {"doc", "echo red, green", "Value Error", " echo"},
      {"doc", "add x,1", "Value Error", " add"},
      {"doc", "add 1,2,3", "Value Error", " add"},
      {"doc", "reject no", "Value Error", " reject"},
      {"doc", "typed 1,2,3,4,5,6,maybe", "Value Error", " typed"},
      {"doc", "crash ", "Exception", " crash"},
      {"doc", "nosuch 1", "Exception", " nosuch"},
      {"rpc", "add 20,22", "Success", " add"},
      {"rpc", "add 1,zz", "Value Error", " add"},
  };
  SoapClientCache cache;
  for (const OutcomeCase& c : cases) {
    const std::string wsdl = std::string(c.wsdl) == "doc"
                                 ? service_->doc_wsdl()
                                 : service_->rpc_wsdl();
    const std::string entry = "SOAPCall " + wsdl + " " + c.rest;
    SCOPED_TRACE(entry);
    const CheckResult result = soap_check(entry, cache, settings_);
    EXPECT_EQ(rc_of(result), c.rc);
    EXPECT_EQ(result.url, wsdl + c.url_tail);
    EXPECT_EQ(result.soap_entry, entry);
    EXPECT_LE(result.start, result.end);
    EXPECT_FALSE(result.tests);
    EXPECT_FALSE(result.item);
    EXPECT_FALSE(result.opt);
    EXPECT_EQ(result.status, 0);
  }
}

TEST_F(SoapCheckTest, EntryWithFewerThanFourPiecesIsAnException) {
  const struct {
    std::string entry;
    std::string url;
  } cases[] = {
      {"SOAPCall " + service_->doc_wsdl() + " add",
       service_->doc_wsdl() + " add"},
      {"SOAPCall " + service_->doc_wsdl(), service_->doc_wsdl()},
      {"SOAPCall ", ""},
  };
  SoapClientCache cache;
  for (const auto& c : cases) {
    const CheckResult result = soap_check(c.entry, cache, settings_);
    EXPECT_EQ(rc_of(result), "Exception") << c.entry;
    EXPECT_EQ(result.url, c.url) << c.entry;
    EXPECT_EQ(result.soap_entry, c.entry);
  }
  // Nothing was built for them.
  EXPECT_THAT(cache, IsEmpty());
  EXPECT_THAT(lines_, IsEmpty());
}

TEST_F(SoapCheckTest, EachWorkerBuildsOneClientPerAddress) {
  const std::string doc = service_->doc_wsdl();
  const std::string rpc = service_->rpc_wsdl();
  // One worker, many checks: a build, and a line, per address.
  SoapClientCache first;
  for (const char* rest : {"add 1,2", "echo hi", "crash "}) {
    soap_check("SOAPCall " + doc + " " + rest, first, settings_);
  }
  EXPECT_THAT(lines_, ElementsAre(BUILT_LINE));
  soap_check("SOAPCall " + rpc + " add 1,2", first, settings_);
  EXPECT_THAT(lines_, ElementsAre(BUILT_LINE, BUILT_LINE));
  EXPECT_EQ(first.size(), 2u);

  // Two more workers at once, each with its own cache: one more build and
  // line each for the same address.
  lines_.clear();
  SoapClientCache second, third;
  std::vector<CheckResult> results(2);
  std::thread a([&] {
    for (int i = 0; i < 3; ++i) {
      results[0] =
          soap_check("SOAPCall " + doc + " add 1,2", second, settings_);
    }
  });
  std::thread b([&] {
    for (int i = 0; i < 3; ++i) {
      results[1] = soap_check("SOAPCall " + doc + " add 3,4", third, settings_);
    }
  });
  a.join();
  b.join();
  EXPECT_THAT(lines_, ElementsAre(BUILT_LINE, BUILT_LINE));
  EXPECT_EQ(rc_of(results[0]), "Success");
  EXPECT_EQ(rc_of(results[1]), "Success");
  EXPECT_EQ(second.size(), 1u);
  EXPECT_EQ(third.size(), 1u);
  EXPECT_NE(second.find(doc)->client.get(), first.find(doc)->client.get());
}

// Over months, addresses leave the check-list: a full cache drops the
// client used longest ago, and an address that comes back is built again.
TEST_F(SoapCheckTest, FullCacheDropsTheClientUsedLongestAgo) {
  const std::string doc = service_->doc_wsdl();
  const std::string rpc = service_->rpc_wsdl();
  SoapClientCache cache(1);
  for (const std::string& address : {doc, doc, rpc, rpc, doc}) {
    const CheckResult result =
        soap_check("SOAPCall " + address + " add 1,2", cache, settings_);
    EXPECT_EQ(rc_of(result), "Success") << address;
  }
  // doc, rpc in its place, then doc again in rpc's.
  EXPECT_THAT(lines_, ElementsAre(BUILT_LINE, BUILT_LINE, BUILT_LINE));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_NE(cache.find(doc), nullptr);
}

TEST_F(SoapCheckTest, TimedCallExcludesBuildingTheClient) {
  // The description takes a second to arrive; the measured call starts
  // only once the client stands.
  service_->can("slow-wsdl", "get", 200, corvane_test::ECHO_WSDL, 1.0);
  SoapClientCache cache;
  const LocalTime before = now_local();
  const CheckResult result =
      soap_check("SOAPCall " + service_->canned_url("slow-wsdl") + " echo hi",
                 cache, settings_);
  EXPECT_EQ(rc_of(result), "Success");
  EXPECT_GE(result.start - before, std::chrono::seconds(1));
  EXPECT_LE(result.start, result.end);
  EXPECT_THAT(lines_, ElementsAre(BUILT_LINE));
}

TEST_F(SoapCheckTest, UnbuildableClientIsAnExceptionAndNotCached) {
  service_->can("html", "get", 200, "<html><body>hi</body></html>", 0,
                "text/html");
  const struct {
    std::string address;
    std::string logged_address;
    const char* reason;
  } cases[] = {
      {"http://127.0.0.1:1/gone?wsdl", "http://127.0.0.1:1/gone?wsdl",
       "Couldn't connect"},
      {service_->canned_url("absent"), service_->canned_url("absent"),
       "HTTP status 404"},
      {service_->canned_url("html"), service_->canned_url("html"),
       "not a WSDL 1.1 description"},
      // A password in the address stays out of the log.
      {"http://user:secret@127.0.0.1:1/w", "http://user:***@127.0.0.1:1/w",
       "Couldn't connect"},
  };
  SoapClientCache cache;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    lines_.clear();
    const std::string entry = "SOAPCall " + c.address + " echo hi";
    const CheckResult result = soap_check(entry, cache, settings_);
    EXPECT_EQ(rc_of(result), "Exception");
    EXPECT_EQ(result.url, c.address + " echo");
    EXPECT_EQ(result.soap_entry, entry);
    EXPECT_THAT(cache, IsEmpty());
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_THAT(lines_[0], StartsWith("INFO No SOAP client for " +
                                      c.logged_address + ": "));
    EXPECT_THAT(lines_[0], HasSubstr(c.reason));
    EXPECT_THAT(lines_[0], Not(HasSubstr("secret")));
  }
}

// A service whose "echo" can be called, at an address that answers what
// the test cans, and whose "point" takes a complex type.
constexpr const char* REASONS_WSDL = R"(<?xml version="1.0"?>
<definitions xmlns="http://schemas.xmlsoap.org/wsdl/"
    xmlns:soap="http://schemas.xmlsoap.org/wsdl/soap/"
    xmlns:xsd="http://www.w3.org/2001/XMLSchema"
    xmlns:tns="urn:r" targetNamespace="urn:r">
  <types><xsd:schema targetNamespace="urn:r">
    <xsd:complexType name="Point"><xsd:sequence>
      <xsd:element name="x" type="xsd:int"/></xsd:sequence></xsd:complexType>
    <xsd:element name="echo"><xsd:complexType><xsd:sequence>
      <xsd:element name="s" type="xsd:string"/></xsd:sequence>
    </xsd:complexType></xsd:element>
    <xsd:element name="point"><xsd:complexType><xsd:sequence>
      <xsd:element name="p" type="tns:Point"/></xsd:sequence>
    </xsd:complexType></xsd:element>
  </xsd:schema></types>
  <message name="echoIn"><part name="p" element="tns:echo"/></message>
  <message name="pointIn"><part name="p" element="tns:point"/></message>
  <portType name="PT">
    <operation name="echo"><input message="tns:echoIn"/></operation>
    <operation name="point"><input message="tns:pointIn"/></operation>
  </portType>
  <binding name="B" type="tns:PT">
    <soap:binding transport="http://schemas.xmlsoap.org/soap/http"/>
    <operation name="echo"/><operation name="point"/>
  </binding>
  <service name="S"><port name="P" binding="tns:B">
    <soap:address location="@BASE@/canned/reasons-call"/></port></service>
</definitions>
)";

// A check that can't be made says why once per client, operation and
// reason; a check that was made and failed says nothing, as an outage.
TEST_F(SoapCheckTest, ACallThatCannotBeMadeSaysWhyOncePerClient) {
  service_->can("reasons-wsdl", "get", 200, REASONS_WSDL);
  service_->uncan("reasons-call", "post");
  // The password in the address stays out of the lines.
  std::string address = service_->canned_url("reasons-wsdl");
  address.replace(address.find("127.0.0.1"), 0, "user:secret@");
  const std::string masked = corvane_test::replaced(address, "secret", "***");
  const std::string point_line =
      "INFO No SOAP call for " + masked +
      " point: parameter \"p\" has the complex type {urn:r}Point, which a "
      "text can't fill";
  const std::string nosuch_line = "INFO No SOAP call for " + masked +
                                  " nosuch: the service has no such operation";
  SoapClientCache cache;
  auto check = [&](SoapClientCache& c, const std::string& rest) {
    const CheckResult result =
        soap_check("SOAPCall " + address + " " + rest, c, settings_);
    EXPECT_EQ(rc_of(result), "Exception") << rest;
  };
  for (int round = 0; round < 2; ++round) {
    check(cache, "point 1");
    check(cache, "nosuch 1");
    // Outages: an HTTP error without a fault, a Server fault.
    service_->uncan("reasons-call", "post");
    check(cache, "echo hi");
    service_->can("reasons-call", "post", 500,
                  "<e:Envelope xmlns:e='http://schemas.xmlsoap.org/soap/"
                  "envelope/'><e:Body><e:Fault><faultcode>e:Server"
                  "</faultcode><faultstring>down</faultstring></e:Fault>"
                  "</e:Body></e:Envelope>");
    check(cache, "echo hi");
  }
  EXPECT_THAT(lines_, ElementsAre(BUILT_LINE, point_line, nosuch_line));

  // Another worker's client says it again, once.
  lines_.clear();
  SoapClientCache other;
  check(other, "point 2");
  check(other, "point 3");
  EXPECT_THAT(lines_, ElementsAre(BUILT_LINE, point_line));
}

TEST_F(SoapCheckTest, FailedBuildIsRetriedAtTheNextCheck) {
  const std::string address = service_->canned_url("late-wsdl");
  const std::string entry = "SOAPCall " + address + " echo hi";
  SoapClientCache cache;
  // Not there yet, and slow to say so: the result covers the attempt.
  service_->can("late-wsdl", "get", 503, "busy", 0.5, "text/plain");
  const CheckResult failed = soap_check(entry, cache, settings_);
  EXPECT_EQ(rc_of(failed), "Exception");
  EXPECT_GE(failed.end - failed.start, std::chrono::milliseconds(500));
  EXPECT_THAT(cache, IsEmpty());

  service_->can("late-wsdl", "get", 200, corvane_test::ECHO_WSDL);
  const CheckResult answered = soap_check(entry, cache, settings_);
  EXPECT_EQ(rc_of(answered), "Success");
  EXPECT_EQ(cache.size(), 1u);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_THAT(lines_[0], HasSubstr("HTTP status 503"));
  EXPECT_EQ(lines_[1], BUILT_LINE);
}

}  // namespace
}  // namespace corvaned
