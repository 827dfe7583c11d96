// Reading the answer to a SOAP 1.1 call: the text that it returns, or the
// fault or failure that it reports. Status, Content-Type and body in, text
// or exception out; no network. The SOAP client (soap_client.h) reads every
// answer it receives with it.
//
// Thread safety: keeps no state between calls; any number of threads may
// call it at once. Never blocks.
#ifndef CORVANED_SOAP_ANSWER_H_
#define CORVANED_SOAP_ANSWER_H_

#include <string>
#include <string_view>

#include "corvaned/soap_error.h"

namespace corvaned {

// The namespace of the SOAP 1.1 envelope, which requests and answers use.
inline constexpr std::string_view SOAP_ENVELOPE_NS =
    "http://schemas.xmlsoap.org/soap/envelope/";

// Reads an answer whose HTTP status is `status`, whose Content-Type value is
// `content_type` (empty: none; its charset, when declared, wins over the
// document's own declaration) and whose body is `body`.
//
// Returns the text content of the first element in the envelope's Body,
// empty when the Body has none, or empty for a 202 without a body (the
// acknowledgement of a one-way operation). Returns only for a status from
// 200 to 299.
//
// Throws SoapValueError for a fault whose faultcode is Client or a dotted
// refinement of it ("Client.Foo"), in the envelope's namespace or without a
// prefix; its message reads "fault CODE: TEXT". Throws SoapError for any
// other fault (same message), and for an answer that is empty, larger than
// MAX_DOCUMENT_BYTES (xml.h), not well-formed XML, holds a document type
// declaration, is a SOAP 1.2 envelope, is no envelope at all or has no Body.
// For a status outside 200 to 299, the message of an answer that is empty,
// not XML or no envelope at all, and of an envelope that holds no fault,
// reads "HTTP status N" instead.
std::string read_soap_answer(int status, std::string_view content_type,
                             std::string_view body);

}  // namespace corvaned

#endif  // CORVANED_SOAP_ANSWER_H_
