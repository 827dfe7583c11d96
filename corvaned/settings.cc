#include "corvaned/settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "corvaned/text.h"
#include "corvaned/url.h"

namespace corvaned {

const char* const DEFAULT_HOME_DOMAIN = CORVANED_HOME_DOMAIN;

namespace {

// `proxy` for a message, its password hidden: also when it names no
// scheme, where mask_password() can't tell the user part.
std::string shown_proxy(const std::string& proxy) {
  const std::size_t at = proxy.rfind('@');
  if (proxy.find("://") == std::string::npos && at != std::string::npos) {
    return "***" + proxy.substr(at);
  }
  return mask_password(proxy);
}

// Converts the text of a whole-number option, naming the option and the value
// in the error.
long convert(const char* option, const std::string& value) {
  try {
    return parse_whole_number(value);
  } catch (const std::out_of_range&) {
    throw CommandLineExit(
        1, fmt::format("corvaned: {}: \"{}\" is out of range", option, value),
        false);
  } catch (const std::invalid_argument&) {
    throw CommandLineExit(
        1,
        fmt::format("corvaned: {}: \"{}\" is not a whole number", option,
                    value),
        false);
  }
}

}  // namespace

long parse_whole_number(std::string_view text) {
  text = trim(text, C_LOCALE_SPACE);
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    throw std::invalid_argument("not a whole number");
  }
  const std::string whole(text);
  errno = 0;
  const long value = std::strtol(whole.c_str(), nullptr, 10);
  if (errno == ERANGE) throw std::out_of_range("whole number out of range");
  return value;
}

Settings parse_command_line(const std::vector<std::string>& args) {
  // The description and the help texts are fixed texts, typos included:
  // operators' tooling matches the listing. Do not correct them.
  CLI::App app{"Utility for bulk testing of URL load times."};
  app.name(args.empty() ? "corvaned" : args.front());
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  // --outfile is accepted and ignored: command lines that still pass it
  // keep working. It is not required and nothing is written to it.
  std::optional<std::string> infile, redis, trellumhost, prefix, outfile,
      timeout, threads, delay, sitehostname, grobjname, cacert, shard, metrics,
      home_domain, proxy, no_proxy;
  app.add_option("--infile", infile,
                 "(Mandatory)Input file containing URLs to test.");
  app.add_option("--redis", redis,
                 "(Mandatory)Redis host/cluster to connect to.");
  // Fixed text, typo included. Do not correct.
  app.add_option("--trellumhost", trellumhost,
                 "(Mantatory)Trellumevtd hostname.");
  app.add_option("--prefix", prefix, "(Optional)Redis keyname prefix to use.");
  // Fixed text: "(Mandatory)" although the option is neither required nor
  // used. Do not correct.
  app.add_option("--outfile", outfile, "(Mandatory)File to output results to.");
  app.add_option("--timeout", timeout,
                 "(Optional)Connection timeout in seconds (default=30).");
  app.add_option(
      "--threads", threads,
      "(Optional)Number of threads to use for requests (default=1).");
  // Fixed text, typo included. Do not correct.
  app.add_option("--delay", delay,
                 "(Optional)Number of seconds of delay between interations "
                 "(default=300).");
  app.add_option("--sitehostname", sitehostname,
                 "(Optional)Hostname reported to Trellum when sending events.");
  app.add_option("--grobjname", grobjname,
                 "(Optional)Global response time object name.");
  app.add_option("--cacert", cacert,
                 "(Optional)CA file holding the only trust anchors for the "
                 "Trellum event daemon (default: the system trust store).");
  app.add_option("--shard", shard,
                 "(Optional)K/N: check only the entries whose url hashes to "
                 "K modulo N (default=0/1).");
  app.set_version_flag("--version", "corvaned " CORVANED_VERSION,
                       "(Optional)Print the version and exit.");
  app.add_option("--metrics", metrics,
                 "(Optional)ADDR:PORT to serve /metrics (Prometheus) and "
                 "/healthz on (default: off).");
  app.add_option("--home-domain", home_domain,
                 fmt::format("(Optional)Absolute redirects whose target "
                             "contains this text are followed "
                             "(default={}).",
                             DEFAULT_HOME_DOMAIN));
  app.add_option("--proxy", proxy,
                 "(Optional)http:// or https:// proxy URL that page checks "
                 "and SOAP requests go through (default: direct; the "
                 "proxy variables of the environment are ignored).");
  app.add_option("--no-proxy", no_proxy,
                 "(Optional)Comma-separated hosts and domains reached "
                 "direct although --proxy is given.");

  // CLI11 wants argv in reverse order when given a vector.
  std::vector<std::string> rest(args.rbegin(), args.rend());
  if (!rest.empty()) rest.pop_back();
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    // The listing ends with its last option; the caller adds the line end.
    std::string help = app.help();
    while (!help.empty() && help.back() == '\n') help.pop_back();
    throw CommandLineExit(0, help, true);
  } catch (const CLI::CallForVersion& e) {
    throw CommandLineExit(0, e.what(), true);
  } catch (const CLI::ParseError& e) {
    throw CommandLineExit(1, fmt::format("corvaned: {}", e.what()), false);
  }

  // Processing order: infile, redis, prefix, timeout, threads, delay,
  // sitehostname, grobjname, trellumhost; mandatory tests after that.
  Settings s;
  if (infile) s.infile = *infile;
  if (redis) s.redis_host = *redis;
  if (prefix) s.key_prefix = *prefix;
  // Too large a time value becomes the largest one: such values were always
  // taken, and a year means "no bound" to whoever gives more.
  if (timeout) {
    s.timeout = std::min(convert("--timeout", *timeout), MAX_TIMEOUT);
  }
  if (threads) {
    s.num_threads = convert("--threads", *threads);
    if (s.num_threads > MAX_THREADS) {
      throw CommandLineExit(
          1,
          fmt::format("corvaned: --threads: \"{}\" is above the maximum of {}",
                      *threads, MAX_THREADS),
          false);
    }
  }
  if (delay) {
    s.delay = std::clamp(convert("--delay", *delay), MIN_DELAY, MAX_DELAY);
  }
  if (sitehostname) s.site_hostname.set(*sitehostname);
  if (grobjname) s.global_resp_object = *grobjname;
  if (trellumhost) s.trellum_hostname = *trellumhost;
  s.cacert = cacert;
  if (shard) {
    const std::optional<Shard> parsed = parse_shard(*shard);
    if (!parsed) {
      throw CommandLineExit(
          1,
          fmt::format("corvaned: --shard: \"{}\" is not K/N with K below N",
                      *shard),
          false);
    }
    s.shard = *parsed;
  }
  if (home_domain) {
    // Every text contains the empty one: every redirect would be followed,
    // wherever it leads.
    if (home_domain->empty()) {
      throw CommandLineExit(
          1,
          "corvaned: --home-domain: the home domain must not be empty (it "
          "would have every redirect followed)",
          false);
    }
    s.home_domain = *home_domain;
  }
  if (proxy) {
    // The value may hold a password: the message shows it masked.
    if (const std::string problem = proxy_url_problem(*proxy);
        !problem.empty()) {
      throw CommandLineExit(1,
                            fmt::format("corvaned: --proxy: \"{}\" {}",
                                        shown_proxy(*proxy), problem),
                            false);
    }
    s.proxy = *proxy;
  }
  if (no_proxy) {
    if (!proxy) {
      throw CommandLineExit(
          1,
          "corvaned: --no-proxy: needs --proxy (without a proxy every check "
          "goes direct)",
          false);
    }
    s.no_proxy = *no_proxy;
  }
  if (metrics) {
    try {
      s.metrics = parse_listen_address(*metrics);
    } catch (const std::invalid_argument& e) {
      throw CommandLineExit(1, fmt::format("corvaned: --metrics: {}", e.what()),
                            false);
    }
  }

  if (!infile) {
    throw CommandLineExit(2, "You must supply at least one --infile argument.",
                          true);
  }
  if (!redis) {
    throw CommandLineExit(2, "You must supply the --redis argument.", true);
  }
  if (!trellumhost) {
    throw CommandLineExit(2, "You must supply the --trellumhost argument.",
                          true);
  }
  return s;
}

}  // namespace corvaned
