#include "corvaned/global_evaluation.h"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "trellum/client.h"
#include "trellum/event.h"

#include "corvaned/result_rules.h"
#include "corvaned/site_evaluation.h"

namespace corvaned {

int global_grade(double average, double warn, double crit) {
  if (average >= crit) return SEVERITY_CRIT;
  if (average >= warn) return SEVERITY_WARN;
  return SEVERITY_OK;
}

std::string global_data(double average, double warn, double crit) {
  return fmt::format(
      "Average global site response time is {} seconds|gauge={};0.0;0.0;{};{}",
      fixed6(average), fixed6(average), fixed6(warn), fixed6(crit));
}

void evaluate_global_response(GlobalStats& stats, const Settings& settings) {
  const GlobalStats::Taken taken = stats.take_and_reset();
  if (taken.resp_count == 0) return;

  const double average = taken.resp_agg / static_cast<double>(taken.resp_count);
  const double warn = settings.avg_resp_warn;
  const double crit = settings.avg_resp_crit;
  const std::string data = global_data(average, warn, crit);
  const int grade = global_grade(average, warn, crit);
  const std::string hostname = settings.site_hostname.get();

  std::vector<trellum::TrellumEvent> events;
  if (grade != stats.state) {
    // Kept even if the event is dropped below: a change is reported once.
    stats.state = grade;
    events.emplace_back(trellum::TrellumEvent::Fields{
        1, grade, hostname, settings.global_resp_object, data});
  }
  events.emplace_back(trellum::TrellumEvent::Fields{
      0, grade, hostname, settings.global_resp_object, data});

  const auto connection = open_event_connection(settings);
  for (const trellum::TrellumEvent& event : events) {
    connection->send_event(event);
  }
  connection->close();
}

}  // namespace corvaned
