// One network-thread write turn over a frame ring, for every path that drains
// a ring into a connection: the frame the sink could not take last turn goes
// first, then frames in ring order, until the turn's byte budget is spent,
// the ring is empty or the sink ends the turn. A frame that cannot be read
// empties the ring: what follows it can no longer be trusted to be framed.
//
// The sink sees each frame in place (a pointer into the ring, peeked and
// released after the sink's answer); only a frame it holds back is copied,
// once, so that a sink that cannot go on never keeps the ring's space. The
// copy is a shared block: a sink whose connection queues part of it may keep
// the block instead of copying it again.
#pragma once

#include <string>

#include "core/logger.h"
#include "core/shared_buffer.h"
#include "core/shared_ptr.h"
#include "sdk/streaming/frame_ring_buffer.h"

namespace kestrel {

class WriteTurn {
  public:
    struct Frame {
        MediaSpecialInfo desc{};
        const unsigned char* data = nullptr;
        unsigned len = 0;
        bool held = false;  // held back by an earlier turn
        // The held frame's block (null for a frame in the ring): whoever
        // keeps it keeps `data` valid.
        SharedPtr<SharedBytes> keep;
    };
    // The sink's answer for one frame.
    enum Verdict {
        kTaken,     // written or dropped: it counts against the budget
        kHoldBack,  // not now: it goes first next turn, and this turn ends
        kStop,      // this turn ends; a frame from the ring is gone, a held one stays held
        // Not yet: the frame stays where it is, first in line, uncopied, and
        // this turn ends. For a sink that keeps its frames queued (and
        // droppable) until the connection has drained what it took.
        kNotYet,
    };
    // How a turn ended.
    enum End { kBudgetSpent, kRingEmpty, kHeldBack, kStopped, kReadFailed, kWaiting };

    // `sink` is called as Verdict(const Frame&); `label` names the stream in
    // the read-failure line.
    template <typename Sink>
    End Run(FrameRingBuffer& ring, unsigned budget, const std::string& label, Sink&& sink) {
        unsigned taken = 0;
        while (taken < budget) {
            Frame f;
            if (!next(ring, label, f))
                return f.len == kReadError ? kReadFailed : kRingEmpty;
            Verdict v = sink(static_cast<const Frame&>(f));
            if (v == kNotYet) {
                if (!f.held)
                    ring.UnpeekFrame();
                return kWaiting;
            }
            if (v == kHoldBack && !f.held)
                hold(f);
            // A frame from the ring is done with either way: taken, copied
            // into the held block, or gone with the stop.
            if (!f.held)
                ring.ReleaseFrame();
            if (v == kHoldBack)
                return kHeldBack;
            if (v == kStop)
                return kStopped;
            if (f.held)
                Drop();
            taken += f.len;
        }
        return kBudgetSpent;
    }

    bool Holding() const { return static_cast<bool>(held_); }
    // Forgets the held frame.
    void Drop();

  private:
    static constexpr unsigned kReadError = ~0u;
    // The held frame or the ring's next; false (len kReadError on a failed
    // read, logged and the ring emptied) when there is none.
    bool next(FrameRingBuffer& ring, const std::string& label, Frame& f);
    void hold(const Frame& f);

    MediaSpecialInfo held_desc_{};
    SharedPtr<SharedBytes> held_;  // null when no frame is held
};

}  // namespace kestrel
