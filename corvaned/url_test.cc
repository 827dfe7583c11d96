#include "corvaned/url.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fuzz/fuzz_input.h"
#include "tests/support/fuzz_inputs.h"

namespace corvaned {
namespace {

TEST(ResolveReferenceTest, FollowsRfc3986Examples) {
  const std::string base = "http://a/b/c/d;p?q";
  const struct {
    const char* reference;
    const char* target;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"g/../h", "http://a/b/c/h"},
      {"http:g", "http:g"},
      {"/a b/\xc3\xbc", "http://a/a%20b/%C3%BC"},
      {"/s?q[]=1", "http://a/s?q%5B%5D=1"},
      // An IPv6 literal keeps its brackets (and comes back written out).
      {"//[::1]:8080/x[1]",
       "http://[0000:0000:0000:0000:0000:0000:0000:0001]:8080/x%5B1%5D"},
      {"https://[::1]/?a[0]=b",
       "https://[0000:0000:0000:0000:0000:0000:0000:0001]/?a%5B0%5D=b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_reference(base, c.reference), c.target) << c.reference;
  }
}

// Characters that RFC 3986 allows nowhere raw, but that sites put in URLs
// and libcurl fetches as they are: each is encoded wherever it stands, in
// the URL just fetched as in its Location, and a redirect from or to such a
// URL resolves.
TEST(ResolveReferenceTest, EncodesWhatLibcurlFetchesRawInBaseAndReference) {
  const struct {
    const char* base;
    const char* reference;
    const char* target;
  } cases[] = {
      // In the base.
      {"http://h/list?filter[]=x", "?page=2", "http://h/list?page=2"},
      {"http://h/list?filter[]=x", "#top", "http://h/list?filter%5B%5D=x#top"},
      {"http://h/a|b/c", "g", "http://h/a%7Cb/g"},
      {"http://h/{x}/c", "g", "http://h/%7Bx%7D/g"},
      {"http://h/^/c", "g", "http://h/%5E/g"},
      {"http://h/\xc3\xbc/c", "g", "http://h/%C3%BC/g"},
      {"http://h/50%/c", "g", "http://h/50%25/g"},
      {"http://h/%zz/c", "g", "http://h/%25zz/g"},
      {"http://h/a\\b/c", "g", "http://h/a%5Cb/g"},
      {"http://h/a`b/c", "g", "http://h/a%60b/g"},
      {"http://h/<a>/c", "g", "http://h/%3Ca%3E/g"},
      {"http://h/\"q\"/c", "g", "http://h/%22q%22/g"},
      {"http://h/a b/c", "g", "http://h/a%20b/g"},
      {"http://h/a\tb/c", "g", "http://h/a%09b/g"},
      {"http://h/a|b", "", "http://h/a%7Cb"},
      // Brackets stay in the authority only.
      {"http://[::1]:8/a[1]/c", "g",
       "http://[0000:0000:0000:0000:0000:0000:0000:0001]:8/a%5B1%5D/g"},
      // In the Location.
      {"http://h/d/c", "/list?filter[]=x", "http://h/list?filter%5B%5D=x"},
      {"http://h/d/c", "a|b", "http://h/d/a%7Cb"},
      {"http://h/d/c", "{x}", "http://h/d/%7Bx%7D"},
      {"http://h/d/c", "^", "http://h/d/%5E"},
      {"http://h/d/c", "\xc3\xbc", "http://h/d/%C3%BC"},
      {"http://h/d/c", "50%", "http://h/d/50%25"},
      {"http://h/d/c", "%zz", "http://h/d/%25zz"},
      {"http://h/d/c", "%4", "http://h/d/%254"},
      {"http://h/d/c", "a\\b", "http://h/d/a%5Cb"},
      {"http://h/d/c", "a`b", "http://h/d/a%60b"},
      {"http://h/d/c", "<a>", "http://h/d/%3Ca%3E"},
      {"http://h/d/c", "\"q\"", "http://h/d/%22q%22"},
      {"http://h/d/c", "a b", "http://h/d/a%20b"},
      // In both.
      {"http://h/x|y/c?f[]=1", "../{z}?g[]=2", "http://h/%7Bz%7D?g%5B%5D=2"},
      // Valid octets, in either text, stay as they are.
      {"http://h/%41%zz/c", "%7e%", "http://h/%41%25zz/%7e%25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_reference(c.base, c.reference), c.target)
        << c.base << " + " << c.reference;
  }
}

// A path that starts with "//" in a URL without an authority must not be
// written so that it reads as one: the Location "http:/..//elsewhere/x"
// names no host, and a page check takes it for a relative target.
TEST(ResolveReferenceTest, PathWithoutAuthorityNeverReadsAsOne) {
  const struct {
    const char* base;
    const char* reference;
    const char* target;
  } cases[] = {
      {"http://home.example.com/a", "http:/..//elsewhere.example/x",
       "http:/.//elsewhere.example/x"},
      {"p:b", "/..//[::1]:81/x", "p:/.//%5B::1%5D:81/x"},
      {"p:b", "..//x", "p:/x"},
      // With an authority, the path may start with "//" as it is.
      {"http://a/b/c", "../..//x", "http://a//x"},
  };
  for (const auto& c : cases) {
    const std::string target = resolve_reference(c.base, c.reference);
    EXPECT_EQ(target, c.target) << c.reference;
    EXPECT_EQ(resolve_reference(target, ""), target) << c.reference;
  }
}

TEST(ResolveReferenceTest, UnresolvableValueThrowsNamingBothTexts) {
  for (const char* reference : {"http://[::1", "a#b#c"}) {
    try {
      resolve_reference("http://a/b", reference);
      ADD_FAILURE() << "resolved " << reference;
    } catch (const UrlError& e) {
      EXPECT_EQ(e.what(), "cannot resolve '" + std::string(reference) +
                              "' against 'http://a/b'");
    }
  }
  // The message quotes the value as received, not as encoded.
  try {
    resolve_reference("http://a/b", "http://[\xe9");
    ADD_FAILURE() << "resolved a broken IPv6 literal";
  } catch (const UrlError& e) {
    EXPECT_STREQ(e.what(),
                 "cannot resolve 'http://[\xe9' against 'http://a/b'");
  }
  // And the base as received: it is encoded too, but still not absolute.
  try {
    resolve_reference("a b|c", "g");
    ADD_FAILURE() << "resolved against a relative base";
  } catch (const UrlError& e) {
    EXPECT_STREQ(e.what(), "cannot resolve 'g' against 'a b|c'");
  }
}

TEST(IsHttpUrlTest, TakesHttpAndHttpsInAnyCaseWithSomethingAfter) {
  const struct {
    const char* url;
    bool http;
  } cases[] = {
      {"http://x", true},   {"https://x/w?wsdl", true},
      {"HTTPS://x", true},  {"Http://x", true},
      {"http://", false},   {"https://", false},
      {"ftp://x", false},   {"file:///etc/passwd", false},
      {" http://x", false}, {"httpx://x", false},
      {"http:/x", false},   {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_http_url(c.url), c.http) << c.url;
  }
}

// libcurl would fetch the first ones from the host after the slashes.
TEST(LacksHttpHostTest, HttpUrlNeedsExactlyTwoSlashes) {
  const struct {
    const char* url;
    bool lacks;
  } cases[] = {
      {"http:/x/y", true},   {"http:///x/y", true}, {"HTTPS:/x", true},
      {"http:x", true},      {"http:", true},       {"http://x/y", false},
      {"HTTP://x", false},   {"https://", false},   {"file:/etc", false},
      {"ftp:/x", false},     {"/relative", false},  {"", false},
      {"mailto:a@b", false}, {"?q=http:/x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lacks_http_host(c.url), c.lacks) << c.url;
  }
}

TEST(MaskPasswordTest, HidesOnlyThePasswordOfTheUserPart) {
  const struct {
    const char* address;
    const char* logged;
  } cases[] = {
      {"http://user:secret@127.0.0.1:1/w", "http://user:***@127.0.0.1:1/w"},
      {"http://user:@h/", "http://user:***@h/"},
      // The user part ends at the last '@', the password starts after the
      // first ':'.
      {"http://a:b@c@h/", "http://a:***@h/"},
      {"http://u:p:w@h", "http://u:***@h"},
      // Not a URI, and masked all the same.
      {"http://u:p w@h/", "http://u:***@h/"},
      {"https://user@h/w", "https://user@h/w"},
      {"http://h:8080/w", "http://h:8080/w"},
      {"http://h/w?to=a:b@c", "http://h/w?to=a:b@c"},
      {"http://h#a:b@c", "http://h#a:b@c"},
      {"user:secret@h/w", "user:secret@h/w"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mask_password(c.address), c.logged) << c.address;
  }
}

// Every seed and every input kept from fuzzing goes through resolution
// again, cut as the fuzz target cuts it ("BASE\0REFERENCE"): each resolves
// to a URL that is itself a base, which the empty reference leaves as it is
// but for the fragment (RFC 3986, 5.2.2), or fails with UrlError naming
// both texts.
TEST(ResolveReferenceTest, FuzzInputsEndInUrlOrUrlError) {
  const std::vector<corvane_test::FuzzInput> inputs =
      corvane_test::fuzz_inputs("url");
  ASSERT_FALSE(inputs.empty());
  for (const corvane_test::FuzzInput& input : inputs) {
    const auto [base, reference] = corvane_fuzz::split_at_nul(input.bytes);
    std::string resolved;
    try {
      resolved = resolve_reference(std::string(base), std::string(reference));
    } catch (const UrlError& e) {
      // what() is a C text: a NUL in the reference ends it there.
      const std::string expected = "cannot resolve '" + std::string(reference) +
                                   "' against '" + std::string(base) + "'";
      EXPECT_EQ(e.what(), expected.substr(0, expected.find('\0')))
          << input.path;
      continue;
    } catch (const std::exception& e) {
      ADD_FAILURE() << input.path << ": " << e.what();
      continue;
    }
    try {
      EXPECT_EQ(resolve_reference(resolved, ""),
                resolved.substr(0, resolved.find('#')))
          << input.path;
    } catch (const std::exception& e) {
      ADD_FAILURE() << input.path << ": " << resolved << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace corvaned
