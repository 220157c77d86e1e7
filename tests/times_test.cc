/*
 * Checks that isoTime() turns a count of days from 1970-01-01 and milliseconds into the day into
 * UTC text, and that utcNow() gives text of the same shape.
 */
#include "utils/common/text/times.h"

#include <gtest/gtest.h>

namespace xrit {
namespace {

TEST(Times, DayCountsAreCivilDatesAcrossEraAndLeapYearEdges) {
  struct Case {
    int64_t days;
    std::string time;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},      {-1, "1969-12-31T00:00:00.000Z"},
      {-4383, "1958-01-01T00:00:00.000Z"},  {11016, "2000-02-29T00:00:00.000Z"},
      {11017, "2000-03-01T00:00:00.000Z"},  {-25508, "1900-03-01T00:00:00.000Z"},
      {-25509, "1900-02-28T00:00:00.000Z"}, {2932896, "9999-12-31T00:00:00.000Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(isoTime(c.days, 0), c.time) << c.days;
}

TEST(Times, MillisecondsIntoTheDayAndALeapSecond) {
  EXPECT_EQ(isoTime(0, 86399999), "1970-01-01T23:59:59.999Z");
  // 86400500 is 500 ms past the end of a plain day: it stays on day 0 as second 60 and does not
  // roll over to 1970-01-02.
  EXPECT_EQ(isoTime(0, 86400500), "1970-01-01T23:59:60.500Z");
  EXPECT_EQ(isoTime(0, 3723042), "1970-01-01T01:02:03.042Z");
}

TEST(Times, NowHasTheShapeOfAnIsoTime) {
  const std::string now = utcNow();
  ASSERT_EQ(now.size(), 24u) << now;
  EXPECT_EQ(now[4], '-');
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now.back(), 'Z');
}

}  // namespace
}  // namespace xrit
