#include "infra/backoff.h"

#include <random>

#include "tether/hal.h"

namespace nexo {

namespace {

uint32_t SystemRandom(uint32_t bound) {
    thread_local std::mt19937 gen{std::random_device{}()};
    return std::uniform_int_distribution<uint32_t>(0, bound)(gen);
}

uint64_t SystemNow() {
    return HAL_UptimeMs();
}

}  // namespace

BackoffSource BackoffSystemSource() {
    return {SystemRandom, SystemNow};
}

uint32_t BackoffDelay(uint32_t n, uint32_t base_ms, uint32_t cap_ms, const BackoffSource& src) {
    uint64_t bound = base_ms;
    for (uint32_t i = 0; i < n && bound < cap_ms; ++i)
        bound *= 2;
    if (bound > cap_ms)
        bound = cap_ms;
    return src.random(static_cast<uint32_t>(bound));
}

Backoff::Backoff(uint32_t cap_ms, BackoffSource src)
    : cap_ms_(cap_ms ? cap_ms : kCapMs), src_(src) {}

void Backoff::SetCap(uint32_t cap_ms) {
    cap_ms_ = cap_ms ? cap_ms : kCapMs;
}

uint32_t Backoff::Next() {
    uint32_t d = BackoffDelay(n_, kBaseMs, cap_ms_, src_);
    // Past the cap the exponent no longer matters; stop before it overflows.
    if (n_ < 32)
        ++n_;
    return d;
}

void Backoff::Up() {
    up_ = true;
    up_since_ = src_.now_ms();
}

void Backoff::Down() {
    if (up_ && src_.now_ms() - up_since_ >= kStableMs)
        n_ = 0;
    up_ = false;
}

}  // namespace nexo
