#include "sdk/streaming/live_lag.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

using kestrel::FrameRingBuffer;
using kestrel::LiveLag;
using kestrel::MediaSpecialInfo;

namespace {

std::atomic<uint64_t> now_ms{10000};
uint64_t Now() {
    return now_ms.load();
}

int Queue(FrameRingBuffer& rb, bool key, uint64_t at, unsigned len = 1000) {
    std::vector<unsigned char> p(len, 0x41);
    MediaSpecialInfo d{1, static_cast<uint32_t>(at), key ? 1u : 0u, 0, at};
    return rb.DataOneFrameIn(p.data(), len, &d, sizeof d);
}

}  // namespace

TEST(LiveLag, BudgetBounds) {
    LiveLag lag(&Now);
    EXPECT_EQ(LiveLag::kDefaultBudgetMs, lag.Budget());
    const struct {
        unsigned ms;
        bool taken;
        unsigned budget;
    } cases[] = {{2000, true, 2000}, {99, false, 2000},    {60001, false, 2000},
                 {100, true, 100},   {60000, true, 60000}, {0, true, LiveLag::kDefaultBudgetMs}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.taken, lag.SetBudget(c.ms)) << c.ms;
        EXPECT_EQ(c.budget, lag.Budget()) << c.ms;
    }
}

// What the kernel holds, at the rate the connection achieves, is taken from
// the time a frame may wait in the ring, but never more than half of it.
TEST(LiveLag, TheKernelsShareComesOffTheRingsAllowance) {
    const struct {
        const char* name;
        uint64_t window_bytes;  // sent over the first 500 ms
        long still_queued;
        unsigned allowance;
    } cases[] = {
        {"nothing left behind", 62500, 0, 938},
        {"a quarter second at 125 kB/s", 62500, 31250, 688},
        {"more than half the budget is capped", 62500, 500000, 438},
        {"no rate known yet counts as half", 0, 1000, 438},
    };
    for (const auto& c : cases) {
        LiveLag lag(&Now);
        const uint64_t t0 = 50000;
        lag.Sent(0, 0, t0);
        lag.Sent(c.window_bytes, c.still_queued, t0 + LiveLag::kRateWindowMs);
        EXPECT_EQ(c.allowance, lag.RingAllowanceMs()) << c.name;
        EXPECT_EQ(t0 + 1000 - c.allowance, lag.Cutoff(t0 + 1000)) << c.name;
    }
}

// A stream waiting for a key frame asks for one at once, then at most once
// per half budget; one that is not waiting never asks.
TEST(LiveLag, KeyFrameRequestsArePaced) {
    LiveLag lag(&Now);
    const struct {
        bool waiting;
        uint64_t at;
        bool asks;
    } steps[] = {{false, 1000, false}, {true, 1000, true},   {true, 1499, false},
                 {true, 1500, true},   {false, 2500, false}, {true, 2500, true}};
    for (const auto& s : steps)
        EXPECT_EQ(s.asks, lag.AskKeyFrame(s.waiting, s.at)) << s.at;
}

// The drop rule on the clock: frames older than the budget go up to the next
// key frame; with none left the stream waits for one and asks for it.
TEST(LiveLag, TrimDropsByAgeAndAsksForAKeyFrame) {
    LiveLag lag(&Now);
    FrameRingBuffer rb(1 << 20, "[t]");
    ASSERT_EQ(0, Queue(rb, true, 1000));
    ASSERT_EQ(0, Queue(rb, false, 1040));
    ASSERT_EQ(0, Queue(rb, true, 2000));
    ASSERT_EQ(0, Queue(rb, false, 2040));

    // The oldest is exactly as old as the ring may keep it: the budget less
    // a sixteenth for what lies beyond the kernel.
    LiveLag::Trimmed t = lag.Trim(rb, 1938);
    EXPECT_EQ(0u, t.video_frames);
    t = lag.Trim(rb, 1939);
    EXPECT_EQ(2u, t.video_frames);
    EXPECT_FALSE(t.ask_key_frame);  // the stream goes on from the key frame at 2000
    t = lag.Trim(rb, 3100);
    EXPECT_EQ(2u, t.video_frames);
    EXPECT_TRUE(t.ask_key_frame);
    EXPECT_EQ(FrameRingBuffer::kWaitKey, Queue(rb, false, 3100));
    EXPECT_FALSE(lag.Trim(rb, 3200).ask_key_frame);
    EXPECT_TRUE(lag.Trim(rb, 3600).ask_key_frame);
    EXPECT_EQ(0, Queue(rb, true, 3600));
    EXPECT_FALSE(lag.Trim(rb, 4100).ask_key_frame);
}

// A frame is judged by when its last byte would leave: its age, what the
// kernel holds and its own bytes at the achieved rate (75 kB/s here) must fit
// the budget. Its own time counts at most up to a quarter budget of age, and
// not at all while no rate is known. Producers and the network thread apply
// the same rule.
TEST(LiveLag, AFrameLeavesInTimeOrGoes) {
    const struct {
        const char* name;
        uint64_t window_bytes;  // sent over the first 500 ms
        long still_queued;
        unsigned len;
        unsigned last_kept_age;  // one more millisecond and it goes
    } cases[] = {
        {"a key frame takes 533 ms", 37500, 0, 40000, 405},
        {"a small frame takes 13 ms", 37500, 0, 1000, 925},
        {"the kernel holds 200 ms ahead of it", 37500, 15000, 40000, 250},
        {"a frame bigger than the budget keeps a quarter", 37500, 0, 400000, 250},
        {"no rate known: the age alone", 0, 0, 40000, 938},
    };
    for (const auto& c : cases) {
        for (bool producer : {false, true}) {
            for (unsigned age : {c.last_kept_age, c.last_kept_age + 1}) {
                LiveLag lag(&Now);
                const uint64_t t0 = 50000, queued = 60000;
                lag.Sent(0, 0, t0);
                lag.Sent(c.window_bytes, c.still_queued, t0 + LiveLag::kRateWindowMs);
                FrameRingBuffer rb(1 << 20, "[t]");
                ASSERT_EQ(0, Queue(rb, true, queued, c.len));
                unsigned dropped;
                if (producer) {
                    std::vector<unsigned char> p(100, 0x41);
                    MediaSpecialInfo d{2, 0, 0, 0, queued + age};
                    FrameRingBuffer::AgeDrop drop;
                    rb.DataOneFrameIn(p.data(), 100, &d, sizeof d, lag.Limit(queued + age), &drop);
                    dropped = drop.video_frames;
                } else {
                    dropped = lag.Trim(rb, queued + age).video_frames;
                }
                EXPECT_EQ(age > c.last_kept_age ? 1u : 0u, dropped)
                    << c.name << (producer ? " (producer)" : "") << " at " << age << " ms";
            }
        }
    }
}

// Reports come while frames are dropped or wait long, and once more when the
// stream has caught up; each carries the rate achieved over its period.
TEST(LiveLag, ReportsTellRateDropsAndRecovery) {
    LiveLag lag(&Now);
    FrameRingBuffer rb(1 << 20, "[t]");
    LiveLag::Report r;
    EXPECT_FALSE(lag.TakeReport(rb, 1000, &r));  // starts the first period

    ASSERT_EQ(0, Queue(rb, true, 1000));
    ASSERT_EQ(0, Queue(rb, false, 1040));
    lag.Sent(75000, 0, 1500);
    lag.Sent(0, 0, 2000);
    EXPECT_EQ(2u, lag.Trim(rb, 2100).video_frames);
    EXPECT_FALSE(lag.TakeReport(rb, 1999, &r));
    ASSERT_TRUE(lag.TakeReport(rb, 2100, &r));
    EXPECT_EQ(1100u, r.period_ms);
    EXPECT_EQ(75000u * 8 / 1100, r.send_kbps);
    EXPECT_EQ(2u, r.frames_dropped);
    EXPECT_TRUE(r.first_late);
    EXPECT_FALSE(lag.TakeReport(rb, 2200, &r));  // one per period

    lag.Taken(3000, 3050);
    lag.Sent(125000, 0, 3100);
    ASSERT_TRUE(lag.TakeReport(rb, 3100, &r));
    EXPECT_EQ(0u, r.frames_dropped);
    EXPECT_EQ(50u, r.lag_ms);
    EXPECT_TRUE(r.caught_up);
    EXPECT_FALSE(r.first_late);

    lag.Sent(125000, 0, 4100);
    EXPECT_FALSE(lag.TakeReport(rb, 4100, &r));  // nothing to tell
}

TEST(LiveLag, KernelBuffersFollowRateAndBudget) {
    LiveLag lag(&Now);
    const struct {
        unsigned kbps, budget;
        int sndbuf, lowat;
    } cases[] = {{1000, 1000, 16384, 7812},   {0, 1000, 16384, 8000},
                 {8000, 1000, 125000, 62500}, {8000, 2000, 250000, 62500},
                 {100, 1000, 16384, 4096},    {100000, 60000, 1 << 20, 65536}};
    for (const auto& c : cases) {
        ASSERT_TRUE(lag.SetBudget(c.budget));
        LiveLag::SendBound b = lag.BoundFor(c.kbps);
        EXPECT_EQ(c.sndbuf, b.sndbuf) << c.kbps << " " << c.budget;
        EXPECT_EQ(c.lowat, b.notsent_lowat) << c.kbps << " " << c.budget;
    }
}
