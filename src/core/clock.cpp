#include "core/clock.hpp"

namespace fenn {

using namespace std::chrono;

int64_t toUnixMillis(MillisTime t) { return t.time_since_epoch().count(); }

MillisTime fromUnixMillis(int64_t ms) { return MillisTime(milliseconds(ms)); }

// floor, so times before 1970 would round towards the past like whole units.
int64_t nowMillis() { return toUnixMillis(floor<milliseconds>(system_clock::now())); }

int64_t nowNanos() { return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count(); }

bool localTime(std::time_t t, std::tm& out) {
#ifdef _WIN32
    return ::localtime_s(&out, &t) == 0;
#else
    return ::localtime_r(&t, &out) != nullptr;
#endif
}

}  // namespace fenn
