// The library's log routine and the port layer's own "[QX-PRT]" lines.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "port/linux/hal_internal.h"
#include "tether/hal.h"

namespace {

const char* const kLevelNames[] = {"QX-NON", "QX-CRT", "QX-ERR", "QX-WRN", "QX-INF", "QX-DBG"};

std::atomic<int> g_level{LOG_INFO_LEVEL};

// One line is assembled first and written in one go, so lines of concurrent
// threads never interleave.
std::mutex g_out_lock;

void write_out(const char* text, size_t len) {
    std::lock_guard<std::mutex> lock(g_out_lock);
    fwrite(text, 1, len, stdout);
    fflush(stdout);
}

// Flood limit per call site (function and line, or a format for the port's own
// lines). Each site holds up to kBurst lines of credit and earns one more a
// second; a suppressed line is counted, and the next line the site may write
// is preceded by one "... last line repeated N times". The library's lines
// quote whole payloads, so a peer that makes one repeat per message would
// otherwise write the flash full; the burst still lets every subscription of
// a connect be told.
constexpr uint64_t kBurst = 32;
constexpr uint64_t kEarnMs = 1000;  // one line of credit a second

struct Site {
    const void* where;
    int line;
    bool operator==(const Site& o) const { return where == o.where && line == o.line; }
};
struct SiteHash {
    size_t operator()(const Site& s) const {
        return std::hash<const void*>()(s.where) * 31u + static_cast<size_t>(s.line);
    }
};
struct Credit {
    uint64_t credit_ms = kBurst * kEarnMs;
    uint64_t last_ms = 0;
    unsigned long long suppressed = 0;
    bool seen = false;
};

uint64_t uptime_ms() {
    return HAL_UptimeMs();
}

std::atomic<uint64_t (*)()> g_clock{uptime_ms};
// One entry per call site in the program: a bounded set.
std::mutex g_limits_lock;
std::unordered_map<Site, Credit, SiteHash> g_limits;

// Whether the site may write now; `repeated` gets the count to report first.
bool admit(const void* where, int line, unsigned long long* repeated) {
    uint64_t now = g_clock.load()();
    std::lock_guard<std::mutex> lock(g_limits_lock);
    Credit& c = g_limits[Site{where, line}];
    if (c.seen && now > c.last_ms) {
        c.credit_ms = std::min(kBurst * kEarnMs, c.credit_ms + (now - c.last_ms));
    }
    c.seen = true;
    c.last_ms = now;
    *repeated = 0;
    if (c.credit_ms < kEarnMs) {
        ++c.suppressed;
        return false;
    }
    c.credit_ms -= kEarnMs;
    *repeated = c.suppressed;
    c.suppressed = 0;
    return true;
}

std::string head(int level, const char* func, int line) {
    char buf[160];
    snprintf(buf, sizeof(buf), "\033[0m[%s](%u) %s(%d): ", kLevelNames[level],
             static_cast<unsigned>(HAL_UptimeMs()), func ? func : "?", line);
    return buf;
}

}  // namespace

namespace tether_port {

void set_log_clock(uint64_t (*now_ms)()) {
    g_clock = now_ms ? now_ms : uptime_ms;
}

void reset_log_limits() {
    std::lock_guard<std::mutex> lock(g_limits_lock);
    g_limits.clear();
}

}  // namespace tether_port

int LITE_set_loglevel(int level) {
    if (level < LOG_NONE_LEVEL || level > LOG_DEBUG_LEVEL) {
        return -1;
    }
    g_level.store(level);
    return 0;
}

int LITE_get_loglevel(void) {
    return g_level.load();
}

const char* LITE_level_name(int level) {
    if (level < LOG_NONE_LEVEL || level > LOG_DEBUG_LEVEL) {
        return nullptr;
    }
    return kLevelNames[level];
}

void LITE_syslog(const char* module, const char* func, const int line, const int level,
                 const char* fmt, ...) {
    (void)module;
    if (level < LOG_CRIT_LEVEL || level > LOG_DEBUG_LEVEL || level > g_level.load() ||
        fmt == nullptr) {
        return;
    }
    unsigned long long repeated = 0;
    if (!admit(func, line, &repeated)) {
        return;
    }
    char msg[LOG_MSG_MAXLEN + 1];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    if (n < 0) {
        return;
    }
    std::string out;
    if (repeated > 0) {
        out = head(level, func, line) + "... last line repeated " + std::to_string(repeated) +
              " times\r\n\033[0m";
    }
    out += head(level, func, line);
    out += msg;
    if (n > LOG_MSG_MAXLEN) {
        out += " ...";
    }
    if (out.back() != '\n') {
        out += "\r\n";
    }
    out += "\033[0m";
    write_out(out.data(), out.size());
}

void LITE_hexdump(const char* title, const void* buf, const int len) {
    if (buf == nullptr || len < 0) {
        return;
    }
    const unsigned char* p = static_cast<const unsigned char*>(buf);
    std::string out;
    char tmp[96];
    snprintf(tmp, sizeof(tmp), "+---- %s (%d bytes) ----\r\n", title ? title : "", len);
    out += tmp;
    for (int off = 0; off < len; off += 16) {
        int n = snprintf(tmp, sizeof(tmp), "| %04x: ", off);
        std::string ascii;
        for (int i = 0; i < 16; ++i) {
            if (off + i < len) {
                n += snprintf(tmp + n, sizeof(tmp) - n, "%02X ", p[off + i]);
                unsigned char c = p[off + i];
                ascii += (c >= 32 && c < 127) ? static_cast<char>(c) : '.';
            } else {
                n += snprintf(tmp + n, sizeof(tmp) - n, "   ");
            }
        }
        out += tmp;
        out += " ";
        out += ascii;
        out += "\r\n";
    }
    out += "+----\r\n";
    write_out(out.data(), out.size());
}

namespace tether_port {

void prt(int level, const char* fmt, ...) {
    if (level > g_level.load()) {
        return;
    }
    char msg[LOG_MSG_MAXLEN + 1];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    unsigned long long repeated = 0;
    if (!admit(fmt, -1, &repeated)) {
        return;
    }
    std::string out;
    if (repeated > 0) {
        out = "[QX-PRT] ... last line repeated " + std::to_string(repeated) + " times\n";
    }
    out += "[QX-PRT] ";
    out += msg;
    if (out.back() != '\n') {
        out += "\n";
    }
    write_out(out.data(), out.size());
}

}  // namespace tether_port

void HAL_Printf(const char* fmt, ...) {
    if (fmt == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_out_lock);
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

int HAL_Snprintf(char* str, int len, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = HAL_Vsnprintf(str, len, fmt, ap);
    va_end(ap);
    return n;
}

int HAL_Vsnprintf(char* str, int len, const char* fmt, va_list ap) {
    if (len < 0 || fmt == nullptr || (str == nullptr && len > 0)) {
        return -1;
    }
    return vsnprintf(str, static_cast<size_t>(len), fmt, ap);
}
