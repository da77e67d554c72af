#include "core/wall_clock.h"

#include <time.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>

#include "core/logger.h"

namespace kestrel {

namespace {

int64_t ReadMs(clockid_t id) {
    struct timespec ts;
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

ClockReading SystemClocks() {
    return ClockReading{ReadMs(CLOCK_REALTIME), ReadMs(CLOCK_BOOTTIME)};
}

// __DATE__ is "Mmm dd yyyy", __TIME__ "hh:mm:ss", both of the compiler's
// clock (or SOURCE_DATE_EPOCH in a reproducible build); read as UTC.
int64_t CompiledAtMs() {
    static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const char* date = __DATE__;
    const char* time = __TIME__;
    const char* at = strstr(kMonths, std::string(date, 3).c_str());
    int month = at ? static_cast<int>(at - kMonths) / 3 + 1 : 1;
    int day = (date[4] == ' ' ? 0 : date[4] - '0') * 10 + date[5] - '0';
    int year =
        (date[7] - '0') * 1000 + (date[8] - '0') * 100 + (date[9] - '0') * 10 + (date[10] - '0');
    return utc_epoch_seconds(year, month, day, (time[0] - '0') * 10 + time[1] - '0',
                             (time[3] - '0') * 10 + time[4] - '0',
                             (time[6] - '0') * 10 + time[7] - '0') *
           1000;
}

constexpr int64_t kUnlearnt = INT64_MIN;

std::atomic<ClockSource> g_source{SystemClocks};
// UTC minus the boot clock once the platform told the time.
std::atomic<int64_t> g_offset{kUnlearnt};

std::string Stamp(int64_t ms) {
    time_t secs = static_cast<time_t>(ms / 1000);
    struct tm utc;
    gmtime_r(&secs, &utc);
    char buf[32];
    strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &utc);
    return buf;
}

}  // namespace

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

int64_t wall_clock_build_ms() {
    static const int64_t build = CompiledAtMs();
    return build;
}

WallTime wall_clock_read() {
    ClockReading r = g_source.load()();
    int64_t offset = g_offset.load();
    if (offset != kUnlearnt)
        return WallTime{r.boot_ms + offset, true};
    return WallTime{r.real_ms, r.real_ms >= wall_clock_build_ms()};
}

int wall_clock_learn(int64_t utc_ms) {
    if (utc_ms < wall_clock_build_ms()) {
        KS_LOGW("Platform time refused: %s UTC is before this library was built (%s UTC)",
                Stamp(utc_ms).c_str(), Stamp(wall_clock_build_ms()).c_str());
        return -1;
    }
    ClockReading r = g_source.load()();
    int64_t before = g_offset.exchange(utc_ms - r.boot_ms);
    if (before == kUnlearnt && r.real_ms < wall_clock_build_ms()) {
        KS_LOGI("Clock was unset (system clock read %s UTC); time learnt from the platform: %s UTC",
                Stamp(r.real_ms).c_str(), Stamp(utc_ms).c_str());
    }
    return 0;
}

void wall_clock_set_source(ClockSource source) {
    g_source = source ? source : SystemClocks;
}

void wall_clock_forget() {
    g_offset = kUnlearnt;
}

}  // namespace kestrel
