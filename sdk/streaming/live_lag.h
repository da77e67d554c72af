// How far behind the camera a live stream may fall. A viewer wants the
// present, so a frame that has waited longer than the stream's lag budget
// is worth less than the bandwidth it takes: it goes, with everything up to
// the next key frame, and the encoder is asked for a key frame when none is
// left to restart from.
//
// The budget covers the frames in the frame ring and those in the kernel.
// The kernel's share is kept small by bounding its buffers (SendBound), and
// what it still holds is measured after each write turn that left data
// behind: at the rate the connection achieved, that is how long a frame
// handed over now waits there. A frame in the ring may wait for the budget
// less that share (but at least half the budget), and less the time its own
// bytes take at that rate: on a link slower than the stream a key frame
// takes a good part of the budget to go out, and it is judged by when its
// last byte would leave. A frame younger than a quarter of the budget
// always stays, so a rate measured low cannot starve the stream.
//
// Producers (any thread) trim after each frame they queue, so frames go
// even while a stalled connection gives the network thread no turn; the
// network thread trims before each turn. Everything here is atomics: the
// ring's own lock is the only one taken. The clock is injectable so a test
// can walk through the ages at once.
#pragma once

#include <atomic>
#include <cstdint>

#include "sdk/streaming/frame_ring_buffer.h"

namespace kestrel {

class LiveLag {
  public:
    using Clock = uint64_t (*)();  // monotonic milliseconds

    static constexpr unsigned kDefaultBudgetMs = 1000;
    static constexpr unsigned kMinBudgetMs = 100;
    static constexpr unsigned kMaxBudgetMs = 60000;
    static constexpr unsigned kReportPeriodMs = 1000;
    // The window over which the achieved send rate is measured.
    static constexpr unsigned kRateWindowMs = 500;

    struct Trimmed {
        unsigned video_frames = 0;   // dropped by this call
        bool ask_key_frame = false;  // the stream waits for a key frame: ask the encoder now
    };
    struct Report {
        uint32_t period_ms = 0;
        uint32_t send_kbps = 0;       // achieved over the period
        uint32_t frames_dropped = 0;  // video frames, over the period
        uint32_t lag_ms =
            0;  // the longest a frame sent in the period had waited, with the kernel's share
        bool first_late = false;  // the first report of a stretch of drops
        bool caught_up = false;   // the first report without drops after such a stretch
    };
    struct SendBound {
        int sndbuf = 0;
        int notsent_lowat = 0;
        int rto_max_ms = 0;
    };
    // Through a stall (a Wi-Fi roam) TCP's retransmission back-off doubles
    // on: after 5 s its next probe came up to 1.4 s after the link was back.
    // Capped at the least the kernel takes, the stream resumes sooner.
    static constexpr int kRtoMaxMs = 1000;

    explicit LiveLag(Clock clock = nullptr);

    uint64_t Now() const { return clock_(); }
    // 0 restores the default; false (nothing changed) outside the bounds.
    bool SetBudget(unsigned ms);
    unsigned Budget() const { return budget_ms_.load(std::memory_order_relaxed); }
    // How long a frame may wait in the ring now.
    unsigned RingAllowanceMs() const;
    // The kernel buffers for a stream of `bitrate_kbps` under this budget.
    SendBound BoundFor(unsigned bitrate_kbps) const;

    // Any thread: records queued before this are too old (0: none is).
    uint64_t Cutoff(uint64_t now) const;
    // Any thread: the same, less each record's own sending time.
    FrameRingBuffer::AgeLimit Limit(uint64_t now) const;
    // Any thread, after a drop: whether to ask the encoder for a key frame
    // now, given whether the ring waits for one.
    bool AskKeyFrame(bool waiting, uint64_t now);
    // Any thread: drops what waited too long in `ring`, whose records carry
    // the time they were queued in their descriptor's index.
    Trimmed Trim(FrameRingBuffer& ring, uint64_t now);
    // Network thread: a frame queued at `queued_at` was handed to the connection.
    void Taken(uint64_t queued_at, uint64_t now);
    // Network thread, after a turn: `bytes` handed to the connection, and
    // what it still holds (its queue and the kernel's, -1 unknown). A turn
    // that left nothing behind leaves the kernel's share at 0.
    void Sent(uint64_t bytes, long still_queued, uint64_t now);
    // Any thread: the report due now, once per period and only while frames
    // are dropped or wait long (and once more when that ends); false when
    // none is due or another thread took it. Takes no lock of the ring's.
    bool TakeReport(FrameRingBuffer& ring, uint64_t now, Report* out);

  private:
    // The ring's share of `budget`; one read of the budget keeps it consistent.
    unsigned AllowanceFor(unsigned budget) const;
    Clock clock_;
    std::atomic<unsigned> budget_ms_{kDefaultBudgetMs};
    std::atomic<unsigned> kernel_ms_{0};
    std::atomic<uint64_t> last_key_request_{0};
    std::atomic<bool> key_requested_{false};
    // Network thread only: the rate window.
    uint64_t window_start_ = 0;
    uint64_t window_bytes_ = 0;
    std::atomic<uint64_t> rate_bps_{0};  // bytes per second, last window
    // The report's state.
    std::atomic<uint64_t> sent_total_{0};
    std::atomic<uint64_t> last_report_{0};
    std::atomic<uint64_t> sent_at_report_{0};
    std::atomic<bool> late_{false};
    std::atomic<uint64_t> longest_wait_{0};  // of a frame taken this period
};

}  // namespace kestrel
