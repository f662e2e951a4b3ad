// The text forms the PostgreSQL and MySQL drivers read: dates, times and offsets.
#include <gtest/gtest.h>

#include "sql/text_values.hpp"

namespace cvx::sql::text {
namespace {

TEST(TextValuesTest, DatesTimesAndOffsets) {
  struct Case {
    const char* in;
    std::optional<WallTime> want;
  };
  auto t = [](int y, int mo, int d, int h, int mi, int s, int ns, std::optional<int> off) {
    WallTime w;
    w.year = y, w.month = mo, w.day = d, w.hour = h, w.minute = mi, w.second = s, w.nanosecond = ns;
    w.offset_seconds = off;
    return std::optional<WallTime>(w);
  };
  const Case cases[] = {
      {"2024-02-29", t(2024, 2, 29, 0, 0, 0, 0, std::nullopt)},
      {"2024-07-14 09:30:15.1234", t(2024, 7, 14, 9, 30, 15, 123400000, std::nullopt)},
      {"2024-07-14T09:30:15Z", t(2024, 7, 14, 9, 30, 15, 0, 0)},
      {"2024-07-14 09:30:15+05:30", t(2024, 7, 14, 9, 30, 15, 0, 19800)},
      {"2024-07-14 09:30:15-03", t(2024, 7, 14, 9, 30, 15, 0, -10800)},
      {"1900-01-01 00:00:00+00:09:21", t(1900, 1, 1, 0, 0, 0, 0, 561)},
      {"13:45:00.5+02", t(0, 1, 1, 13, 45, 0, 500000000, 7200)},
      {"2023-02-29", std::nullopt},
      {"infinity", std::nullopt},
      {"0044-03-15 BC", std::nullopt},
      {"24:00:00", std::nullopt},
      {"2024-07-14 09:30:15+", std::nullopt},
      {"10000-01-01", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_datetime(c.in), c.want) << c.in;
  // Written back in the form both engines read.
  EXPECT_EQ(format_datetime(*t(2024, 7, 14, 9, 30, 15, 123400000, -10800)), "2024-07-14 09:30:15.1234-03:00");
  EXPECT_EQ(format_datetime(*t(1900, 1, 1, 0, 0, 0, 0, 561)), "1900-01-01 00:00:00+00:09:21");
}

}  // namespace
}  // namespace cvx::sql::text
