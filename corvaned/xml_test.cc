/*
 * Exercises the XML helpers on literal documents: parsing, looking up qualified names, joining
 * text and refusing input. The tests parse with parse_xml, then hand the root element, or one that
 * find reaches from it, to the function under test. Nodes belong to their document, so the
 * XmlDocPtr stays in a local while they are used. Refusals are expected as SoapError.
 */
#include "corvaned/xml.h"

#include <cstddef>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvaned {
namespace {

using ::testing::HasSubstr;

// Finds the element named `name` below `node`, depth first.
const xmlNode* find(const xmlNode* node, std::string_view name) {
  // The starting node is tested too, so a search from the root can return the root itself.
  if (local_name(node) == name) return node;
  for (const xmlNode* child : child_elements(node)) {
    if (const xmlNode* found = find(child, name)) return found;
  }
  return nullptr;
}

// A document of exactly `size` bytes. Its text comes in short runs:
// libxml2 itself refuses a single run of some ten million bytes.
std::string document_of(std::size_t size) {
  std::string text = "<a>";
  while (text.size() + 1004 + 4 < size) text += std::string(1000, 'x') + "<b/>";
  // The subtraction is unsigned, so size must be at least 7, the length of the two tags.
  text.append(size - 4 - text.size(), 'x');
  return text + "</a>";
}

TEST(XmlTest, ResolvesQNamesAgainstTheNamespacesInScope) {
  // "b" redeclares p; "c" undeclares the default namespace.
  const XmlDocPtr doc = parse_xml(
      "<a xmlns='urn:default' xmlns:p='urn:p'>"
      "<b xmlns:p='urn:inner'><c xmlns=''/></b></a>",
      "", "the test");
  const struct {
    const char* context;
    const char* value;
    QName expected;
  } cases[] = {
      {"a", "p:x", {"urn:p", "x"}},
      {"b", "p:x", {"urn:inner", "x"}},
      {"c", "p:x", {"urn:inner", "x"}},
      // As XML Schema reads a QName: unprefixed takes the default.
      {"a", "x", {"urn:default", "x"}},
      {"b", "x", {"urn:default", "x"}},
      {"c", "x", {"", "x"}},
      {"a", " \t p:x\r\n", {"urn:p", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.context << " " << c.value);
    // A null from find would go straight into resolve_qname, so a context must name an element of
    // the document above.
    const QName got =
        resolve_qname(find(root_element(doc), c.context), c.value);
    EXPECT_EQ(got.ns, c.expected.ns);
    EXPECT_EQ(got.local, c.expected.local);
  }
  try {
    resolve_qname(root_element(doc), " q:x ");
    ADD_FAILURE() << "no error";
  } catch (const SoapError& e) {
    // The message quotes the name without its surrounding spaces.
    EXPECT_STREQ(e.what(), "unknown namespace prefix in \"q:x\"");
  }
}

TEST(XmlTest, TextContentJoinsAllTheTextInside) {
  const struct {
    const char* xml;
    const char* text;
  } cases[] = {
      {"<r><x>4</x><y>2</y></r>", "42"},
      {"<r> a <x>b</x>\n</r>", " a b\n"},
      {"<r>&lt;&amp;&#233;<![CDATA[<z>]]></r>", "<&\xc3\xa9<z>"},
      {"<r>a<!-- not text --><?pi no?>b</r>", "ab"},
      {"<r/>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    const XmlDocPtr doc = parse_xml(c.xml, "", "the test");
    EXPECT_EQ(text_content(root_element(doc)), c.text);
  }
}

TEST(XmlTest, RefusesDocumentsItWillNotRead) {
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"<a>\n<b></a>", "the test: not well-formed XML (line 2: "},
      {"", "the test: not well-formed XML"},
      {"<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>",
       "the test: holds a document type declaration"},
      {"<!DOCTYPE a SYSTEM 'http://127.0.0.1:1/a.dtd'><a/>",
       "the test: holds a document type declaration"},
      {document_of(MAX_DOCUMENT_BYTES + 1),
       "the test: larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    // Cut short so that a failure doesn't print the document of over 16 MiB.
    SCOPED_TRACE(c.text.substr(0, 40));
    try {
      parse_xml(c.text, "", "the test");
      ADD_FAILURE() << "no error";
    } catch (const SoapError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
  }
  // The limit itself is still read.
  EXPECT_NO_THROW(parse_xml(document_of(MAX_DOCUMENT_BYTES), "", "the test"));
}

TEST(XmlTest, TheTransportsCharsetWinsOverTheDocumentsOwn) {
  // Latin-1 bytes in a document that calls itself UTF-8.
  const std::string text =
      "<?xml version='1.0' encoding='utf-8'?><r>caf\xe9</r>";
  const XmlDocPtr doc = parse_xml(text, "iso-8859-1", "the test");
  EXPECT_EQ(text_content(root_element(doc)), "caf\xc3\xa9");
  // With no charset given, the declared UTF-8 applies, and there the byte E9 needs continuation
  // bytes, which "<" is not.
  EXPECT_THROW(parse_xml(text, "", "the test"), SoapError);
}

}  // namespace
}  // namespace corvaned
