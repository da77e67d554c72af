// The time of day: the system clock, or the platform's time once learnt.
#include <time.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>

#include "port/linux/hal_internal.h"
#include "tether/hal.h"

namespace {

int64_t read_ms(clockid_t id) {
    struct timespec ts;
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

tether_port::ClockReading system_clocks() {
    return tether_port::ClockReading{read_ms(CLOCK_REALTIME), read_ms(CLOCK_BOOTTIME)};
}

// __DATE__ "Mmm dd yyyy" and __TIME__ "hh:mm:ss" of this file's compilation
// (SOURCE_DATE_EPOCH in a reproducible build), read as UTC.
int64_t compiled_at_ms() {
    static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const char* date = __DATE__;
    const char* time = __TIME__;
    const char* at = strstr(kMonths, std::string(date, 3).c_str());
    int month = at ? static_cast<int>(at - kMonths) / 3 + 1 : 1;
    int day = (date[4] == ' ' ? 0 : date[4] - '0') * 10 + date[5] - '0';
    int year =
        (date[7] - '0') * 1000 + (date[8] - '0') * 100 + (date[9] - '0') * 10 + (date[10] - '0');
    return tether_port::utc_epoch_seconds(year, month, day, (time[0] - '0') * 10 + time[1] - '0',
                                          (time[3] - '0') * 10 + time[4] - '0',
                                          (time[6] - '0') * 10 + time[7] - '0') *
           1000;
}

constexpr int64_t kUnlearnt = INT64_MIN;

std::atomic<tether_port::ClockReading (*)()> g_source{system_clocks};
// The platform's time minus the boot clock, once learnt.
std::atomic<int64_t> g_offset{kUnlearnt};

std::string stamp(int64_t ms) {
    time_t secs = static_cast<time_t>(ms / 1000);
    struct tm utc;
    gmtime_r(&secs, &utc);
    char buf[32];
    strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &utc);
    return buf;
}

}  // namespace

namespace tether_port {

// Days from the civil calendar in 64 bits, not timegm: time_t is 32 bits on
// some camera targets (armhf here), and certificates and trust anchors run
// well past 2038.
int64_t utc_epoch_seconds(int year, int month, int day, int hour, int min, int sec) {
    const int64_t y = static_cast<int64_t>(year) - (month <= 2 ? 1 : 0);
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t mp = (month + 9) % 12;  // March is 0
    const int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t days = era * 146097 + doe - 719468;
    return days * 86400 + hour * 3600 + min * 60 + sec;
}

int64_t build_ms() {
    static const int64_t build = compiled_at_ms();
    return build;
}

WallTime wall_time() {
    ClockReading r = g_source.load()();
    int64_t offset = g_offset.load();
    if (offset != kUnlearnt)
        return WallTime{r.boot_ms + offset, true};
    return WallTime{r.real_ms, r.real_ms >= build_ms()};
}

void set_clock_source(ClockReading (*source)()) {
    g_source = source ? source : system_clocks;
}

void forget_platform_time() {
    g_offset = kUnlearnt;
}

}  // namespace tether_port

void HAL_UTC_Set(uint64_t ms) {
    const int64_t build = tether_port::build_ms();
    if (ms > static_cast<uint64_t>(INT64_MAX) || static_cast<int64_t>(ms) < build) {
        log_warning(
            "sys", "platform time refused: %s UTC is before the library was built (%s UTC)",
            stamp(ms > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(ms)).c_str(),
            stamp(build).c_str());
        return;
    }
    tether_port::ClockReading r = g_source.load()();
    int64_t before = g_offset.exchange(static_cast<int64_t>(ms) - r.boot_ms);
    if (before == kUnlearnt && r.real_ms < build) {
        log_info(
            "sys",
            "clock was unset (system clock read %s UTC); time learnt from the platform: %s UTC",
            stamp(r.real_ms).c_str(), stamp(static_cast<int64_t>(ms)).c_str());
    }
}

uint64_t HAL_UTC_Get(void) {
    int64_t now = tether_port::wall_time().utc_ms;
    return now < 0 ? 0 : static_cast<uint64_t>(now);
}

int HAL_UTC_Known(void) {
    return tether_port::wall_time().known ? 1 : 0;
}
