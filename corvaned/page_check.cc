#include "corvaned/page_check.h"

#include <cstdint>
#include <memory>

#include <fmt/format.h>
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "corvaned/lru_cache.h"
#include "corvaned/text.h"
#include "corvaned/text_decoding.h"
#include "corvaned/url.h"

namespace corvaned {

const char* const HOME_DOMAIN = CORVANED_HOME_DOMAIN;

namespace {

std::string blanks_to_underscores(std::string text) {
  for (char& c : text) {
    if (c == ' ') c = '_';
  }
  return text;
}

// ---------------------------------------------------------------------------
// Patterns.

struct Pcre2CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct Pcre2MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct Pcre2MatchContextDeleter {
  void operator()(pcre2_match_context* context) const {
    pcre2_match_context_free(context);
  }
};

std::string pcre2_error_text(int code) {
  PCRE2_UCHAR buf[256];
  if (pcre2_get_error_message(code, buf, sizeof buf) < 0) {
    return fmt::format("error {}", code);
  }
  return reinterpret_cast<const char*>(buf);
}

// Compiled patterns of one thread, keyed by their text. A pattern that
// does not compile is kept with its error, so that it fails alike every
// time without being compiled again.
class PatternCache {
 public:
  struct Entry {
    std::unique_ptr<pcre2_code, Pcre2CodeDeleter> code;
    std::string error;
  };

  // The entry for `pattern`, valid until the next call.
  const Entry& get(const std::string& pattern) {
    if (const Entry* held = entries_.find(pattern)) return *held;
    Entry entry;
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    entry.code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()),
                                   pattern.size(), PCRE2_UTF | PCRE2_UCP,
                                   &error_code, &error_offset, nullptr));
    if (!entry.code) {
      entry.error =
          fmt::format("{} at offset {} in '{}'", pcre2_error_text(error_code),
                      error_offset, pattern);
    }
    return entries_.insert(pattern, std::move(entry));
  }

  pcre2_match_data* match_data() {
    if (!match_data_) {
      // One pair is enough: only whether a match exists matters.
      match_data_.reset(pcre2_match_data_create(1, nullptr));
      if (!match_data_) throw std::bad_alloc();
    }
    return match_data_.get();
  }

  pcre2_match_context* match_context() {
    if (!match_context_) {
      match_context_.reset(pcre2_match_context_create(nullptr));
      if (!match_context_) throw std::bad_alloc();
      pcre2_set_heap_limit(match_context_.get(), SEARCH_HEAP_LIMIT_KIB);
    }
    return match_context_.get();
  }

 private:
  // PCRE2 keeps a search's backtracking positions on the heap, with no
  // bound of its own worth the name (20 GB): a group repeated over a large
  // page, as in "(a|b)*c" over 10 MB of "a", took 2.5 GB before the match
  // limit ended the search, and more with every group in the pattern.
  static constexpr std::uint32_t SEARCH_HEAP_LIMIT_KIB = 64 * 1024;
  // Old check-lists' patterns would pile up otherwise; see page_check.h.
  LruCache<Entry> entries_{PATTERN_CACHE_CAPACITY};
  std::unique_ptr<pcre2_match_data, Pcre2MatchDataDeleter> match_data_;
  std::unique_ptr<pcre2_match_context, Pcre2MatchContextDeleter> match_context_;
};

// `text_is_utf8`: the caller has found `text` well-formed, so PCRE2 need
// not check it again for every pattern. Text that is not is left to
// PCRE2's own check, which turns it into an error rather than a crash.
bool pattern_found(const Json& pattern, const std::string& list_name,
                   std::size_t index, const std::string& text,
                   bool text_is_utf8) {
  if (!pattern.is_string()) {
    throw CheckFailure("NonTextPattern",
                       fmt::format("{} pattern {} is not a text: {}", list_name,
                                   index + 1, pattern.dump()));
  }
  thread_local PatternCache cache;
  const PatternCache::Entry& entry =
      cache.get(pattern.get_ref<const std::string&>());
  if (!entry.code) throw CheckFailure("InvalidPattern", entry.error);
  const int rc =
      pcre2_match(entry.code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()),
                  text.size(), 0, text_is_utf8 ? PCRE2_NO_UTF_CHECK : 0,
                  cache.match_data(), cache.match_context());
  if (rc >= 0) return true;  // 0: a match that the one pair can't hold
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  throw CheckFailure("PatternMatchError",
                     fmt::format("{} in '{}'", pcre2_error_text(rc),
                                 pattern.get_ref<const std::string&>()));
}

// Appends one mark per pattern of tests[key]: `hit` when found, the other
// mark when not.
void mark_list(const Json& tests, const char* key, char hit, char miss,
               const std::string& text, bool text_is_utf8, std::string& marks) {
  const auto it = tests.find(key);
  if (it == tests.end()) return;
  if (!it->is_array()) {
    throw CheckFailure("InvalidTests",
                       fmt::format("\"{}\" is not a list of patterns", key));
  }
  for (std::size_t i = 0; i < it->size(); ++i) {
    marks.push_back(pattern_found((*it)[i], key, i, text, text_is_utf8) ? hit
                                                                        : miss);
  }
}

}  // namespace

void init_page_checks(const std::string& ca_file) { init_http_client(ca_file); }

std::string failure_word(std::string_view kind) {
  return blanks_to_underscores(std::string(kind));
}

std::string failure_word(std::string_view kind, std::string_view message) {
  return blanks_to_underscores(fmt::format("{} {}", kind, message));
}

WalkOutcome request_safe_follow(const std::string& url, long timeout) {
  std::unique_ptr<HttpClient> client;
  std::string current = url;
  for (int followed = 0; followed < MAX_GETS_PER_CHECK; ++followed) {
    HttpAnswer answer;
    try {
      if (!client) client = std::make_unique<HttpClient>(timeout);
      answer = client->get(current);
    } catch (const FetchError& e) {
      return InternalResult(failure_word(e.kind));
    }
    if (answer.status != 301 && answer.status != 302) return answer;
    const std::optional<std::string> location = answer.header("location");
    if (!location) {
      throw CheckFailure(
          "MissingLocation",
          fmt::format("{} answer has no 'location' header", answer.status));
    }
    // Plain substring tests on the whole value, as operators configure them.
    if (location->find("://") != std::string::npos &&
        location->find(HOME_DOMAIN) == std::string::npos) {
      return answer;  // a redirect that leaves home is the site's answer
    }
    try {
      current = resolve_reference(current, *location);
    } catch (const UrlError& e) {
      throw CheckFailure("InvalidLocation", e.what());
    }
  }
  return InternalResult(TOO_MANY_REDIRECTS);
}

bool has_content_tests(const Json* tests) {
  if (tests == nullptr || tests->is_null()) return false;
  if (tests->is_object() || tests->is_array()) return !tests->empty();
  if (tests->is_string()) return !tests->get_ref<const std::string&>().empty();
  if (tests->is_boolean()) return tests->get<bool>();
  if (tests->is_number()) return tests->get<double>() != 0.0;
  return true;
}

Marks page_content_perform_tests(const std::string& text, const Json& tests) {
  Marks marks;
  if (!tests.is_object()) return marks;
  const bool text_is_utf8 = is_valid_utf8(text);
  mark_list(tests, "positive", 'P', 'F', text, text_is_utf8, marks.positive);
  mark_list(tests, "negative", 'F', 'P', text, text_is_utf8, marks.negative);
  return marks;
}

CheckResult url_load_times(const std::string& url, const JsonRef& tests,
                           const JsonRef& item, const Settings& settings) {
  CheckResult result;
  result.url = url;
  result.tests = tests;
  result.item = item;

  result.start = now_local();
  WalkOutcome outcome = InternalResult(std::string());
  try {
    outcome = request_safe_follow(url, settings.timeout);
  } catch (const CheckFailure& e) {
    outcome = InternalResult(failure_word(e.kind, e.message));
  } catch (const std::exception& e) {
    outcome = InternalResult(failure_word("InternalError", e.what()));
  }
  result.end = now_local();

  if (const auto* answer = std::get_if<HttpAnswer>(&outcome)) {
    result.rc = answer->status;
  } else {
    result.rc = std::get<InternalResult>(outcome).getcode();
  }
  result.opt.reset();

  if (has_content_tests(tests.get())) {
    try {
      std::string text;  // a walk without an answer is tested on ""
      if (auto* answer = std::get_if<HttpAnswer>(&outcome)) {
        // The body becomes the text, in its own buffer when it needs no
        // change: a page near the body limit is never held twice.
        const std::string content_type =
            answer->header("content-type").value_or("");
        text = decode_body_text(std::move(answer->body), content_type);
      }
      result.opt = page_content_perform_tests(text, *tests);
    } catch (const CheckFailure& e) {
      result.rc = failure_word(e.kind, e.message);
    } catch (const std::exception& e) {
      result.rc = failure_word("InternalError", e.what());
    }
  }
  return result;
}

}  // namespace corvaned
