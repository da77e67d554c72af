#include "sdk/streaming/live_lag.h"

#include <algorithm>

#include "core/time.h"

namespace kestrel {

namespace {

uint64_t MonotonicMs() {
    return Time::GetSystemTimeInt(0);
}

}  // namespace

LiveLag::LiveLag(Clock clock) : clock_(clock ? clock : MonotonicMs) {}

bool LiveLag::SetBudget(unsigned ms) {
    if (ms == 0)
        ms = kDefaultBudgetMs;
    if (ms < kMinBudgetMs || ms > kMaxBudgetMs)
        return false;
    budget_ms_.store(ms, std::memory_order_relaxed);
    return true;
}

// What the SDK cannot see takes a sixteenth of the budget off the top: the
// link beyond the kernel's queue, the viewer's side, and the time between a
// frame's capture and its queueing. Without it the worst frames of a long
// dip arrived a few ms past the budget.
unsigned LiveLag::AllowanceFor(unsigned budget) const {
    return budget - budget / 16 - std::min(kernel_ms_.load(std::memory_order_relaxed), budget / 2);
}

unsigned LiveLag::RingAllowanceMs() const {
    return AllowanceFor(Budget());
}

// The kernel may hold about an eighth of the budget at the stream's rate
// (SO_SNDBUF is doubled by the kernel for its bookkeeping, so the data it
// holds comes near the value set): on a link slower than the stream that
// is still well inside the budget. Its unsent part stays below a sixteenth
// of a second, so a frame waits in the ring, where its age is known.
LiveLag::SendBound LiveLag::BoundFor(unsigned bitrate_kbps) const {
    const uint64_t bytes_per_s = uint64_t{bitrate_kbps ? bitrate_kbps : 1024} * 1000 / 8;
    SendBound b;
    b.sndbuf = static_cast<int>(
        std::min<uint64_t>(std::max<uint64_t>(bytes_per_s * Budget() / 8000, 16 * 1024), 1 << 20));
    b.notsent_lowat =
        static_cast<int>(std::min<uint64_t>(std::max<uint64_t>(bytes_per_s / 16, 4096), 65536));
    b.rto_max_ms = kRtoMaxMs;
    return b;
}

uint64_t LiveLag::Cutoff(uint64_t now) const {
    return Limit(now).cutoff;
}

FrameRingBuffer::AgeLimit LiveLag::Limit(uint64_t now) const {
    const unsigned budget = Budget();
    const unsigned allowance = AllowanceFor(budget);
    return {now > allowance ? now - allowance : 0, rate_bps_.load(std::memory_order_relaxed),
            allowance - budget / 4};
}

// An encoder takes a moment to answer, and the answer is a large frame: one
// request per half budget while the stream waits.
bool LiveLag::AskKeyFrame(bool waiting, uint64_t now) {
    if (!waiting)
        return false;
    uint64_t last = last_key_request_.load();
    if (last != 0 && now - last < Budget() / 2)
        return false;
    return last_key_request_.compare_exchange_strong(last, now ? now : 1);
}

LiveLag::Trimmed LiveLag::Trim(FrameRingBuffer& ring, uint64_t now) {
    Trimmed t;
    const FrameRingBuffer::AgeLimit limit = Limit(now);
    FrameRingBuffer::AgeDrop drop =
        limit.cutoff ? ring.DropQueuedBefore(limit) : FrameRingBuffer::AgeDrop{};
    t.video_frames = drop.video_frames;
    t.ask_key_frame = AskKeyFrame(drop.waits_for_key, now);
    return t;
}

void LiveLag::Taken(uint64_t queued_at, uint64_t now) {
    const uint64_t wait = now > queued_at ? now - queued_at : 0;
    uint64_t longest = longest_wait_.load(std::memory_order_relaxed);
    while (wait > longest && !longest_wait_.compare_exchange_weak(longest, wait)) {
    }
}

void LiveLag::Sent(uint64_t bytes, long still_queued, uint64_t now) {
    sent_total_.fetch_add(bytes, std::memory_order_relaxed);
    if (window_start_ == 0)
        window_start_ = now;
    window_bytes_ += bytes;
    if (now - window_start_ >= kRateWindowMs) {
        rate_bps_.store(window_bytes_ * 1000 / (now - window_start_), std::memory_order_relaxed);
        window_start_ = now;
        window_bytes_ = 0;
    }
    const unsigned budget = Budget();
    unsigned kernel = 0;
    if (still_queued > 0) {
        const uint64_t rate = rate_bps_.load(std::memory_order_relaxed);
        // No rate known yet: as if the connection held its full share.
        kernel = rate == 0 ? budget / 2
                           : static_cast<unsigned>(
                                 std::min<uint64_t>(uint64_t(still_queued) * 1000 / rate, budget));
    }
    kernel_ms_.store(kernel, std::memory_order_relaxed);
}

bool LiveLag::TakeReport(FrameRingBuffer& ring, uint64_t now, Report* out) {
    uint64_t last = last_report_.load();
    if (last == 0) {
        if (last_report_.compare_exchange_strong(last, now ? now : 1))
            sent_at_report_.store(sent_total_.load());
        return false;
    }
    if (now - last < kReportPeriodMs || !last_report_.compare_exchange_strong(last, now))
        return false;
    const uint64_t total = sent_total_.load();
    const uint64_t sent = total - sent_at_report_.exchange(total);
    Report r;
    r.period_ms = static_cast<uint32_t>(now - last);
    r.send_kbps = static_cast<uint32_t>(sent * 8 / r.period_ms);
    r.frames_dropped = static_cast<uint32_t>(ring.TakeDroppedVideoFrames());
    const uint64_t wait = longest_wait_.exchange(0) + kernel_ms_.load(std::memory_order_relaxed);
    r.lag_ms = static_cast<uint32_t>(std::min<uint64_t>(wait, UINT32_MAX));
    const bool late = r.frames_dropped > 0 || r.lag_ms > Budget() / 2;
    const bool was_late = late_.exchange(late);
    if (!late && !was_late)
        return false;
    r.first_late = late && !was_late;
    r.caught_up = !late && was_late;
    *out = r;
    return true;
}

}  // namespace kestrel
