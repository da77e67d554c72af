// The reconnect back-off rule with a scripted random source and clock: each
// wait is drawn from [0, min(cap, 2 s * 2^n)], n counts failures, and only a
// link that stayed up a minute starts n over.
#include "infra/backoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using nexo::Backoff;
using nexo::BackoffSource;

// The bound each draw was asked for; the draw itself returns the bound (the
// longest wait the rule allows) or 0, as the test chooses.
std::vector<uint32_t> g_bounds;
bool g_draw_max = true;
uint64_t g_now = 0;

uint32_t ScriptedRandom(uint32_t bound) {
    g_bounds.push_back(bound);
    return g_draw_max ? bound : 0;
}
uint64_t ScriptedNow() {
    return g_now;
}
const BackoffSource kScripted{ScriptedRandom, ScriptedNow};

void Reset() {
    g_bounds.clear();
    g_draw_max = true;
    g_now = 1000000;
}

TEST(Backoff, WaitsGrowFromTheBaseToTheCapWithFullJitter) {
    struct Case {
        uint32_t cap;
        std::vector<uint32_t> bounds;
    };
    const Case cases[] = {
        {0, {2000, 4000, 8000, 16000, 32000, 60000, 60000}},  // 0: the 60 s default
        {60000, {2000, 4000, 8000, 16000, 32000, 60000, 60000}},
        {5000, {2000, 4000, 5000, 5000}},
        {100, {100, 100, 100}},  // a cap below the base
    };
    for (const Case& c : cases) {
        Reset();
        Backoff b(c.cap, kScripted);
        std::vector<uint32_t> waits;
        for (size_t i = 0; i < c.bounds.size(); ++i)
            waits.push_back(b.Next());
        EXPECT_EQ(g_bounds, c.bounds) << "cap " << c.cap;
        EXPECT_EQ(waits, c.bounds) << "cap " << c.cap;
    }
    // The low end is 0, not the bound: a fleet spreads over the whole window.
    Reset();
    g_draw_max = false;
    Backoff b(60000, kScripted);
    EXPECT_EQ(b.Next(), 0u);
    EXPECT_EQ(b.Next(), 0u);
    EXPECT_EQ(g_bounds, (std::vector<uint32_t>{2000, 4000}));
    // Far past the cap the exponent neither overflows nor shrinks the wait.
    for (int i = 0; i < 100; ++i)
        b.Next();
    EXPECT_EQ(g_bounds.back(), 60000u);
}

TEST(Backoff, OnlyALinkThatStayedUpStartsOver) {
    struct Case {
        const char* what;
        bool up;
        uint64_t up_for_ms;
        uint32_t next_bound;
    };
    const Case cases[] = {
        {"dropped at once after its CONNACK", true, 0, 16000},
        {"dropped a moment before a minute", true, Backoff::kStableMs - 1, 16000},
        {"stayed up a minute", true, Backoff::kStableMs, 2000},
        {"stayed up an hour", true, 3600000, 2000},
        {"a drop never preceded by a link", false, 3600000, 16000},
    };
    for (const Case& c : cases) {
        Reset();
        Backoff b(60000, kScripted);
        b.Next();
        b.Next();
        b.Next();  // three failures: the next bound is 16 s
        if (c.up)
            b.Up();
        g_now += c.up_for_ms;
        b.Down();
        b.Next();
        EXPECT_EQ(g_bounds.back(), c.next_bound) << c.what;
    }
}

// The default source draws over the whole interval, and two back-offs made
// at the same moment do not draw in step (cameras of one fleet booted
// together must not retry together).
TEST(Backoff, SystemSourceSpreadsItsDraws) {
    BackoffSource s = nexo::BackoffSystemSource();
    std::vector<uint32_t> a, b;
    for (int i = 0; i < 2000; ++i) {
        a.push_back(s.random(1000));
        b.push_back(s.random(1000));
    }
    EXPECT_LE(*std::max_element(a.begin(), a.end()), 1000u);
    EXPECT_LT(*std::min_element(a.begin(), a.end()), 50u);
    EXPECT_GT(*std::max_element(a.begin(), a.end()), 950u);
    EXPECT_NE(a, b);
    uint64_t t0 = s.now_ms();
    EXPECT_GE(s.now_ms(), t0);
}

}  // namespace
