// Helpers shared by the Linux port-layer sources; not part of the public API.
#ifndef TETHER_PORT_LINUX_HAL_INTERNAL_H
#define TETHER_PORT_LINUX_HAL_INTERNAL_H

#include <stdint.h>

#include <string>

namespace tether_port {

// Prints "[QX-PRT] " + message through HAL_Printf when level is enabled.
void prt(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// "<storage dir>/<name>", or just name when no directory is set.
std::string storage_path(const char* name);

// Resolution attempts of HAL_SSL_Establish and the pause between them.
int dns_attempts();
int dns_retry_pause_ms();

// The descriptor behind a HAL waker (-1 for NULL), for waits on several
// inputs at once.
int waker_fd(void* waker);

// The two clocks the time of day is made from, ms: the system's wall clock
// and one that never steps (boot time).
struct ClockReading {
    int64_t real_ms;
    int64_t boot_ms;
};
struct WallTime {
    int64_t utc_ms;
    bool known;  // false while only a system clock older than the build says
};
WallTime wall_time();
// When the library was compiled, ms since the epoch.
int64_t build_ms();
// Seconds since the epoch of a UTC calendar time given as fields (month
// 1-12), as a certificate or the compiler states one.
int64_t utc_epoch_seconds(int year, int month, int day, int hour, int min, int sec);
// Tests: replace the clocks (nullptr puts back the system's) and forget the
// platform's time.
void set_clock_source(ClockReading (*source)());
void forget_platform_time();

// The clock of the log's flood limit (ms; nullptr puts back the uptime), and
// a clean slate for it: tests move time instead of waiting.
void set_log_clock(uint64_t (*now_ms)());
void reset_log_limits();

}  // namespace tether_port

#endif  // TETHER_PORT_LINUX_HAL_INTERNAL_H
