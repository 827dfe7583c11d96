// The check-list reader's results checked against the JSON parser's own
// reading of the whole document: the reader builds only what the daemon
// needs, entry by entry, and must agree with the document on every value it
// keeps, on which texts are JSON at all, and on a key given twice.
#ifndef TESTS_SUPPORT_CHECK_LIST_ORACLE_H_
#define TESTS_SUPPORT_CHECK_LIST_ORACLE_H_

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "corvaned/check_list.h"

namespace corvane_test {

// The first difference between what load_maskel_file() made of `text`
// (`list`, or the message `error` it threw) and the parsed document, or ""
// when they agree.
inline std::string differs_from_document(std::string_view text,
                                         const corvaned::CheckList* list,
                                         const std::string& error) {
  using corvaned::Json;
  // The parser recurses on deep documents; the reader refused those first.
  if (error.find("nested deeper than") != std::string::npos) return "";
  // A NUL byte ends the parser's input early; the reader refuses it.
  const bool has_nul = text.find('\0') != std::string_view::npos;
  const Json document = Json::parse(text, nullptr, false);
  if (error == corvaned::LOAD_FAILURE_MESSAGE) {
    return has_nul || document.is_discarded()
               ? ""
               : "refused as not JSON, but it is";
  }
  if (has_nul || document.is_discarded()) return "read, but it is not JSON";
  if (list == nullptr) return "";
  const Json& urls = document.at("urls");
  if (urls.size() != list->requests.size()) {
    return fmt::format("{} requests of {} entries", list->requests.size(),
                       urls.size());
  }
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const corvaned::CheckEntry& entry = *list->requests[i].entry;
    const Json& expected = urls[i];
    if (entry.url != expected.at("url").get<std::string>()) {
      return fmt::format("urls[{}]: url {}", i, entry.url);
    }
    if (entry.tests == nullptr || *entry.tests != expected.at("tests")) {
      return fmt::format("urls[{}]: tests", i);
    }
    const auto code = expected.find("returncode");
    const bool same_code =
        code == expected.end()
            ? entry.returncode == nullptr
            : entry.returncode != nullptr && *entry.returncode == *code;
    if (!same_code) return fmt::format("urls[{}]: returncode", i);
  }
  return "";
}

}  // namespace corvane_test

#endif  // TESTS_SUPPORT_CHECK_LIST_ORACLE_H_
