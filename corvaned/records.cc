/*
 * Reads the clock once and splits it into whole seconds, which the C library turns into local
 * calendar fields, and a microsecond remainder that make_local_time() adds back.
 */
#include "corvaned/records.h"

#include <time.h>

namespace corvaned {

LocalTime now_local() {
  using namespace std::chrono;
  const auto now = time_point_cast<microseconds>(system_clock::now());
  // Rounding down keeps the remainder between 0 and 999999.
  const auto secs = floor<seconds>(now);
  const std::time_t t = system_clock::to_time_t(secs);
  struct tm local {};
  localtime_r(&t, &local);
  // tm counts months from 0.
  return make_local_time(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                         local.tm_hour, local.tm_min, local.tm_sec,
                         static_cast<int>((now - secs).count()));
}

LocalTime make_local_time(int year, unsigned month, unsigned day, int hour,
                          int minute, int second, int microsecond) {
  using namespace std::chrono;
  const local_days date{std::chrono::year{year} / month / day};
  return LocalTime{date} + hours{hour} + minutes{minute} + seconds{second} +
         microseconds{microsecond};
}

}  // namespace corvaned
