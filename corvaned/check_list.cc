#include "corvaned/check_list.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace corvaned {
namespace {

// A threshold: a JSON number (a boolean counts as 1 or 0), or a text that
// reads whole as a floating-point number, blanks around it allowed.
double read_threshold(const Json& value, const std::string& path,
                      const char* key) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    const char* begin = text.c_str();
    char* stop = nullptr;
    errno = 0;
    const double number = std::strtod(begin, &stop);
    bool ok = stop != begin && errno != ERANGE;
    for (const char* p = stop; ok && *p != '\0'; ++p) {
      ok = std::isspace(static_cast<unsigned char>(*p));
    }
    // strtod also reads hexadecimal; a threshold is written in decimal.
    if (ok && text.find_first_of("xX") == std::string::npos) return number;
  }
  throw CheckListError(fmt::format("{}: \"{}\": {} is not a number", path,
                                   key, value.dump()));
}

}  // namespace

JsonRef load_maskel_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CheckListError(LOAD_FAILURE_MESSAGE);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw CheckListError(LOAD_FAILURE_MESSAGE);
  Json document = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) throw CheckListError(LOAD_FAILURE_MESSAGE);
  return std::make_shared<const Json>(std::move(document));
}

CheckList read_check_list(const JsonRef& document, const std::string& path) {
  const Json& doc = *document;
  if (!doc.is_object()) {
    throw CheckListError(
        fmt::format("{}: the top level is not an object", path));
  }
  CheckList list;
  if (auto it = doc.find("hostname"); it != doc.end()) {
    list.hostname = it->is_string() ? it->get<std::string>() : it->dump();
  }
  if (auto it = doc.find("responsetime_warn"); it != doc.end()) {
    list.responsetime_warn = read_threshold(*it, path, "responsetime_warn");
  }
  if (auto it = doc.find("responsetime_crit"); it != doc.end()) {
    list.responsetime_crit = read_threshold(*it, path, "responsetime_crit");
  }
  const auto urls = doc.find("urls");
  if (urls == doc.end()) {
    throw CheckListError(fmt::format("{}: missing \"urls\"", path));
  }
  if (!urls->is_array()) {
    throw CheckListError(fmt::format("{}: \"urls\" is not an array", path));
  }
  list.requests.reserve(urls->size());
  for (std::size_t i = 0; i < urls->size(); ++i) {
    const Json& entry = (*urls)[i];
    if (!entry.is_object()) {
      throw CheckListError(
          fmt::format("{}: urls[{}]: not an object", path, i));
    }
    const auto url = entry.find("url");
    if (url == entry.end()) {
      throw CheckListError(
          fmt::format("{}: urls[{}]: missing \"url\"", path, i));
    }
    if (!url->is_string()) {
      throw CheckListError(
          fmt::format("{}: urls[{}]: \"url\" is not a text", path, i));
    }
    const auto tests = entry.find("tests");
    if (tests == entry.end()) {
      throw CheckListError(
          fmt::format("{}: urls[{}]: missing \"tests\"", path, i));
    }
    // Requests alias parts of the document, which stays alive as long as
    // any request, result or retest entry made from it.
    list.requests.push_back(CheckRequest{
        url->get<std::string>(), JsonRef(document, &*tests),
        JsonRef(document, &entry)});
  }
  return list;
}

}  // namespace corvaned
