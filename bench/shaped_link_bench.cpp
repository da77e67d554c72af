// The pieces of the shaped-link bench (scripts/shaped_link_bench.py runs
// them in a network namespace behind an htb class and reads their files):
//
//   recv PORT DIR        an RTMP server that accepts publications one after
//                        another on 0.0.0.0:PORT and stamps every message as
//                        it completes: DIR/arrivals.csv ("conn,type,ts,key,
//                        arrival_ms", CLOCK_MONOTONIC ms) and DIR/received.flv
//                        (every audio, video and data message as FLV tags);
//                        key is 1 for a key frame, 2 for a codec
//                        configuration or an end of sequence.
//                        Runs until killed or until --idle S seconds pass
//                        without a connection.
//   send URL SECONDS     the SDK's live stream of the demo camera's 1 Mbit/s
//                        sample (repeated, timestamps running on) to URL,
//                        paced at the frames' timestamps, through the public
//                        API as the cloud's StartPushStreaming starts it;
//                        writes "sent_video N" and the relay's drop report.
//                        Like the demo camera, it answers a key-frame request
//                        by jumping to the sample's next key frame, which
//                        takes the timestamp of the frame due (--file-keys:
//                        ignores requests, as a plain file player would).
//   flv OUT SECONDS      the same frames as an FLV file, for ffmpeg -re.
//
// Usage: shaped_link_bench recv PORT DIR [--idle S]
//        shaped_link_bench send rtmp://HOST:PORT/app/stream SECONDS [--file-keys]
//        shaped_link_bench flv OUT SECONDS
#include <arpa/inet.h>
#include <kestrel/ks_api.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net_rtmp/rtmp_peers.h"
#include "proto/flv_file.h"
#include "proto/flv_mux.h"
#include "proto/rtmp_command.h"
#include "sdk/message_service.h"
#include "tests/sample_index.h"

using namespace rtmptest;

namespace {

uint64_t MonoMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

std::vector<Frame> Load(const std::string& name) {
    const std::string base = std::string(KESTREL_SOURCE_DIR) + "/demo/media/" + name;
    const std::string bytes = kestrel_test::ReadSampleFile(base);
    std::vector<Frame> frames;
    for (const kestrel_test::SampleEntry& e :
         kestrel_test::ReadSampleIndex(base + ".index", bytes.size()))
        frames.push_back({e.video, e.key, e.ts, bytes.substr(e.offset, e.len)});
    return frames;
}

// The sample over and over, timestamps running on, for `seconds`.
std::vector<Frame> Repeat(const std::vector<Frame>& sample, unsigned seconds) {
    std::vector<Frame> out;
    uint32_t offset = 0;
    while (!sample.empty()) {
        for (Frame f : sample) {
            f.timestamp += offset;
            if (f.timestamp > seconds * 1000u)
                return out;
            out.push_back(f);
        }
        offset += sample.back().timestamp + 40;
    }
    return out;
}

// --- recv ------------------------------------------------------------------

// The publish handshake of any common publisher: every command that carries a
// transaction is answered by its own number, createStream with stream 1.
bool AcceptAnyPublish(PeerConn& c) {
    for (;;) {
        std::string name;
        Bytes body;
        if (!c.ReadCommand(&name, &body, 10000))
            return false;
        kestrel::rtmp_command_t cmd;
        kestrel::rtmp_command_parse(body.data(), body.size(), &cmd);
        if (name == "connect") {
            if (!c.SendConnectResult())
                return false;
        } else if (name == "createStream") {
            if (!c.SendResult(cmd.transaction, 1))
                return false;
        } else if (name == "publish") {
            return c.SendStatus("status", "NetStream.Publish.Start", "Start publishing");
        }
    }
}

int Recv(int port, const std::string& dir, int idle_s) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 4) != 0) {
        perror("recv: bind/listen");
        return 1;
    }
    FILE* csv = fopen((dir + "/arrivals.csv").c_str(), "w");
    FILE* flv = fopen((dir + "/received.flv").c_str(), "wb");
    if (!csv || !flv) {
        perror("recv: output files");
        return 1;
    }
    fprintf(csv, "conn,type,ts,key,arrival_ms\n");
    std::string head;
    kestrel::flv_file_header(head, true, true);
    fwrite(head.data(), 1, head.size(), flv);
    fflush(csv);
    for (int conn = 1;; ++conn) {
        pollfd p{lfd, POLLIN, 0};
        if (poll(&p, 1, idle_s * 1000) <= 0)
            break;
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0)
            continue;
        PeerConn c(fd);
        if (!c.ServerHandshake() || !AcceptAnyPublish(c)) {
            fprintf(stderr, "recv: connection %d did not publish\n", conn);
            continue;
        }
        kestrel::rtmp_chunk_header_t h;
        Bytes payload;
        // A stalled link may carry nothing for a while; the publisher's
        // close ends the connection.
        while (c.ReadMessage(&h, &payload, 600000)) {
            if (h.type != 8 && h.type != 9 && h.type != 18)
                continue;
            uint64_t at = MonoMs();
            // 1 a key frame, 2 a codec configuration or end of sequence, 0 any other.
            int key = h.type == 9 && payload.size() > 1 && (payload[0] >> 4) == 1
                          ? (payload[1] != 1 ? 2 : 1)
                          : 0;
            fprintf(csv, "%d,%d,%u,%d,%llu\n", conn, h.type, h.timestamp, key,
                    static_cast<unsigned long long>(at));
            std::string tag;
            kestrel::flv_append_tag(tag, h.type, h.timestamp,
                                    reinterpret_cast<const char*>(payload.data()), payload.size());
            fwrite(tag.data(), 1, tag.size(), flv);
        }
        fflush(csv);
        fflush(flv);
    }
    fclose(csv);
    fclose(flv);
    close(lfd);
    return 0;
}

// --- flv -------------------------------------------------------------------

int MakeFlv(const std::string& out, unsigned seconds) {
    std::string file;
    kestrel::flv_file_header(file, true, true);
    struct Sink {
        std::string* file;
    } sink{&file};
    kestrel::FlvMux mux(
        kestrel::FlvMux::MODE_STORAGE, &sink,
        [](void* param, kestrel::FlvMux::DataType type, const char* data, size_t len, uint32_t ts) {
            int tag = type == kestrel::FlvMux::DATA_VIDEO   ? 9
                      : type == kestrel::FlvMux::DATA_AUDIO ? 8
                                                            : 18;
            if (type == kestrel::FlvMux::DATA_STATUS)
                return 0;
            return kestrel::flv_append_tag(*static_cast<Sink*>(param)->file, tag, ts, data, len);
        },
        [](void*, kestrel::FlvMux::Status) {});
    mux.SetAudioCodec(kestrel::AUDIO_FORMAT_AAC, kestrel::AUDIO_BIT_16, kestrel::AUDIO_CHANNEL_MONO,
                      kestrel::AUDIO_RATE_44K, kestrel::AUDIO_ADD_RATE_16000);
    mux.SetMetadata(0);
    for (const Frame& f : Repeat(Load("avc_aac_1000k"), seconds)) {
        int r = f.video ? mux.SendVideo(0, f.key, f.data.data(),
                                        static_cast<uint32_t>(f.data.size()), f.timestamp)
                        : mux.SendAudio(f.data.data(), static_cast<uint32_t>(f.data.size()),
                                        f.timestamp);
        if (r != kestrel::FLV_OK) {
            fprintf(stderr, "flv: frame at %u refused: %s\n", f.timestamp,
                    kestrel::flv_result_text(r));
            return 1;
        }
    }
    std::ofstream(out, std::ios::binary) << file;
    return 0;
}

// --- send ------------------------------------------------------------------

std::mutex g_mu;
std::condition_variable g_cv;
int g_service = 0;
bool g_stopped = false;
std::atomic<long> g_dropped{-1};
std::atomic<bool> g_honour_key_requests{true};
std::atomic<bool> g_key_requested{false};

int OnStart(const ks_device_auth_s*, const ks_start_push_stream_param_s* p) {
    std::lock_guard<std::mutex> l(g_mu);
    g_service = p->service_id;
    g_cv.notify_all();
    return 0;
}
int OnStop(const ks_device_auth_s*, const ks_stop_push_stream_param_s*) {
    std::lock_guard<std::mutex> l(g_mu);
    g_stopped = true;
    g_cv.notify_all();
    return 0;
}
int OnCmd(const ks_device_auth_s*, const ks_on_push_stream_cmd_param_s* p) {
    if (p && p->cmd_type == KS_LIVE_REQUEST_I_FRAME && g_honour_key_requests)
        g_key_requested = true;
    return 0;
}
int OnData(const ks_device_auth_s*, const ks_on_push_streaming_data_param_s*) {
    return 0;
}
void OnQuery(const ks_device_auth_s*, const ks_query_record_param_s*) {}
int OnPicture(const ks_device_auth_s*, const ks_trigger_picture_param_s*) {
    return 0;
}
int OnFeature() {
    return 0;
}
void OnPublish(const kestrel::MessageService::MessagePublishParam* p) {
    const char* at = strstr(p->message, "\"dropFrame\":");
    if (strstr(p->message, "transQualityStatistic") && at)
        g_dropped = atol(at + strlen("\"dropFrame\":"));
}

// The sample over and over; a jump to its next key frame shifts the
// timeline so the key frame is due when the frame it replaces was.
struct SampleCursor {
    const std::vector<Frame>& sample;
    size_t i = 0;
    uint64_t loop_offset = 0;
    uint64_t shift = 0;

    const Frame& frame() const { return sample[i]; }
    uint64_t Timestamp() const { return sample[i].timestamp + loop_offset - shift; }
    void Next() {
        if (++i == sample.size()) {
            i = 0;
            loop_offset += sample.back().timestamp + 40;
        }
    }
    void JumpToKeyFrame() {
        const uint64_t due = Timestamp();
        for (size_t n = 0; n < sample.size() && !(frame().video && frame().key); ++n)
            Next();
        shift += Timestamp() - due;
    }
};

int Send(const std::string& url, unsigned seconds) {
    const std::vector<Frame> sample = Load("avc_aac_1000k");
    if (sample.empty())
        return 1;
    std::string pk = "pkShaped", dn = "camShaped", ds = "c2VjcmV0LWtleS0xMjM0";
    ks_device_auth_s auth = {0, &pk[0], &dn[0], &ds[0]};
    ks_init_config_s c;
    memset(&c, 0, sizeof c);
    c.log_level = 3;
    c.log_dest = 1;
    c.vod_solo_max = 1;
    c.vod_all_max = 1;
    c.process_parallel = 1;
    ks_init_callback_s cb;
    memset(&cb, 0, sizeof cb);
    cb.message_publish_cb = OnPublish;
    cb.start_push_streaming_cb = OnStart;
    cb.stop_push_streaming_cb = OnStop;
    cb.on_push_streaming_cmd_cb = OnCmd;
    cb.on_push_streaming_data_cb = OnData;
    cb.query_storage_record_cb = OnQuery;
    cb.trigger_picture_cb = OnPicture;
    cb.feature_check_cb = OnFeature;
    ks_init_system_s sys{0};
    if (ks_init(&c, &cb, &sys) != 0)
        return 1;
    ks_message_adapter_param_s p;
    memset(&p, 0, sizeof p);
    p.type = KS_MESSAGE_ADAPTER_TYPE_CONNECTED;
    ks_message_adapter(&auth, &p);
    // The relay URL's path: the app, then the stream; the token the cloud adds.
    std::string::size_type slash = url.rfind('/');
    std::string push = url.substr(0, slash) + "?token=t&private=0" + url.substr(slash);
    std::string payload = "{\"PushUrl\":\"" + push + "\",\"StreamType\":0}";
    std::string service = "StartPushStreaming";
    memset(&p, 0, sizeof p);
    p.type = KS_MESSAGE_ADAPTER_TYPE_TSL_SERVICE;
    p.msg_id = "1";
    p.msg_id_len = 1;
    p.service = service.c_str();
    p.service_len = static_cast<uint32_t>(service.size());
    p.payload = payload.c_str();
    p.payload_len = static_cast<uint32_t>(payload.size());
    uint64_t asked = MonoMs();
    ks_message_adapter(&auth, &p);
    int id;
    {
        std::unique_lock<std::mutex> l(g_mu);
        if (!g_cv.wait_for(l, std::chrono::seconds(10), [] { return g_service > 0; })) {
            fprintf(stderr, "send: the stream did not start\n");
            return 1;
        }
        id = g_service;
    }
    static const ks_video_param_s video = {KS_VIDEO_FORMAT_H264, 25, 2000, 0};
    static const ks_audio_param_s audio = {KS_AUDIO_FORMAT_AAC, KS_AUDIO_SAMPLE_RATE_16000,
                                           KS_AUDIO_BITS_16, KS_AUDIO_CHANNEL_MONO};
    ks_stream_send_config_param_s cfg{1000, 0, &video, &audio};
    ks_stream_send_config(id, &cfg);
    printf("start_ms %llu\n", static_cast<unsigned long long>(asked));
    auto t0 = std::chrono::steady_clock::now();
    size_t video_sent = 0;
    for (SampleCursor c{sample}; c.Timestamp() <= seconds * 1000ull; c.Next()) {
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(c.Timestamp()));
        if (g_key_requested.exchange(false))
            c.JumpToKeyFrame();
        const Frame& f = c.frame();
        {
            std::lock_guard<std::mutex> l(g_mu);
            if (g_stopped)
                break;
        }
        ks_stream_send_media_param_s m{};
        m.type = f.video ? 0 : 1;
        m.len = static_cast<uint32_t>(f.data.size());
        m.timestamp = static_cast<uint32_t>(c.Timestamp());
        m.p = reinterpret_cast<unsigned char*>(const_cast<char*>(f.data.data()));
        m.key_frame = f.key ? 1 : 0;
        ks_stream_send_media(id, &m);
        video_sent += f.video;
    }
    printf("sent_video %zu\nstopped_by_relay %d\n", video_sent, g_stopped ? 1 : 0);
    ks_destroy();
    printf("relay_dropped_bytes %ld\n", g_dropped.load());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "recv" && argc >= 4) {
        int idle = 30;
        if (argc >= 6 && std::string(argv[4]) == "--idle")
            idle = atoi(argv[5]);
        return Recv(atoi(argv[2]), argv[3], idle);
    }
    if (mode == "send" && argc >= 4) {
        g_honour_key_requests = !(argc >= 5 && std::string(argv[4]) == "--file-keys");
        return Send(argv[2], static_cast<unsigned>(atoi(argv[3])));
    }
    if (mode == "flv" && argc >= 4)
        return MakeFlv(argv[2], static_cast<unsigned>(atoi(argv[3])));
    fprintf(stderr,
            "usage: shaped_link_bench recv PORT DIR [--idle S]\n"
            "       shaped_link_bench send rtmp://HOST:PORT/app/stream SECONDS [--file-keys]\n"
            "       shaped_link_bench flv OUT SECONDS\n");
    return 2;
}
