// Times as text: civil dates from day counts (proleptic Gregorian) and ISO
// 8601 UTC with milliseconds, for the headers' CCSDS time stamps and for the
// times of a log's lines.
#ifndef XRIT_COMMON_TEXT_TIMES_H
#define XRIT_COMMON_TEXT_TIMES_H

#include <cstdint>
#include <string>

namespace xrit {

struct CivilDate {
  int64_t year = 1970;
  unsigned month = 1;  // 1 to 12
  unsigned day = 1;    // 1 to 31
};

// The civil date of a day count since 1970-01-01 (negative before it).
CivilDate civilFromDays(int64_t days);

// A time as ISO 8601 UTC to the millisecond, 2026-12-21T20:01:13.042Z:
// `days` since 1970-01-01 and `milliseconds` into that day. Milliseconds
// past the day's last (a leap second) show as second 60 of its last minute.
std::string isoTime(int64_t days, uint32_t milliseconds);

// Now, as isoTime gives it.
std::string utcNow();

}  // namespace xrit

#endif
