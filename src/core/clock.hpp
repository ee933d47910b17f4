// Time as the system's files and messages carry it: signed 64-bit Unix
// milliseconds (or whole seconds where a record says so).
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

namespace fenn {

// The millisecond value of the "zero" time, 0001-01-01T00:00:00Z, which
// peers write for a time that was never set.
inline constexpr int64_t kZeroTimeMillis = -62135596800000;

int64_t nowMillis();
int64_t nowNanos();
// Millisecond time points: the system clock's own nanosecond ones cannot
// reach the zero time.
using MillisTime = std::chrono::sys_time<std::chrono::milliseconds>;
int64_t toUnixMillis(MillisTime t);
MillisTime fromUnixMillis(int64_t ms);

// `t` in the computer's local time zone; false when it cannot be shown.
bool localTime(std::time_t t, std::tm& out);

}  // namespace fenn
