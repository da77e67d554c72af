// The kinds of stream the SDK runs, one row each. Whatever differs between
// kinds (what the monitor calls the start, whether transmission statistics
// are kept, how a full ring behaves, what the relay waits for before it
// sends, how large the ring is) is read from this table, so that a new kind
// is one new row and no switch elsewhere.
#pragma once

#include <cstdint>

namespace kestrel {

// The values are those of ks_stream_cmd_type_e where one exists.
enum class StreamKind : int {
    kLive = 0,
    kVod = 2,
    kPre = 3,
    kVoice = 4,
    kDoa = 5,  // a recording sent to object storage, fed by a live stream
};

// Who puts the frames into a kind's ring.
enum class StreamProducer : uint8_t {
    kEncoder,      // the application's live encoder
    kEventBuffer,  // the application's pre-event buffer, then its encoder
    kFileReader,   // the application reading a stored recording
    kTalk,         // the application's microphone, for two-way voice
    kLiveStream,   // the live stream's frames, shared with its recording
};

struct StreamKindTraits {
    StreamKind kind;
    const char* label;         // in log lines: "Live", "Vod", ...
    const char* start_method;  // the method the relay report names; empty for storage
    bool statistics;           // transmission statistics go to the cloud
    bool lag_budget;           // frames older than the lag budget are dropped
    // FrameRingBuffer's strategy when full: kDropOld (a viewer wants the
    // present), kRefuseNew (a clip's pre-recorded head is kept) or
    // kWaitForRoom (the producer waits for the link: footage asked for whole).
    int when_full;
    unsigned start_notices;  // RTMP notifications (bit 1 << rtmp_client_notify_t) a start waits for
    StreamProducer producer;
};

const StreamKindTraits& TraitsOf(StreamKind kind);

// Ring bytes for a stream of `bitrate_kbps`: about two seconds for a relay,
// about ten for a recording, which waits out the store's replies.
unsigned RingSizeFor(StreamKind kind, unsigned bitrate_kbps);

}  // namespace kestrel
