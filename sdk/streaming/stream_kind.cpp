#include "sdk/streaming/stream_kind.h"

#include <cassert>

#include "proto/rtmp_command.h"
#include "sdk/streaming/frame_ring_buffer.h"

namespace kestrel {

namespace {

constexpr unsigned Notice(rtmp_client_notify_t n) {
    return 1u << n;
}

constexpr unsigned kPublished = Notice(RTMP_NOTIFY_PUBLISH_START);

const StreamKindTraits kKinds[] = {
    {StreamKind::kLive, "Live", "startRelayStreaming", true, true, FrameRingBuffer::kDropOld,
     kPublished, StreamProducer::kEncoder},
    {StreamKind::kVod, "Vod", "startRelayVod", false, false, FrameRingBuffer::kWaitForRoom,
     kPublished | Notice(RTMP_NOTIFY_PLAY_START), StreamProducer::kFileReader},
    {StreamKind::kPre, "Pre", "startRelayEvent", false, false, FrameRingBuffer::kRefuseNew,
     kPublished, StreamProducer::kEventBuffer},
    {StreamKind::kVoice, "Voice", "startRelayVoice", false, false, FrameRingBuffer::kDropOld,
     kPublished | Notice(RTMP_NOTIFY_TALK_READY), StreamProducer::kTalk},
    {StreamKind::kDoa, "Doa", "", false, false, FrameRingBuffer::kDropOld, 0,
     StreamProducer::kLiveStream},
};

}  // namespace

const StreamKindTraits& TraitsOf(StreamKind kind) {
    for (const StreamKindTraits& t : kKinds) {
        if (t.kind == kind)
            return t;
    }
    assert(false && "a stream kind without a row");
    return kKinds[0];
}

unsigned RingSizeFor(StreamKind kind, unsigned kbps) {
    if (kind == StreamKind::kDoa) {
        const unsigned kbps_step = kbps < 1024   ? 1024
                                   : kbps < 2048 ? 2048
                                   : kbps < 3072 ? 3072
                                   : kbps < 4096 ? 4096
                                   : kbps < 6144 ? 6144
                                                 : 8192;
        return kbps_step * 1280;
    }
    if (kbps < 2048)
        return 262144;
    if (kbps < 4096)
        return 524288;
    if (kbps < 6144)
        return 1048576;
    return 2097152;
}

}  // namespace kestrel
