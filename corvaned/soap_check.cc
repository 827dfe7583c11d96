#include "corvaned/soap_check.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "corvaned/check_failure.h"
#include "corvaned/log.h"
#include "corvaned/text.h"
#include "corvaned/url.h"

namespace corvaned {
namespace {

CheckResult make_result(std::string url, LocalTime start, LocalTime end,
                        const char* rc) {
  CheckResult result;
  result.url = std::move(url);
  result.start = start;
  result.end = end;
  result.rc = std::string(rc);
  return result;
}

// The client for `address`, from the cache or newly built and stored.
// Throws what building throws.
SoapCacheItem& item_for(const std::string& address, SoapClientCache& cache,
                        const Settings& settings) {
  if (SoapCacheItem* held = cache.find(address)) return *held;
  SoapClientOptions options;
  options.timeout = settings.timeout;
  SoapCacheItem& stored = cache.insert(
      address, SoapCacheItem{SoapClient::build(address, options), {}});
  log_line("DEBUG: Built SOAP cache item");
  return stored;
}

// Writes why the check of `operation` could not be made, unless `item`'s
// client has said so before.
void tell_unusable(SoapCacheItem& item, const std::string& address,
                   const std::string& operation, const std::string& reason) {
  if (item.told.size() >= SOAP_REASONS_REMEMBERED) item.told.clear();
  if (!item.told.insert(operation + '\n' + reason).second) return;
  log_line(fmt::format("INFO No SOAP call for {} {}: {}",
                       log_safe(mask_password(address)), log_safe(operation),
                       log_safe(reason)));
}

CheckResult run_check(const std::string& entry_text, SoapClientCache& cache,
                      const Settings& settings) {
  const std::optional<SoapEntry> entry = split_soap_entry(entry_text);
  if (!entry) {
    // Name what the entry has of the WSDL address and the operation.
    std::string url;
    if (const auto first = entry_text.find(' '); first != std::string::npos) {
      url = entry_text.substr(first + 1);
    }
    const LocalTime now = now_local();
    return make_result(std::move(url), now, now, SOAP_EXCEPTION);
  }
  std::string url = entry->wsdl_address + " " + entry->operation;
  SoapCacheItem* item = nullptr;
  const LocalTime build_start = now_local();
  try {
    item = &item_for(entry->wsdl_address, cache, settings);
  } catch (const LocalResourceError&) {
    throw;  // no result of the service's
  } catch (const std::exception& e) {
    log_line(fmt::format("INFO No SOAP client for {}: {}",
                         mask_password(entry->wsdl_address),
                         log_safe(e.what())));
    // The attempt took time, and the result says how much: a result of
    // zero seconds would make a dead service look fast.
    return make_result(std::move(url), build_start, now_local(),
                       SOAP_EXCEPTION);
  }
  TimedSoapCall call =
      soap_load_times(*item->client, entry->wsdl_address, entry->operation,
                      split_soap_arguments(entry->argument_text));
  if (!call.unusable.empty()) {
    tell_unusable(*item, entry->wsdl_address, entry->operation, call.unusable);
  }
  return std::move(call.result);
}

}  // namespace

std::optional<SoapEntry> split_soap_entry(std::string_view text) {
  std::string_view pieces[3];
  for (std::string_view& piece : pieces) {
    const auto blank = text.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    piece = text.substr(0, blank);
    text.remove_prefix(blank + 1);
  }
  return SoapEntry{std::string(pieces[0]), std::string(pieces[1]),
                   std::string(pieces[2]), std::string(text)};
}

std::vector<std::string> split_soap_arguments(std::string_view argument_text) {
  std::vector<std::string> arguments;
  for (;;) {
    const auto comma = argument_text.find(',');
    arguments.emplace_back(argument_text.substr(0, comma));
    if (comma == std::string_view::npos) return arguments;
    argument_text.remove_prefix(comma + 1);
  }
}

TimedSoapCall soap_load_times(const SoapClient& client,
                              const std::string& wsdl_address,
                              const std::string& operation,
                              const std::vector<std::string>& arguments) {
  const LocalTime start = now_local();
  const char* rc = SOAP_SUCCESS;
  std::string unusable;
  try {
    client.call(client.operation(operation), arguments);
  } catch (const SoapValueError&) {
    rc = SOAP_VALUE_ERROR;
  } catch (const SoapUnusableError& e) {
    rc = SOAP_EXCEPTION;
    unusable = e.reason();
  } catch (const LocalResourceError&) {
    throw;
  } catch (...) {
    rc = SOAP_EXCEPTION;
  }
  const LocalTime end = now_local();
  return {make_result(wsdl_address + " " + operation, start, end, rc),
          std::move(unusable)};
}

CheckResult soap_check(const std::string& entry_text, SoapClientCache& cache,
                       const Settings& settings) {
  CheckResult result;
  try {
    result = run_check(entry_text, cache, settings);
  } catch (const LocalResourceError&) {
    throw;
  } catch (...) {
    // Only running out of memory gets here; the worker still needs its one
    // result.
    const LocalTime now = now_local();
    result = make_result(entry_text, now, now, SOAP_EXCEPTION);
  }
  result.soap_entry = entry_text;
  return result;
}

}  // namespace corvaned
