/*
 * Gives a test site pages whose answers are known in advance, and converts values for the tests
 * that fetch them. The handlers work from the request and constant data, so a redirect chain keeps
 * its progress in the URL or in the client's cookie, and pages can be fetched in any order. The
 * stalling page also calls back into the site while its body is being sent.
 */
#include "tests/support/page_routes.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <httplib.h>

namespace corvane_test {

namespace {

// "gzip body: Grüße aus Köln", gzip-compressed.
constexpr char GZIP_BODY[] =
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\xaf\xca\x2c\x50\x48\xca\x4f"
    "\xa9\xb4\x52\x70\x2f\x3a\xbc\xe7\xf0\xfc\x54\x85\xc4\xd2\x62\x05\xef\xc3"
    "\xdb\x72\xf2\x00\xf0\x72\x18\x0d\x1c\x00\x00\x00";

}  // namespace

void add_routes(TestSite& site) {
  auto& s = site.server();
  // /hop/N redirects N times (relative Location), then answers 200.
  s.Get(R"(/hop/(\d+))",
        [](const httplib::Request& req, httplib::Response& res) {
          // /hop/2 answers 302 to /hop/1, which answers 302 to /hop/0, which answers 200: N is the
          // number of redirects.
          const int n = std::stoi(req.matches[1]);
          if (n == 0) {
            res.set_content("end of the chain", "text/plain");
          } else {
            res.status = 302;
            res.set_header("Location", fmt::format("/hop/{}", n - 1));
          }
        });
  // /redirect?status=S&to=T&name=N&body=B: status S (302), header N
  // ("Location") set to T when given, body B.
  s.Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
    res.status = req.has_param("status")
                     ? std::stoi(req.get_param_value("status"))
                     : 302;
    if (req.has_param("to")) {
      const std::string name =
          req.has_param("name") ? req.get_param_value("name") : "Location";
      res.set_header(name, req.get_param_value("to"));
    }
    res.set_content(req.has_param("body") ? req.get_param_value("body") : "",
                    "text/plain");
  });
  // /list?filter[]=x answers 302 to a relative Location that adds
  // page=2, and then the page.
  s.Get("/list", [](const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("page")) {
      res.set_content("page two", "text/plain");
    } else {
      res.status = 302;
      // A reference that is only a query keeps the path /list but replaces the whole query, so
      // filter[] has to be repeated. The page parameter then ends the chain.
      res.set_header("Location", "?filter[]=x&page=2");
    }
  });
  s.Get("/landing", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("welcome home", "text/plain");
  });
  // Relative references resolve against the URL that gave them.
  s.Get("/rel/a/b", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    // Resolved from /rel/a/, so ".." leads to /rel/ and the target is /rel/c/d.
    res.set_header("Location", "../c/d");
  });
  s.Get("/rel/c/d", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    // From /rel/c/d this leads to /rel/c/e. A client that still resolved against the first URL
    // would ask for /rel/a/e, which has no route.
    res.set_header("Location", "e");
  });
  s.Get("/rel/c/e", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("resolved", "text/plain");
  });
  s.Get("/cookie/set", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Set-Cookie", "walk=one; Path=/");
    res.set_header("Location", "/cookie/check");
  });
  s.Get("/cookie/check",
        [](const httplib::Request& req, httplib::Response& res) {
          // A client that carried the cookie over the redirect gets "walk=one"; an empty body
          // means that it sent none.
          res.set_content(req.get_header_value("Cookie"), "text/plain");
        });
  // Headers, a first part of the body, then nothing.
  s.Get("/stall-body", [&site](const httplib::Request&,
                               httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [&site](size_t, httplib::DataSink& sink) {
                                       // Runs after the handler has returned; 10 is the length of
                                       // "first part". Returning false afterwards makes httplib
                                       // abandon the response, so the chunked body is never
                                       // properly ended.
                                       sink.write("first part", 10);
                                       site.stall();
                                       return false;
                                     });
  });
  // Bodies in charsets: /bytes/NAME.
  static const std::map<std::string, std::pair<std::string, std::string>>
      bodies = {
          {"latin1-declared",
           {"Gr\xfc\xdf"
            "e",
            "text/plain; charset=ISO-8859-1"}},
          {"utf8-declared",
           {"Gr\xc3\xbc\xc3\x9f"
            "e",
            "text/plain; charset=utf-8"}},
          {"utf8-undeclared",
           {"Gr\xc3\xbc\xc3\x9f"
            "e",
            "application/x-test"}},
          {"latin1-undeclared",
           {"Gr\xfc\xdf"
            "e",
            "application/x-test"}},
          {"gzip",
           {std::string(GZIP_BODY, sizeof GZIP_BODY - 1),
            "application/octet-stream"}},
          // Typographic quotes and the euro sign of windows-1252, in a page
          // that says it is ISO-8859-1, as many do.
          {"windows-1252-as-latin1",
           {"\x93"
            "5 \x80\x94",
            "text/html; charset=iso-8859-1"}},
          {"utf8-bom", {"\xef\xbb\xbf<!DOCTYPE html>", "text/html"}},
      };
  s.Get(R"(/bytes/(.*))",
        [](const httplib::Request& req, httplib::Response& res) {
          // The table is static, so it is still there when a request comes after add_routes() has
          // returned. Some of its literals are split because a hex escape takes in every hex digit
          // that follows: \xdf and then e would be read as one escape. An unknown name makes at()
          // throw.
          const auto& [body, type] = bodies.at(req.matches[1]);
          if (req.matches[1] == "gzip")
            res.set_header("Content-Encoding", "gzip");
          res.set_content(body, type);
        });
}

std::string query_value(const std::string& text) {
  // "a&b" becomes "a%26b", so the value can't begin a parameter of its own.
  return httplib::detail::encode_query_param(text);
}

std::string rc_text(const corvaned::ReturnCode& rc) {
  // get_if gives null when rc holds the failure word; the number 200 becomes "200", and a word is
  // returned unchanged.
  if (const int* status = std::get_if<int>(&rc)) return std::to_string(*status);
  return std::get<std::string>(rc);
}

corvaned::JsonRef json_ref(const char* text) {
  // The text "null" gives a pointer to a JSON null, which is not the same as a null JsonRef.
  return std::make_shared<const corvaned::Json>(corvaned::Json::parse(text));
}

}  // namespace corvane_test
