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
#include <unordered_set>
#include <vector>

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
  // Room for the whole file at once: a long list would otherwise be copied
  // again each time the text outgrows its buffer. A file that grows while
  // it is read still reads whole.
  text.reserve(static_cast<std::size_t>(st.st_size));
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

// Thrown from the reader to stop at the first level too deep.
struct TooDeep {};

// Whether two parsed values are the same, kinds of number included: the
// parser's own == takes 1 and 1.0, or 0.0 and -0.0, for equal, and an entry
// must keep the value it was written with.
bool same_value(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      auto j = b.begin();
      for (auto i = a.begin(); i != a.end(); ++i, ++j) {
        if (i.key() != j.key() || !same_value(*i, *j)) return false;
      }
      return true;
    }
    case Json::value_t::array:
      return std::equal(a.begin(), a.end(), b.begin(), b.end(), same_value);
    case Json::value_t::number_float: {
      const double x = a.get<double>();
      const double y = b.get<double>();
      return x == y && std::signbit(x) == std::signbit(y);
    }
    default:
      return a == b;
  }
}

// The "tests" and "returncode" values of a list, each kept once: a long list
// repeats a few values over and over.
class SharedValues {
 public:
  JsonRef share(Json value) {
    auto held = std::make_shared<const Json>(std::move(value));
    return *values_.insert(std::move(held)).first;
  }

 private:
  struct Hash {
    std::size_t operator()(const JsonRef& v) const {
      return std::hash<Json>{}(*v);
    }
  };
  struct Same {
    bool operator()(const JsonRef& a, const JsonRef& b) const {
      return same_value(*a, *b);
    }
  };
  std::unordered_set<JsonRef, Hash, Same> values_;
};

// Builds one value from the parser's events, as the parser would build it
// (a key given twice keeps its last value).
class ValueBuilder {
 public:
  // Adds a scalar; true when it completed the value.
  bool scalar(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return true;
    }
    place(std::move(value));
    return false;
  }
  void open(Json container) {
    Json* made = open_.empty() ? &(root_ = std::move(container))
                               : place(std::move(container));
    open_.push_back(made);
  }
  void key(std::string key) { key_ = std::move(key); }
  // Closes the innermost container; true when that completed the value.
  bool close() {
    open_.pop_back();
    return open_.empty();
  }
  Json take() { return std::move(root_); }

 private:
  Json* place(Json value) {
    Json& into = *open_.back();
    if (into.is_array()) {
      into.push_back(std::move(value));
      return &into.back();
    }
    Json& slot = into[key_];
    slot = std::move(value);
    return &slot;
  }

  Json root_;
  // The containers not closed yet, outermost first. A pointer stays good
  // while its container is open: only the innermost one grows.
  std::vector<Json*> open_;
  std::string key_;
};

// Reads the check-list from the parser's events (nlohmann's SAX interface):
// the values the daemon needs are built, entry by entry, and the rest is
// only walked through, so that a long list never exists twice in memory.
// Errors of the document's shape are noted, not thrown: the whole text must
// first prove to be valid JSON, whose failure has its own message.
class CheckListReader {
 public:
  // NOLINTBEGIN(readability-identifier-naming): the parser's names.
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;
  // NOLINTEND(readability-identifier-naming)

  bool null() { return scalar(Json()); }
  bool boolean(bool v) { return scalar(Json(v)); }
  bool number_integer(number_integer_t v) { return scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) {
    return scalar(Json(v));
  }
  bool string(string_t& v) { return scalar(Json(std::move(v))); }
  bool binary(binary_t&) { return true; }  // not in a JSON text

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool key(string_t& k) {
    if (building_) {
      builder_.key(std::move(k));
    } else if (skipping_ == 0) {
      key_ = std::move(k);
    }
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception&) {
    return false;
  }

  // The list, or the first error of its shape, once the parse succeeded.
  CheckList finish(const std::string& path);

 private:
  // Where the parser is, outside of values being built or walked through.
  enum class At { kTop, kTopObject, kUrls, kEntry };
  // What a value being built is for.
  enum class For { kHostname, kWarn, kCrit, kUrl, kTests, kReturncode };

  bool scalar(Json value);
  bool open(Json container);
  bool close();
  // A value starts where `at_` and `key_` say: build it, walk through it,
  // or step into it; `container` tells whether it is an array or object.
  void value_starts(const Json& container_or_scalar, bool container);
  void built(Json value);
  void end_entry();
  void entry_error(std::string what) {
    if (!entry_error_) {
      entry_error_ = fmt::format("urls[{}]: {}", entry_index_, what);
    }
  }

  int depth_ = 0;  // containers open, all of them
  At at_ = At::kTop;
  std::string key_;  // the last key at the top level or of an entry
  // Containers being walked through; nothing of them is kept.
  int skipping_ = 0;
  bool building_ = false;
  For building_for_ = For::kHostname;
  ValueBuilder builder_;

  bool top_is_object_ = false;
  std::optional<Json> hostname_, warn_, crit_;
  // "urls": absent, an array, or something else.
  enum class Urls { kMissing, kArray, kOther } urls_ = Urls::kMissing;
  std::vector<CheckRequest> requests_;
  std::size_t entry_index_ = 0;  // of the next element of "urls"
  std::optional<std::string> entry_error_;
  // The entry being read.
  enum class UrlKey {
    kMissing,
    kText,
    kOther
  } entry_url_kind_ = UrlKey::kMissing;
  std::string entry_url_;
  std::optional<Json> entry_tests_, entry_returncode_;
  SharedValues shared_;
};

bool CheckListReader::scalar(Json value) {
  if (building_) {
    if (builder_.scalar(std::move(value))) built(builder_.take());
    return true;
  }
  if (skipping_ != 0) return true;
  value_starts(value, false);
  if (building_ && builder_.scalar(std::move(value))) built(builder_.take());
  return true;
}

bool CheckListReader::open(Json container) {
  // `depth_` counts the containers around the one being opened.
  if (depth_ >= MAX_CHECK_LIST_NESTING) throw TooDeep{};
  ++depth_;
  if (building_) {
    builder_.open(std::move(container));
    return true;
  }
  if (skipping_ != 0) {
    ++skipping_;
    return true;
  }
  value_starts(container, true);
  if (building_) builder_.open(std::move(container));
  return true;
}

bool CheckListReader::close() {
  --depth_;
  if (building_) {
    if (builder_.close()) built(builder_.take());
    return true;
  }
  if (skipping_ != 0) {
    --skipping_;
    return true;
  }
  // The end of a container that was stepped into.
  switch (at_) {
    case At::kEntry:
      end_entry();
      at_ = At::kUrls;
      break;
    case At::kUrls:
    case At::kTopObject:
      at_ = at_ == At::kUrls ? At::kTopObject : At::kTop;
      break;
    case At::kTop:
      break;
  }
  return true;
}

void CheckListReader::value_starts(const Json& value, bool container) {
  auto build = [this](For what) {
    building_ = true;
    building_for_ = what;
  };
  auto skip = [this, container] {
    if (container) skipping_ = 1;
  };
  switch (at_) {
    case At::kTop:
      top_is_object_ = value.is_object();
      if (top_is_object_) {
        at_ = At::kTopObject;
      } else {
        skip();
      }
      return;
    case At::kTopObject:
      if (key_ == "hostname") return build(For::kHostname);
      if (key_ == "responsetime_warn") return build(For::kWarn);
      if (key_ == "responsetime_crit") return build(For::kCrit);
      if (key_ == "urls") {
        // A later "urls" replaces an earlier one whole.
        requests_.clear();
        entry_index_ = 0;
        entry_error_.reset();
        urls_ = value.is_array() ? Urls::kArray : Urls::kOther;
        if (value.is_array()) {
          at_ = At::kUrls;
          return;
        }
      }
      return skip();
    case At::kUrls:
      if (value.is_object() && !entry_error_) {
        at_ = At::kEntry;
        entry_url_kind_ = UrlKey::kMissing;
        entry_url_.clear();
        entry_tests_.reset();
        entry_returncode_.reset();
        return;
      }
      // Once an entry is wrong, the list is refused: the entries after it
      // are only walked through.
      if (!value.is_object()) entry_error("not an object");
      ++entry_index_;
      return skip();
    case At::kEntry:
      if (key_ == "url") {
        if (value.is_string()) return build(For::kUrl);
        entry_url_kind_ = UrlKey::kOther;
        entry_url_.clear();
        return skip();
      }
      if (key_ == "tests") return build(For::kTests);
      if (key_ == "returncode") return build(For::kReturncode);
      return skip();
  }
}

void CheckListReader::built(Json value) {
  building_ = false;
  switch (building_for_) {
    case For::kHostname:
      hostname_ = std::move(value);
      break;
    case For::kWarn:
      warn_ = std::move(value);
      break;
    case For::kCrit:
      crit_ = std::move(value);
      break;
    case For::kUrl:
      entry_url_kind_ = UrlKey::kText;
      entry_url_ = std::move(value.get_ref<std::string&>());
      break;
    case For::kTests:
      entry_tests_ = std::move(value);
      break;
    case For::kReturncode:
      entry_returncode_ = std::move(value);
      break;
  }
}

void CheckListReader::end_entry() {
  if (entry_url_kind_ == UrlKey::kMissing) {
    entry_error("missing \"url\"");
  } else if (entry_url_kind_ == UrlKey::kOther) {
    entry_error("\"url\" is not a text");
  } else if (!entry_tests_) {
    entry_error("missing \"tests\"");
  } else {
    requests_.push_back(CheckRequest{make_entry(
        std::move(entry_url_), shared_.share(std::move(*entry_tests_)),
        entry_returncode_ ? shared_.share(std::move(*entry_returncode_))
                          : nullptr)});
  }
  ++entry_index_;
}

CheckList CheckListReader::finish(const std::string& path) {
  if (!top_is_object_) {
    throw CheckListError(
        fmt::format("{}: the top level is not an object", path));
  }
  CheckList list;
  if (hostname_) {
    list.hostname = hostname_->is_string() ? hostname_->get<std::string>()
                                           : hostname_->dump();
  }
  if (warn_) {
    list.responsetime_warn = read_threshold(*warn_, path, "responsetime_warn");
  }
  if (crit_) {
    list.responsetime_crit = read_threshold(*crit_, path, "responsetime_crit");
  }
  if (urls_ == Urls::kMissing) {
    throw CheckListError(fmt::format("{}: missing \"urls\"", path));
  }
  if (urls_ == Urls::kOther) {
    throw CheckListError(fmt::format("{}: \"urls\" is not an array", path));
  }
  if (entry_error_) {
    throw CheckListError(fmt::format("{}: {}", path, *entry_error_));
  }
  list.requests = std::move(requests_);
  return list;
}

}  // namespace

CheckList load_maskel_file(const std::string& path) {
  std::string text = read_whole_file(path);
  // The parser takes a NUL byte for the end of its input and would accept
  // whatever came before it; no JSON text holds one.
  if (text.find('\0') != std::string::npos) {
    throw CheckListError(LOAD_FAILURE_MESSAGE);
  }
  CheckListReader reader;
  bool parsed = false;
  try {
    parsed = Json::sax_parse(text, &reader);
  } catch (const TooDeep&) {
    throw CheckListError(fmt::format("{}: nested deeper than {} levels", path,
                                     MAX_CHECK_LIST_NESTING));
  }
  if (!parsed) throw CheckListError(LOAD_FAILURE_MESSAGE);
  // The text is no longer needed; the entries may be many.
  std::string().swap(text);
  return reader.finish(path);
}

}  // namespace corvaned
