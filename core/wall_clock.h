// The SDK's idea of the time of day. Many cameras have no battery-backed clock
// and boot in 1970; until the platform tells the time, a system clock that
// reads earlier than this library's build is known to be wrong. The platform's
// time is kept as an offset to the boot clock: the system clock is never set,
// and a later step of it (an NTP daemon waking up) cannot move ours.
#pragma once

#include <cstdint>

namespace kestrel {

// The two clocks the time of day is made from.
struct ClockReading {
    int64_t real_ms;  // the system's wall clock (CLOCK_REALTIME), ms since the epoch
    int64_t boot_ms;  // a clock that never steps (CLOCK_BOOTTIME)
};
using ClockSource = ClockReading (*)();

struct WallTime {
    int64_t utc_ms;  // best estimate of UTC, ms since the epoch
    bool known;      // false while it is only a system clock older than the build
};

// When this library was compiled, ms since the epoch.
int64_t wall_clock_build_ms();

// Seconds since the epoch of a UTC calendar time given as fields (month
// 1-12), as a certificate or the compiler states one.
int64_t utc_epoch_seconds(int year, int month, int day, int hour, int min, int sec);

WallTime wall_clock_read();
// The time of day for everything that shows or signs one.
inline int64_t wall_clock_now_ms() {
    return wall_clock_read().utc_ms;
}

// The platform's time (ms since the epoch). A time before the build cannot be
// true and is refused (-1); else 0. The first time learnt while the clock was
// unknown is logged once, with what the system clock read.
int wall_clock_learn(int64_t utc_ms);

// Tests: replace the clocks (nullptr puts back the system's) and forget what
// was learnt.
void wall_clock_set_source(ClockSource source);
void wall_clock_forget();

}  // namespace kestrel
