#include "corvaned/check_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

namespace corvaned {
namespace {

// How a bad value shows in a message: short, and never a deep dump.
std::string describe(const Json& value) {
  constexpr std::size_t SHOWN = 60;
  if (value.is_array()) return "an array";
  if (value.is_object()) return "an object";
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() <= SHOWN) return value.dump();
    // Cut at a character boundary so that the message stays valid UTF-8.
    std::size_t cut = SHOWN;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    return fmt::format("\"{}...\"", text.substr(0, cut));
  }
  return value.dump();
}

// A threshold: a JSON number (a boolean counts as 1 or 0), or a text that
// reads whole as a decimal floating-point number, blanks around it allowed.
// Too large a text reads as infinity and too small a one as 0, as a JSON
// number does. NaN is refused: every comparison with it is false, so it would
// silently switch the grading off.
double read_threshold(const Json& value, const std::string& path,
                      const char* key) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // strtod also reads hexadecimal; a threshold is written in decimal.
    if (text.find_first_of("xX") == std::string::npos) {
      const char* begin = text.c_str();
      char* stop = nullptr;
      const double number = std::strtod(begin, &stop);
      bool ok = stop != begin && !std::isnan(number);
      // The whole text must be read: an embedded NUL ends strtod early.
      ok = ok &&
           std::all_of(
               static_cast<const char*>(stop), begin + text.size(), [](char c) {
                 return std::isspace(static_cast<unsigned char>(c)) != 0;
               });
      if (ok) return number;
    }
  }
  throw CheckListError(fmt::format("{}: \"{}\": {} is not a number", path, key,
                                   describe(value)));
}

// The whole file, or LOAD_FAILURE_MESSAGE when it can't be opened, is not
// a regular file, or a read fails. The file is opened without blocking and
// refused unless it is a regular file: opening a FIFO for reading blocks
// until a writer comes, and reading a device or a socket may never end, and
// either would hold the main loop for ever. Regular files ignore the flag.
std::string read_whole_file(const std::string& path) {
  struct File {
    int fd;
    ~File() {
      if (fd >= 0) ::close(fd);
    }
  } const file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  const int fd = file.fd;
  if (fd < 0) throw CheckListError(LOAD_FAILURE_MESSAGE);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    throw CheckListError(LOAD_FAILURE_MESSAGE);
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw CheckListError(LOAD_FAILURE_MESSAGE);
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Thrown from the parser's callback to stop at the first level too deep.
struct TooDeep {};

}  // namespace

Json load_maskel_file(const std::string& path) {
  const std::string text = read_whole_file(path);
  // The parser takes a NUL byte for the end of its input and would accept
  // whatever came before it; no JSON text holds one.
  if (text.find('\0') != std::string::npos) {
    throw CheckListError(LOAD_FAILURE_MESSAGE);
  }
  Json document;
  try {
    document = Json::parse(
        text,
        [](int depth, Json::parse_event_t event, Json&) {
          // `depth` counts the containers around the one being opened.
          if ((event == Json::parse_event_t::object_start ||
               event == Json::parse_event_t::array_start) &&
              depth >= MAX_CHECK_LIST_NESTING) {
            throw TooDeep{};
          }
          return true;
        },
        /*allow_exceptions=*/false);
  } catch (const TooDeep&) {
    throw CheckListError(fmt::format("{}: nested deeper than {} levels", path,
                                     MAX_CHECK_LIST_NESTING));
  }
  if (document.is_discarded()) throw CheckListError(LOAD_FAILURE_MESSAGE);
  return document;
}

CheckList read_check_list(Json document, const std::string& path) {
  if (!document.is_object()) {
    throw CheckListError(
        fmt::format("{}: the top level is not an object", path));
  }
  CheckList list;
  if (auto it = document.find("hostname"); it != document.end()) {
    list.hostname = it->is_string() ? it->get<std::string>() : it->dump();
  }
  if (auto it = document.find("responsetime_warn"); it != document.end()) {
    list.responsetime_warn = read_threshold(*it, path, "responsetime_warn");
  }
  if (auto it = document.find("responsetime_crit"); it != document.end()) {
    list.responsetime_crit = read_threshold(*it, path, "responsetime_crit");
  }
  const auto urls = document.find("urls");
  if (urls == document.end()) {
    throw CheckListError(fmt::format("{}: missing \"urls\"", path));
  }
  if (!urls->is_array()) {
    throw CheckListError(fmt::format("{}: \"urls\" is not an array", path));
  }
  list.requests.reserve(urls->size());
  for (std::size_t i = 0; i < urls->size(); ++i) {
    auto& entry = (*urls)[i];
    if (!entry.is_object()) {
      throw CheckListError(fmt::format("{}: urls[{}]: not an object", path, i));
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
    std::string url_text = url->get<std::string>();
    const auto owned = std::make_shared<const Json>(std::move(entry));
    list.requests.push_back(CheckRequest{std::move(url_text),
                                         JsonRef(owned, &owned->at("tests")),
                                         JsonRef(owned)});
  }
  return list;
}

}  // namespace corvaned
