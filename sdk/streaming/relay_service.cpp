#include "sdk/streaming/relay_service.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/job_pool.h"
#include "core/logger.h"
#include "core/single.h"
#include "core/time.h"
#include "sdk/device_dispatch.h"
#include "sdk/device_env.h"
#include "sdk/streaming/stream_check.h"
#include "sdk/streaming/stream_manager.h"

namespace kestrel {

namespace {

unsigned long QualityClock() {
    return Time::GetSystemTimeInt(0);
}

std::string NowMsText() {
    return Time::GetSystemTimeString(0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Base
// ---------------------------------------------------------------------------

void RelayServiceBase::CloseCode(int result, std::string& code, std::string& message) {
    struct Entry {
        int result;
        const char* code;
        const char* message;
    };
    // 0..7 are the engine's; the rest are the RTMP client's own closes, told
    // in the same words so that a cloud reading the report can act on them.
    static const Entry kCodes[] = {
        {0, "1010", "Connection lost"},
        {1, "1007", "Illegal Addr"},
        {2, "1005", "Connect failed"},
        {3, "1015", "System error"},
        {4, "1016", "Read error"},
        {5, "1011", "Write error"},
        {6, "1015", "System error"},
        {7, "1013", "Device close connection"},
        {RTMP_CLOSE_BAD_URL, "1015", "System error"},
        {RTMP_CLOSE_CREATE_FAILED, "1015", "System error"},
        {RTMP_CLOSE_START_FAILED, "1015", "System error"},
        {RTMP_CLOSE_START_TIMEOUT, "1005", "Connect failed"},
        {RTMP_CLOSE_STALLED, "1011", "Write error"},
        {RTMP_CLOSE_PROTOCOL, "1016", "Read error"},
        {RTMP_CLOSE_SEND_FAILED, "1011", "Write error"},
    };
    for (const Entry& e : kCodes) {
        if (e.result == result) {
            code = e.code;
            message = e.message;
            return;
        }
    }
    // Unknown: still a number, so that the report stays valid JSON.
    code = "1015";
    message = "System error";
}

RelayServiceBase::~RelayServiceBase() = default;

SharedPtr<RtmpClient> RelayServiceBase::lockClient() const {
    return client.Lock();
}

void RelayServiceBase::requestWrite() {
    if (SharedPtr<RtmpClient> rtmp = lockClient())
        rtmp->RequestWrite();
}

void RelayServiceBase::SetClient(int id, SharedPtr<RtmpClient> c) {
    relay_id = id;
    client = c;
}

void RelayServiceBase::SetDeviceInfo(RelayServiceHandler* h, int dev, int service,
                                     const std::string& session, const std::string& session_label) {
    const StreamKindTraits& traits = TraitsOf(Kind());
    statistics = traits.statistics;
    handler = h;
    dev_id = dev;
    service_id = service;
    session_id = session;
    label = session_label + "[Relay]";
    {
        MutexGuard guard(mutex);
        monitor.method = traits.start_method;
        monitor.recv_push_utc = Time::GetUtcTime(true);
        monitor.recv_push_ts = NowMsText();
        monitor.session_id = session;
    }
    if (statistics) {
        quality.reset(new TransQuality(&QualityClock));
        quality->Reset();
        quality->SetSessionId(session);
        quality->SetDevId(dev);
        quality->SetModule("relay");
    }
}

void RelayServiceBase::Start(const std::string& url, int private_mode) {
    SharedPtr<RtmpClient> rtmp = lockClient();
    if (!rtmp) {
        KS_LOGE("%s Rtmp client not exist", label.c_str());
        return;
    }
    if (beforeStart() < 0) {
        rtmp->Stop();
        return;
    }
    std::string k, v;
    {
        MutexGuard guard(mutex);
        monitor.start_rtmp_ts = NowMsText();
        k = key;
        v = iv;
    }
    rtmp->SetLogInfo(label);
    // The muxer is the network thread's once the connection runs: the keys go
    // in before it starts.
    if (!k.empty() && !v.empty())
        rtmp->SetEncryption(k, v);
    // The start ends with every status this kind waits for before it sends.
    rtmp->SetStartNotices(TraitsOf(Kind()).start_notices);
    rtmp->Start(url, private_mode);
    KS_LOGD("%s Start connect %s", label.c_str(), url.substr(0, url.find('?')).c_str());
}

void RelayServiceBase::Stop() {
    KS_LOGD("%s Stop", label.c_str());
    if (SharedPtr<RtmpClient> rtmp = lockClient())
        rtmp->Stop();
}

void RelayServiceBase::SetEncryption(const std::string& k, const std::string& v) {
    MutexGuard guard(mutex);
    key = k;
    iv = v;
    monitor.encrypt = (!k.empty() && !v.empty()) ? "true" : "false";
}

void RelayServiceBase::SetBuffer(unsigned bitrate_kbps) {
    unsigned capacity = RingSizeFor(Kind(), bitrate_kbps);
    {
        MutexGuard guard(mutex);
        if (buffer)
            return;
        buffer.reset(new FrameRingBuffer(capacity, label));
        buffer->SetPackageDropStrategy(TraitsOf(Kind()).when_full);
        monitor.buff_size = std::to_string(capacity);
        buffer_ready.store(buffer.get(), std::memory_order_release);
    }
    KS_LOGI("%s Set buffer, bitrate = %u kbps, size = %u", label.c_str(), bitrate_kbps, capacity);
    afterSetBuffer(bitrate_kbps);
}

void RelayServiceBase::SetDuration(unsigned seconds) {
    MutexGuard guard(mutex);
    duration = seconds;
}

void RelayServiceBase::SetVideoCodec(const ks_video_param_s* video) {
    if (!video) {
        KS_LOGE("%s Illegal input", label.c_str());
        return;
    }
    MutexGuard guard(mutex);
    if (video->format == KS_VIDEO_FORMAT_H264) {
        monitor.video_codec = "H264";
    } else if (video->format == KS_VIDEO_FORMAT_H265) {
        monitor.video_codec = "H265";
    } else {
        KS_LOGE("%s illegal input", label.c_str());
        return;
    }
    if (quality) {
        quality_fps = video->fps;
        quality_gop = video->key_frame_interval;
        quality_pending = true;
        settings_dirty = true;
    }
}

void RelayServiceBase::SetAudioCodec(const ks_audio_param_s* audio) {
    if (!audio) {
        KS_LOGE("%s Illegal input", label.c_str());
        return;
    }
    // Checked before anything changes: a refused configuration keeps the
    // one the muxer already has instead of leaving it half replaced.
    if (audio->bits_per_sample < 0 || audio->bits_per_sample > 1 || audio->channel < 0 ||
        audio->channel > 1 || audio->sample_rate < 0 || audio->sample_rate > AUDIO_ADD_RATE_MAX) {
        KS_LOGE("%s illegal audio input: bits = %d, channel = %d, sample rate = %d", label.c_str(),
                audio->bits_per_sample, audio->channel, audio->sample_rate);
        return;
    }
    MutexGuard guard(mutex);
    if (audio->format == KS_AUDIO_FORMAT_G711A) {
        monitor.audio_codec = "G711A";
        audio_format = AUDIO_FORMAT_G711A;
    } else if (audio->format == KS_AUDIO_FORMAT_G711U) {
        monitor.audio_codec = "G711U";
        audio_format = AUDIO_FORMAT_G711U;
    } else {
        monitor.audio_codec = "AAC";
        audio_format = AUDIO_FORMAT_AAC;
    }
    audio_bit = static_cast<AudioBit>(audio->bits_per_sample);
    audio_channel = static_cast<AudioChannel>(audio->channel);
    audio_rate = static_cast<AudioAdditionalRate>(audio->sample_rate);
    audio_pending = true;
    settings_dirty = true;
}

MonitorRelayInfo RelayServiceBase::Monitor() {
    MutexGuard guard(mutex);
    return monitor;
}

int RelayServiceBase::addVideoFrame(int format, bool key_frame, const unsigned char* data,
                                    unsigned len, unsigned timestamp, uint64_t index) {
    FrameRingBuffer* ring = buffer_ready.load(std::memory_order_acquire);
    if (!ring) {
        KS_LOGE("%s Set buffer before add data", label.c_str());
        return -1;
    }
    if (!data || len == 0) {
        KS_LOGE("%s Invalid buffer parameter", label.c_str());
        return -1;
    }
    MediaSpecialInfo desc{1, timestamp, key_frame ? 1u : 0u, static_cast<uint32_t>(format), index};
    int ret = ring->DataOneFrameIn(data, len, &desc, sizeof desc);
    requestWrite();
    return ret;
}

int RelayServiceBase::addAudioFrame(const unsigned char* data, unsigned len, unsigned timestamp) {
    FrameRingBuffer* ring = buffer_ready.load(std::memory_order_acquire);
    if (!ring) {
        KS_LOGE("%s Set buffer before add data", label.c_str());
        return -1;
    }
    if (!data || len == 0) {
        KS_LOGE("%s Invalid buffer parameter", label.c_str());
        return -1;
    }
    MediaSpecialInfo desc{2, timestamp, 0, 0, 0};
    int ret = ring->DataOneFrameIn(data, len, &desc, sizeof desc);
    requestWrite();
    return ret;
}

void RelayServiceBase::queueScript(FlvMux::ScriptType type) {
    FrameRingBuffer* ring = buffer_ready.load(std::memory_order_acquire);
    bool queued = false;
    if (ring) {
        const unsigned char marker = static_cast<unsigned char>(type);
        MediaSpecialInfo desc{kMediaScript, 0, 0, static_cast<uint32_t>(type), 0};
        queued = ring->DataOneFrameIn(&marker, 1, &desc, sizeof desc) >= 0;
    }
    if (!queued)
        script_pending.fetch_or(1u << type);
    requestWrite();
}

struct RelayServiceBase::Coalesced {
    std::mutex mu;
    bool posted[kCoalesceKinds] = {};
    ks_on_push_stream_cmd_param_s latest[kCoalesceKinds] = {};
    unsigned long merged = 0;  // requests folded into one already waiting
};

RelayServiceBase::RelayServiceBase() : coalesced(std::make_shared<Coalesced>()) {}

namespace {

// Runs on the job thread: takes the latest values of its kind and hands
// them to the application's command job.
class CoalescedCmdJob : public JobProperty {
  public:
    CoalescedCmdJob(std::shared_ptr<RelayServiceBase::Coalesced> state, int kind, int dev_id)
        : state_(std::move(state)), kind_(kind), dev_id_(dev_id) {}
    void Run() override {
        ks_on_push_stream_cmd_param_s param;
        {
            std::lock_guard<std::mutex> lk(state_->mu);
            param = state_->latest[kind_];
            state_->posted[kind_] = false;
        }
        if (DeviceEnv* env = Single<DeviceEnv>::Peek())
            env->Dispatch()->OnPushStreamingCmdAsync(dev_id_, &param);
    }

  private:
    std::shared_ptr<RelayServiceBase::Coalesced> state_;
    int kind_;
    int dev_id_;
};

}  // namespace

bool RelayServiceBase::sendLatest(CoalescedKind kind, ks_on_push_stream_cmd_type_e cmd, uint32_t a,
                                  uint32_t b, uint32_t c) {
    DeviceEnv* env = Single<DeviceEnv>::Peek();
    if (!env || !env->JobUser())
        return false;
    ks_on_push_stream_cmd_param_s param{};
    param.service_id = service_id;
    param.cmd_type = cmd;
    param.timestamp = a;
    param.speed = b;
    param.key_only = c;
    {
        std::lock_guard<std::mutex> lk(coalesced->mu);
        coalesced->latest[kind] = param;
        if (coalesced->posted[kind]) {
            ++coalesced->merged;
            return false;
        }
        coalesced->posted[kind] = true;
    }
    env->JobUser()->AddJob(new CoalescedCmdJob(coalesced, kind, dev_id));
    return true;
}

bool RelayServiceBase::RequestKeyFrame() {
    return sendLatest(kCoalesceIFrame, KS_LIVE_REQUEST_I_FRAME);
}

void RelayServiceBase::sendCmd(ks_on_push_stream_cmd_type_e cmd, uint32_t a, uint32_t b,
                               uint32_t c) {
    ks_on_push_stream_cmd_param_s param{};
    param.service_id = service_id;
    param.cmd_type = cmd;
    param.timestamp = a;
    param.speed = b;
    param.key_only = c;
    if (DeviceEnv* env = Single<DeviceEnv>::Peek())
        env->Dispatch()->OnPushStreamingCmdAsync(dev_id, &param);
}

void RelayServiceBase::sendPendingScripts(RtmpClient& rtmp) {
    unsigned pending = script_pending.load() ? script_pending.exchange(0) : 0;
    for (unsigned t = 0; t < 2; ++t) {
        if (!(pending & (1u << t)))
            continue;
        KS_LOGI("%s %s complete", label.c_str(), t == 0 ? "Pre" : "Vod");
        rtmp.SendScript(static_cast<FlvMux::ScriptType>(t));
    }
}

// The send alone, so that nothing else happens while the frame is out of
// the ring: the muxer's and the socket's answer (-2 no room now, -3 never
// sendable), 0 for a script marker, kUnknownMedia for anything else.
int RelayServiceBase::sendFrame(RtmpClient& rtmp, const unsigned char* data, unsigned len,
                                const MediaSpecialInfo& desc, const SharedPtr<SharedBytes>& keep) {
    const char* p = reinterpret_cast<const char*>(data);
    if (desc.media == 1 && desc.key_frame <= 1)
        return rtmp.SendVideo(static_cast<int>(desc.format), static_cast<int>(desc.key_frame), p,
                              len, desc.timestamp, keep);
    if (desc.media == 2)
        return rtmp.SendAudio(p, len, desc.timestamp, keep);
    if (desc.media == kMediaScript && desc.format <= FlvMux::SCRIPT_VOD_COMPLETE) {
        rtmp.SendScript(static_cast<FlvMux::ScriptType>(desc.format));
        return 0;
    }
    return kUnknownMedia;
}

// What follows a frame's send, once the ring has it back; -1 for a frame of
// unknown kind.
int RelayServiceBase::afterSend(int sent, unsigned len, const MediaSpecialInfo& desc) {
    if (sent == kUnknownMedia) {
        KS_LOGE("%s Unknown media type = %d, timestamp = %u, key_frame = %d", label.c_str(),
                static_cast<int>(desc.media), desc.timestamp, static_cast<int>(desc.key_frame));
        return -1;
    }
    if (desc.media == 1) {
        if (sent == -3) {
            // Never sendable: holding it would stop the stream for good.
            // What follows needs a new key frame to decode.
            KS_LOGE("%s %s frame of %u bytes dropped, asking for a key frame", label.c_str(),
                    desc.key_frame ? "Key" : "Video", len);
            sendLatest(kCoalesceIFrame, KS_LIVE_REQUEST_I_FRAME);
            return 0;
        }
        afterWriteVideo(desc.index);
        if (quality)
            quality->AddVideoInfo(desc.key_frame != 0, desc.timestamp, len, QualityClock());
        if (desc.key_frame)
            noteKeyFrame(desc, len);
        return 0;
    }
    if (desc.media == 2) {
        if (sent != -3 && ++audio_log_count > 100) {  // -3: dropped with its line
            audio_log_count = 0;
            KS_LOGI("%s Send audio, time = %u, size = %u", label.c_str(), desc.timestamp, len);
        }
        return 0;
    }
    KS_LOGI("%s %s complete", label.c_str(), desc.format == 0 ? "Pre" : "Vod");
    return 0;
}

void RelayServiceBase::noteKeyFrame(const MediaSpecialInfo& desc, unsigned len) {
    KS_LOGI("%s send I frame, time = %u, size = %u", label.c_str(), desc.timestamp, len);
    // The monitor keeps the first key frame, and the first after a forced
    // request: once both are told, a key frame takes no lock.
    if (!iframe_seen.load() || (force_cmd_seen.load() && !force_iframe_seen.load())) {
        MutexGuard guard(mutex);
        if (!iframe_seen) {
            iframe_seen = true;
            monitor.iframe_ts = NowMsText();
            monitor.iframe_size = std::to_string(len);
        }
        if (force_cmd_seen && !force_iframe_seen) {
            force_iframe_seen = true;
            monitor.force_iframe_ts = NowMsText();
        }
    }
    FrameRingBuffer* ring = buffer_ready.load(std::memory_order_acquire);
    if (quality && ring) {
        quality->BufferQueue(ring->GetDataUsed());
        quality->DropFrame(static_cast<unsigned>(ring->GetFrameDropAndReset()));
    }
}

void RelayServiceBase::applySettings(RtmpClient& rtmp) {
    if (!settings_dirty.load() || !settings_dirty.exchange(false))
        return;
    bool audio = false, meta = false, q = false;
    AudioFormat f;
    AudioBit b;
    AudioChannel ch;
    AudioAdditionalRate r;
    unsigned d, fps, gop;
    {
        MutexGuard guard(mutex);
        audio = audio_pending;
        audio_pending = false;
        f = audio_format;
        b = audio_bit;
        ch = audio_channel;
        r = audio_rate;
        meta = !metadata_sent;
        metadata_sent = true;
        d = duration;
        q = quality_pending;
        quality_pending = false;
        fps = quality_fps;
        gop = quality_gop;
    }
    if (audio)
        rtmp.SetAudioCodec(f, b, ch, AUDIO_RATE_44K, r);
    if (q && quality) {
        quality->SetFps(fps);
        quality->SetGop(gop);
    }
    if (meta)
        rtmp.SendMetadata(d);
}

int RelayServiceBase::realWrite() {
    FrameRingBuffer* ring = buffer_ready.load(std::memory_order_acquire);
    if (!ring)
        return 0;
    SharedPtr<RtmpClient> rtmp = lockClient();
    if (!rtmp) {
        KS_LOGE("%s Rtmp client not exist", label.c_str());
        return -1;
    }
    applySettings(*rtmp);
    beforeTurn(*ring);
    const bool drain_first = waitsForDrain();
    uint64_t taken = 0;
    // Written from where it lies in the ring. Without a keeper, whatever the
    // socket cannot write at once it copies, so once the send returns nothing
    // refers to the ring's bytes any more; a held frame's block is kept
    // instead of copied again.
    WriteTurn::End end = turn.Run(*ring, kWriteBudget, label, [&](const WriteTurn::Frame& f) {
        if (drain_first && rtmp->HasQueued())
            return WriteTurn::kNotYet;
        int w = sendFrame(*rtmp, f.data, f.len, f.desc, f.keep);
        if (w == -2) {
            // The one copy a frame costs below the ring, and only when the
            // connection cannot take it now: a stalled network holds its own
            // block, not the ring.
            if (!f.held && !hold_logged) {
                hold_logged = true;
                KS_LOGI(
                    "%s Connection full, frame of %u bytes held back (later ones are not "
                    "logged)",
                    label.c_str(), f.len);
            }
            return WriteTurn::kHoldBack;
        }
        if (afterSend(w, f.len, f.desc) < 0) {
            ring->CleanAllFrameData();
            return WriteTurn::kStop;
        }
        taken += f.len;
        if (drain_first)
            noteTaken(f.desc);
        return WriteTurn::kTaken;
    });
    afterTurn(*ring, *rtmp, end, taken);
    if (end == WriteTurn::kRingEmpty)
        sendPendingScripts(*rtmp);
    // The budget shares the engine among streams; it must not end this
    // stream's turns. A frame that went out whole asks for the next turn by
    // itself, but one dropped unsent (over a message's size) writes nothing,
    // and the frames behind it would wait for a producer's next ring.
    if (end == WriteTurn::kBudgetSpent && ring->GetDataUsed() > 0)
        rtmp->RequestWrite();
    return 0;
}

void RelayServiceBase::OnConnect() {
    KS_LOGI("%s Connect success", label.c_str());
    MutexGuard guard(mutex);
    monitor.handshake_ts = NowMsText();
}

void RelayServiceBase::OnClose(CloseResult result) {
    // Nothing will be read any more: a writer held for room goes now.
    if (FrameRingBuffer* ring = buffer_ready.load(std::memory_order_acquire))
        ring->Close();
    MonitorRelayInfo report;
    {
        MutexGuard guard(mutex);
        CloseCode(result, monitor.code, monitor.message);
        report = monitor;
    }
    if (DeviceMonitor* dm = Single<DeviceMonitor>::Peek())
        dm->ReportRelayInfoV1_1(dev_id, report);
    if (quality) {
        // Drops since the last key frame written count too.
        if (FrameRingBuffer* ring = buffer_ready.load(std::memory_order_acquire))
            quality->DropFrame(static_cast<unsigned>(ring->GetFrameDropAndReset()));
        quality->ForceReport();
    }
    KS_LOGI("%s Connection is closed, result = %s (%d)", label.c_str(), report.message.c_str(),
            result);
    if (handler)
        handler->RelayServiceOnClose(label, dev_id, service_id);
    if (RelayServiceFactory* factory = Single<RelayServiceFactory>::Peek())
        factory->DeleteRelay(relay_id);
}

// ---------------------------------------------------------------------------
// Live
// ---------------------------------------------------------------------------

// A live frame's index is the time it was queued: its age is what decides
// whether it is still worth sending.
int RelayServiceLive::AddVideoFrame(int format, bool key_frame, const unsigned char* data,
                                    unsigned len, unsigned timestamp) {
    return queue({1, timestamp, key_frame ? 1u : 0u, static_cast<uint32_t>(format), 0}, data, len);
}

int RelayServiceLive::AddAudioFrame(const unsigned char* data, unsigned len, unsigned timestamp) {
    return queue({2, timestamp, 0, 0, 0}, data, len);
}

// Producers drop old frames too, under the ring's one lock they take
// anyway: a stalled connection gives the network thread no turn, and frames
// must not pile up meanwhile.
int RelayServiceLive::queue(MediaSpecialInfo desc, const unsigned char* data, unsigned len) {
    FrameRingBuffer* ring = buffer_ready.load(std::memory_order_acquire);
    if (!ring) {
        KS_LOGE("%s Set buffer before add data", label.c_str());
        return -1;
    }
    if (!data || len == 0) {
        KS_LOGE("%s Invalid buffer parameter", label.c_str());
        return -1;
    }
    const uint64_t now = lag.Now();
    desc.index = now;
    FrameRingBuffer::AgeDrop drop;
    int ret = ring->DataOneFrameIn(data, len, &desc, sizeof desc, lag.Limit(now), &drop);
    requestWrite();
    const bool waiting = drop.waits_for_key || ret == FrameRingBuffer::kWaitKey ||
                         ret == FrameRingBuffer::kEmptiedNoKey;
    afterTrim(*ring, lag.AskKeyFrame(waiting, now), now);
    return ret;
}

void RelayServiceLive::afterTrim(FrameRingBuffer& ring, bool ask_key_frame, uint64_t now) {
    if (ask_key_frame)
        RequestKeyFrame();
    LiveLag::Report r;
    if (!lag.TakeReport(ring, now, &r))
        return;
    // Two lines a stretch of drops, however long it lasts.
    if (r.first_late)
        KS_LOGW("%s Link behind the stream: frames older than %u ms are dropped, sending %u kbps",
                label.c_str(), lag.Budget(), r.send_kbps);
    else if (r.caught_up)
        KS_LOGI("%s Link caught up, sending %u kbps", label.c_str(), r.send_kbps);
    ks_stream_send_report_s report{};
    report.service_id = service_id;
    report.period_ms = r.period_ms;
    report.send_kbps = r.send_kbps;
    report.frames_dropped = r.frames_dropped;
    report.lag_ms = r.lag_ms;
    report.budget_ms = lag.Budget();
    if (DeviceEnv* env = Single<DeviceEnv>::Peek())
        env->Dispatch()->StreamReportAsync(dev_id, &report);
}

int RelayServiceLive::SetLagBudget(unsigned ms) {
    if (!lag.SetBudget(ms))
        return -1;
    KS_LOGI("%s Lag budget %u ms", label.c_str(), lag.Budget());
    applySendBound();
    return 0;
}

void RelayServiceLive::afterSetBuffer(unsigned rate) {
    bitrate_kbps = rate;
    applySendBound();
}

void RelayServiceLive::applySendBound() {
    LiveLag::SendBound b = lag.BoundFor(bitrate_kbps.load());
    if (SharedPtr<RtmpClient> rtmp = lockClient())
        rtmp->SetSendBound(b.sndbuf, b.notsent_lowat, b.rto_max_ms);
}

void RelayServiceLive::beforeTurn(FrameRingBuffer& ring) {
    const uint64_t now = lag.Now();
    afterTrim(ring, lag.Trim(ring, now).ask_key_frame, now);
}

void RelayServiceLive::noteTaken(const MediaSpecialInfo& desc) {
    lag.Taken(desc.index, lag.Now());
}

// What the kernel holds still unacknowledged goes out before the next
// frame too, even when the turn wrote all it had: on a slow link that is
// a good part of the budget.
void RelayServiceLive::afterTurn(FrameRingBuffer&, RtmpClient& rtmp, WriteTurn::End,
                                 uint64_t bytes) {
    lag.Sent(bytes, rtmp.QueuedTotal(), lag.Now());
}

void RelayServiceLive::OnNotify(rtmp_client_notify_t code, void*) {
    if (code == RTMP_NOTIFY_PUBLISH_START) {
        KS_LOGI("%s Recv cmd: start publish", label.c_str());
        {
            MutexGuard guard(mutex);
            published = true;
        }
        OnWrite();
    } else if (code == RTMP_NOTIFY_FORCE_IFRAME) {
        {
            MutexGuard guard(mutex);
            if (!force_cmd_seen) {
                force_cmd_seen = true;
                monitor.force_cmd_ts = NowMsText();
            }
        }
        // A flood of requests is one request: one line for each that is passed on.
        if (sendLatest(kCoalesceIFrame, KS_LIVE_REQUEST_I_FRAME))
            KS_LOGI("%s Recv cmd: request I frame", label.c_str());
    }
}

void RelayServiceBase::writeIfPublished() {
    if (published.load())
        realWrite();
}

void RelayServiceLive::OnWrite() {
    writeIfPublished();
}

// ---------------------------------------------------------------------------
// Pre-event
// ---------------------------------------------------------------------------

int RelayServicePreEvent::AddVideoFrame(int format, bool key_frame, const unsigned char* data,
                                        unsigned len, unsigned timestamp) {
    uint64_t index;
    {
        MutexGuard guard(mutex);
        index = count++;
    }
    return noteGap(addVideoFrame(format, key_frame, data, len, timestamp, index), true, timestamp);
}

int RelayServicePreEvent::AddAudioFrame(const unsigned char* data, unsigned len,
                                        unsigned timestamp) {
    return noteGap(addAudioFrame(data, len, timestamp), false, timestamp);
}

// The clip keeps every frame its ring holds; what it cannot hold is a gap,
// which ends at the next key frame the ring takes. Told once per gap, with
// what it cost.
int RelayServicePreEvent::noteGap(int result, bool video, unsigned timestamp) {
    const bool refused = result < 0 && result != FrameRingBuffer::kStoredAfterDrop &&
                         buffer_ready.load(std::memory_order_acquire);
    MutexGuard guard(mutex);
    if (refused) {
        if (gap_frames == 0 && video)
            gap_from = timestamp;
        gap_frames += video ? 1 : 0;
    } else if (gap_frames > 0 && result >= 0 && video) {
        ++gaps;
        KS_LOGW(
            "%s Gap %u in the clip: %u video frames from %u ms to %u ms were not kept "
            "(queue full)",
            label.c_str(), gaps, gap_frames, gap_from, timestamp);
        gap_frames = 0;
    }
    return result;
}

void RelayServicePreEvent::AddScript(FlvMux::ScriptType type) {
    if (type == FlvMux::SCRIPT_PRE_COMPLETE)
        queueScript(type);
}

void RelayServicePreEvent::OnNotify(rtmp_client_notify_t code, void*) {
    if (code != RTMP_NOTIFY_PUBLISH_START)
        return;
    KS_LOGI("%s Recv cmd: start publish", label.c_str());
    {
        MutexGuard guard(mutex);
        published = true;
    }
    OnWrite();
}

void RelayServicePreEvent::OnWrite() {
    writeIfPublished();
}

// ---------------------------------------------------------------------------
// Playback
// ---------------------------------------------------------------------------

bool RelayServiceVod::checkKeyFrame(bool key) {
    if (key_mode == 1) {
        if (!key)
            return false;
        key_mode = 0;
        return true;
    }
    if (key_mode == 2)
        return key;
    return true;
}

// The application hears of a change only: the wanted state is the union of
// the server's pause and the buffer's high-water mark. Decided and queued
// under the relay's mutex, so two pauses or two resumes never follow each
// other whichever thread gets here first.
void RelayServiceVod::checkPause() {
    bool want = buffer_pause || server_pause;
    if (want == pause_sent)
        return;
    if (want) {
        KS_LOGI("%s Cmd: pause", label.c_str());
        sendCmd(KS_STORAGE_RECORD_PAUSE);
    } else {
        KS_LOGI("%s Cmd: unpause", label.c_str());
        sendCmd(KS_STORAGE_RECORD_UNPAUSE);
    }
    pause_sent = want;
}

int RelayServiceVod::AddVideoFrame(int format, bool key_frame, const unsigned char* data,
                                   unsigned len, unsigned timestamp) {
    uint64_t index;
    {
        MutexGuard guard(mutex);
        if (!checkKeyFrame(key_frame))
            return 0;
        index = count++;
    }
    int ret = addVideoFrame(format, key_frame, data, len, timestamp, index);
    FrameRingBuffer* ring = buffer_ready.load(std::memory_order_acquire);
    if (ret >= 0 && ring && ring->GetUsePercent() > kPauseAbove) {
        MutexGuard guard(mutex);
        buffer_pause = true;
        checkPause();
    }
    return ret;
}

int RelayServiceVod::AddAudioFrame(const unsigned char* data, unsigned len, unsigned timestamp) {
    {
        MutexGuard guard(mutex);
        if (!checkKeyFrame(false))
            return 0;
    }
    return addAudioFrame(data, len, timestamp);
}

void RelayServiceVod::AddScript(FlvMux::ScriptType type) {
    if (type == FlvMux::SCRIPT_VOD_COMPLETE)
        queueScript(type);
}

void RelayServiceVod::OnWrite() {
    if (!(published.load() && playing.load()))
        return;
    if (realWrite() < 0)
        return;
    FrameRingBuffer* ring = buffer_ready.load(std::memory_order_acquire);
    if (buffer_pause.load() && ring && ring->GetUsePercent() <= kResumeAtOrBelow) {
        MutexGuard guard(mutex);
        buffer_pause = false;
        checkPause();
    }
}

void RelayServiceVod::setPlayParam(const char* text) {
    cJSON* root = text ? cJSON_Parse(text) : nullptr;
    const cJSON* only = root ? cJSON_GetObjectItemCaseSensitive(root, "onlyKeyFrame") : nullptr;
    const cJSON* speed = root ? cJSON_GetObjectItemCaseSensitive(root, "speed") : nullptr;
    if (!cJSON_IsNumber(only) || !cJSON_IsNumber(speed)) {
        KS_LOGE("%s Parse param error", label.c_str());
        cJSON_Delete(root);
        return;
    }
    int key_only = only->valueint;
    double sp = speed->valuedouble;
    cJSON_Delete(root);
    uint32_t sp_int =
        (std::isfinite(sp) && sp > 0 && sp < 4294967296.0) ? static_cast<uint32_t>(sp) : 0;
    {
        MutexGuard guard(mutex);
        if (key_only)
            key_mode = 2;
        else
            key_mode = key_mode == 2 ? 1 : 0;
        sendLatest(kCoalesceParam, KS_STORAGE_RECORD_SET_PARAM, 0, sp_int, key_only ? 1 : 0);
    }
    if (StreamCheck* check = Single<StreamCheck>::Peek())
        check->SetPlayParam(service_id, key_only, sp);
    KS_LOGI("%s Recv cmd: set param, key_only = %d, speed = %d", label.c_str(), key_only,
            static_cast<int>(sp_int));
}

void RelayServiceVod::OnNotify(rtmp_client_notify_t code, void* arg) {
    switch (code) {
        case RTMP_NOTIFY_PUBLISH_START: {
            MutexGuard guard(mutex);
            published = true;
            break;
        }
        case RTMP_NOTIFY_PLAY_START: {
            KS_LOGI("%s Recv cmd: start publish", label.c_str());
            {
                MutexGuard guard(mutex);
                playing = true;
                sendCmd(KS_STORAGE_RECORD_START);
            }
            OnWrite();
            break;
        }
        case RTMP_NOTIFY_PAUSE: {
            KS_LOGI("%s Recv cmd: pause", label.c_str());
            MutexGuard guard(mutex);
            server_pause = true;
            checkPause();
            break;
        }
        case RTMP_NOTIFY_UNPAUSE: {
            KS_LOGI("%s Recv cmd: unpause", label.c_str());
            MutexGuard guard(mutex);
            server_pause = false;
            checkPause();
            break;
        }
        case RTMP_NOTIFY_SEEK: {
            double pos = arg ? *static_cast<double*>(arg) : 0.0;
            uint32_t at = (std::isfinite(pos) && pos > 0 && pos < 4294967296.0)
                              ? static_cast<uint32_t>(pos)
                              : 0;
            // What is queued is from before the seek: the stream after it
            // starts at the sought position.
            if (FrameRingBuffer* ring = buffer_ready.load(std::memory_order_acquire))
                ring->CleanAllFrameData();
            turn.Drop();
            if (StreamCheck* check = Single<StreamCheck>::Peek())
                check->SetSeekTimestamp(service_id, at);
            {
                MutexGuard guard(mutex);
                sendLatest(kCoalesceSeek, KS_STORAGE_RECORD_SEEK, at);
            }
            KS_LOGI("%s Recv cmd: seek = %u", label.c_str(), at);
            break;
        }
        case RTMP_NOTIFY_SET_PLAY_PARAM:
            setPlayParam(static_cast<const char*>(arg));
            break;
        case RTMP_NOTIFY_COMPLETE_RESPONSE:
            KS_LOGI("%s Recv cmd: complete response", label.c_str());
            if (SharedPtr<RtmpClient> rtmp = lockClient())
                rtmp->Stop();
            break;
        default:
            break;
    }
}

}  // namespace kestrel
