// A pre-event clip keeps every frame its ring holds: what does not fit is a
// gap, told in one line when the next key frame is kept, however many frames
// it took.
#include <gtest/gtest.h>

#include <vector>

#include "log_capture.h"
#include "sdk/streaming/relay_service.h"

using namespace kestrel;

TEST(PreEventGap, EachGapIsToldOnceWhenItEnds) {
    kestrel_test::LogCapture log;
    SharedPtr<RelayServicePreEvent> relay(new RelayServicePreEvent);
    relay->SetDeviceInfo(nullptr, 1, 9, "clip", "[clip]");
    relay->SetBuffer(1000);  // 256 KiB
    FrameRingBuffer* ring = relay->Buffer();
    ASSERT_NE(nullptr, ring);
    std::vector<unsigned char> frame(40000, 0x41);
    unsigned ts = 0;
    for (int gap = 1; gap <= 2; ++gap) {
        // Filled with its first frames, the ring refuses the rest of the group
        // and the audio; nobody reads meanwhile.
        ASSERT_EQ(0, relay->AddVideoFrame(0, true, frame.data(), frame.size(), ts += 40));
        while (relay->AddVideoFrame(0, false, frame.data(), frame.size(), ts += 40) >= 0) {
        }
        for (int i = 0; i < 5; ++i) {
            EXPECT_LT(relay->AddVideoFrame(0, false, frame.data(), frame.size(), ts += 40), 0);
            EXPECT_LT(relay->AddAudioFrame(frame.data(), 100, ts), 0);
        }
        EXPECT_EQ(0u, log.Count("Gap " + std::to_string(gap) + " in the clip"));
        // Read out; the next key frame closes the gap: six frames refused.
        unsigned char* f;
        unsigned len, desc_len;
        MediaSpecialInfo* d;
        while (ring->DataOneFrameOut(&f, &len, &d, &desc_len) == 0) {
        }
        const unsigned first_refused = ts - 5 * 40;
        ASSERT_EQ(0, relay->AddVideoFrame(0, true, frame.data(), frame.size(), ts += 40));
        EXPECT_EQ(
            1u, log.Count("Gap " + std::to_string(gap) + " in the clip: 6 video frames from " +
                          std::to_string(first_refused) + " ms to " + std::to_string(ts) + " ms"));
        while (ring->DataOneFrameOut(&f, &len, &d, &desc_len) == 0) {
        }
    }
}
