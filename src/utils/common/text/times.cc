/*
 * Turns day counts into civil dates with integer arithmetic alone; utcNow splits the system clock
 * into days and milliseconds, which isoTime formats around civilFromDays.
 */
#include "utils/common/text/times.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace xrit {

namespace {
constexpr uint32_t kMillisecondsPerDay = 86400000;
}

CivilDate civilFromDays(int64_t days) {
  // Counts from 1 March of year 0, so that a leap day falls last in its year.
  days += 719468;
  // Division truncates toward zero, so negative days shift first: -1 gives era -1 and dayOfEra
  // 146096.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
  CivilDate date;
  date.day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
  // dayOfYear 306 has shiftedMonth 10: 1 January, of the next civil year.
  date.month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  date.year = static_cast<int64_t>(yearOfEra) + era * 400 + (date.month <= 2);
  return date;
}

std::string isoTime(int64_t days, uint32_t milliseconds) {
  const CivilDate date = civilFromDays(days);
  // 86400500 is held at 23:59:59, then second gains 1 and the fraction comes from the uncapped
  // value: 23:59:60.500.
  const uint32_t ms = std::min(milliseconds, kMillisecondsPerDay - 1);
  const unsigned second = ms / 1000 % 60 + (milliseconds >= kMillisecondsPerDay ? 1 : 0);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02u:%02u:%02u.%03uZ",
                static_cast<long long>(date.year), date.month, date.day, ms / 3600000,
                ms / 60000 % 60, second, milliseconds % 1000);
  return text;
}

std::string utcNow() {
  using namespace std::chrono;
  const int64_t ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const int64_t days = (ms >= 0 ? ms : ms - (kMillisecondsPerDay - 1)) / kMillisecondsPerDay;
  return isoTime(days, static_cast<uint32_t>(ms - days * kMillisecondsPerDay));
}

}  // namespace xrit
