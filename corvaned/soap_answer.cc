#include "corvaned/soap_answer.h"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "corvaned/text.h"
#include "corvaned/text_decoding.h"
#include "corvaned/xml.h"

namespace corvaned {
namespace {

constexpr std::string_view ENVELOPE12_NS =
    "http://www.w3.org/2003/05/soap-envelope";

bool is_client_fault_code(const xmlNode* code_node) {
  const std::string code(trim(text_content(code_node), BLANKS_AND_LINE_ENDS));
  QName q;
  try {
    q = resolve_qname(code_node, code);
  } catch (const SoapError&) {
    return false;
  }
  // Unprefixed codes are common enough from small services to accept.
  const bool standard =
      q.ns == SOAP_ENVELOPE_NS || code.find(':') == std::string::npos;
  return standard && (q.local == "Client" || q.local.starts_with("Client."));
}

}  // namespace

std::string read_soap_answer(int status, std::string_view content_type,
                             std::string_view body) {
  const bool success = status >= 200 && status < 300;
  if (body.empty()) {
    // One-way operations are acknowledged with 202 and nothing else.
    if (status == 202) return {};
    throw SoapError(success ? std::string("the answer is empty")
                            : fmt::format("HTTP status {}", status));
  }
  XmlDocPtr doc;
  try {
    doc = parse_xml(body, declared_charset(content_type), "the answer");
  } catch (const SoapError&) {
    if (!success) throw SoapError(fmt::format("HTTP status {}", status));
    throw;
  }
  const xmlNode* root = root_element(doc);
  if (!is_element(root, SOAP_ENVELOPE_NS, "Envelope")) {
    if (is_element(root, ENVELOPE12_NS, "Envelope")) {
      throw SoapError("the answer is a SOAP 1.2 envelope");
    }
    if (!success) throw SoapError(fmt::format("HTTP status {}", status));
    throw SoapError(fmt::format("the answer is not a SOAP envelope (root {})",
                                qualified_text(root)));
  }
  const xmlNode* envelope_body = first_child(root, SOAP_ENVELOPE_NS, "Body");
  if (!envelope_body) throw SoapError("the answer's envelope has no Body");
  const std::vector<xmlNode*> content = child_elements(envelope_body);
  if (!content.empty() && is_element(content[0], SOAP_ENVELOPE_NS, "Fault")) {
    const xmlNode* fault = content[0];
    const xmlNode* code = nullptr;
    const xmlNode* text = nullptr;
    for (const xmlNode* child : child_elements(fault)) {
      if (local_name(child) == "faultcode") code = child;
      if (local_name(child) == "faultstring") text = child;
    }
    const std::string code_text =
        code ? std::string(trim(text_content(code), BLANKS_AND_LINE_ENDS)) : "";
    const std::string message = fmt::format(
        "fault {}: {}", code_text.empty() ? "(no faultcode)" : code_text,
        text ? text_content(text) : "");
    if (code && is_client_fault_code(code)) throw SoapValueError(message);
    throw SoapError(message);
  }
  if (!success) throw SoapError(fmt::format("HTTP status {}", status));
  return content.empty() ? std::string() : text_content(content[0]);
}

}  // namespace corvaned
