// Tests of the clock services.
#include "platform/clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <string>

namespace platform {
namespace {

TEST(ClockTest, AscTimeTextIsTheLocalTimeInTheAsctimeLayoutWithoutLineFeed) {
  // A zone away from UTC, so that local time and UTC time differ.
  setenv("TZ", "TEST-05:30", 1);
  tzset();
  char text[26];
  std::memset(text, 'x', sizeof text);
  // The second may turn between the readings: either side is right.
  const time_t before = static_cast<time_t>(CalendarSeconds());
  AscTimeText(text);
  const time_t after = time(nullptr);
  std::string want[2];
  for (int i = 0; i < 2; ++i) {
    // Built independently: shift to the zone by hand, format the UTC fields with strftime
    // (asctime puts the day of the month in two places, blank-padded, as %e does).
    const time_t shifted = (i == 0 ? before : after) + 5 * 3600 + 30 * 60;
    struct tm fields;
    gmtime_r(&shifted, &fields);
    char formatted[64];
    strftime(formatted, sizeof formatted, "%a %b %e %H:%M:%S %Y", &fields);
    want[i] = formatted;
  }
  unsetenv("TZ");
  tzset();
  ASSERT_EQ(std::strlen(text), 24u);
  EXPECT_TRUE(text == want[0] || text == want[1]) << text << " / " << want[0];
}

}  // namespace
}  // namespace platform
