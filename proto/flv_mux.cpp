#include "proto/flv_mux.h"

#include <cassert>
#include <cstdint>
#include <cstring>

#include "proto/amf0.h"
#include "proto/codec_config.h"

namespace kestrel {

int flv_audio_format(int device_audio_format) {
    switch (device_audio_format) {
        case 1:
            return AUDIO_FORMAT_G711A;
        case 2:
            return AUDIO_FORMAT_AAC;
        case 3:
            return AUDIO_FORMAT_G711U;
        default:
            return -1;
    }
}

const char* flv_result_text(int result) {
    switch (result) {
        case FLV_OK:
            return "ok";
        case FLV_NO_HANDLER:
            return "No data or status handler";
        case FLV_METADATA_FAILED:
            return "Send metadata failed";
        case FLV_BAD_VIDEO_FORMAT:
            return "Unknown video format";
        case FLV_WAIT_KEY_FRAME:
            return "Wait for key frame";
        case FLV_VIDEO_PARSE_FAILED:
            return "Video parse failed";
        case FLV_NO_SEQUENCE_HEADER:
            return "No sequence header";
        case FLV_NO_AUDIO_CODEC:
            return "Set audio codec before send data";
        case FLV_AUDIO_PARSE_FAILED:
            return "Parse audio failed";
        case FLV_BAD_AUDIO_CODEC:
            return "Unsupported audio codec";
        case FLV_BAD_ENCRYPTION:
            return "Invalid encryption key or iv";
        case FLV_ENCRYPTION_REFUSED:
            return "Encryption was refused, media held back";
        case FLV_ENCRYPT_FAILED:
            return "Encrypt failed";
        case FLV_HANDLER_FAILED:
            return "Send data failed";
        default:
            return "unknown result";
    }
}

namespace {

constexpr uint8_t kFrameKey = 1;
constexpr uint8_t kFrameInter = 2;
constexpr uint8_t kStartCode[3] = {0, 0, 1};
// A body this long that the muxer built whole goes into the pieces by
// moving its buffer; shorter ones (headers, metadata) are copied.
constexpr size_t kKeepAbove = 4096;
// The cipher pads by up to a block.
constexpr size_t kCipherBlock = 16;
constexpr size_t kInClear = SIZE_MAX;

// The camera's own SEI carries its tags as "QZQZ" or "7351" right after the
// NAL header byte; the cloud reads it in front of the picture.
bool private_sei(const NalUnit& u) {
    return u.len > 8 && (memcmp(u.data + 1, "QZQZ", 4) == 0 || memcmp(u.data + 1, "7351", 4) == 0);
}

// 0: not a picture slice; otherwise the FLV frame type it makes.
uint8_t slice_frame_type(bool hevc, const NalUnit& u) {
    if (hevc) {
        int t = h265_nal_type(u);
        if (t >= 16 && t <= 21) {
            return kFrameKey;
        }
        return t >= 0 && t <= 9 ? kFrameInter : 0;
    }
    int t = h264_nal_type(u);
    return t == 5 ? kFrameKey : t == 1 ? kFrameInter : 0;
}

// Where a body's bytes go as it is framed: all copied into one buffer (the
// data handler and the cipher need them in one place), or into a list of
// pieces where the framing is copied to the arena and the caller's payload
// is only pointed at.
class BodyBytes {
  public:
    explicit BodyBytes(std::vector<uint8_t>* whole) : whole_(whole) {}
    explicit BodyBytes(IoPieces* pieces) : pieces_(pieces) {}

    void Own(const uint8_t* p, size_t n) {
        if (whole_) {
            whole_->insert(whole_->end(), p, p + n);
        } else {
            pieces_->AddOwn(p, n);
        }
    }
    void Borrow(const uint8_t* p, size_t n) {
        if (whole_) {
            whole_->insert(whole_->end(), p, p + n);
        } else {
            pieces_->AddSpan(p, n, false);
        }
    }
    void Length(size_t n) {
        const uint8_t b[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                              static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        Own(b, sizeof b);
    }

  private:
    std::vector<uint8_t>* whole_ = nullptr;
    IoPieces* pieces_ = nullptr;
};

}  // namespace

struct FlvMux::AccessUnit {
    bool hevc = false;
    uint8_t frame_type = 0;
    NalUnit vps, sps, pps, sei;
    std::vector<NalUnit> slices;
    std::vector<uint8_t> record;  // empty when the unit carries no parameter sets
};

// One body: its header bytes, then bytes of the muxer's own (a record, a
// configuration, a script), a payload of the caller's, or the slices of an
// access unit. Size() and WriteTo() are the only places a body's layout is
// spelled, whichever way it leaves.
struct FlvMux::Parts {
    uint8_t head[5] = {};
    size_t head_len = 0;
    const uint8_t* own = nullptr;
    size_t own_len = 0;
    const uint8_t* payload = nullptr;
    size_t payload_len = 0;
    const AccessUnit* au = nullptr;  // a frame: every slice under its own length

    size_t Size() const {
        size_t n = head_len + own_len + payload_len;
        if (au) {
            n += au->sei.len ? au->sei.len + sizeof(kStartCode) : 0;
            for (const NalUnit& s : au->slices) {
                n += 4 + s.len;
            }
        }
        return n;
    }

    // The camera's private SEI travels glued to the first slice by a start
    // code, under that slice's length.
    void WriteTo(BodyBytes* out) const {
        out->Own(head, head_len);
        out->Own(own, own_len);
        out->Borrow(payload, payload_len);
        if (!au) {
            return;
        }
        for (size_t i = 0; i < au->slices.size(); ++i) {
            const NalUnit& s = au->slices[i];
            if (i == 0 && au->sei.len) {
                out->Length(au->sei.len + sizeof(kStartCode) + s.len);
                out->Borrow(au->sei.data, au->sei.len);
                out->Own(kStartCode, sizeof(kStartCode));
            } else {
                out->Length(s.len);
            }
            out->Borrow(s.data, s.len);
        }
    }
};

FlvMux::FlvMux(Mode mode, void* param, DataHandler data_handler, StatusHandler status_handler)
    : mode_(mode),
      param_(param),
      data_handler_(data_handler),
      status_handler_(status_handler),
      bodies_(new FlvBodies) {
    assert(mode == MODE_RTMP || mode == MODE_STORAGE);
}

FlvMux::~FlvMux() = default;

int FlvMux::SetEncryption(const std::string& key_b64, const std::string& iv_b64) {
    encrypt_ = false;
    encryption_refused_ = false;
    detail_ = 0;
    if (key_b64.empty() && iv_b64.empty()) {
        return FLV_OK;
    }
    int r = media_key_from_base64(key_b64, iv_b64, &key_);
    if (r != CRYPTO_OK) {
        key_ = MediaKey();
        encryption_refused_ = true;
        detail_ = r;
        return FLV_BAD_ENCRYPTION;
    }
    encrypt_ = true;
    return FLV_OK;
}

int FlvMux::SetAudioCodec(AudioFormat format, AudioBit bit, AudioChannel channel, AudioRate rate,
                          AudioAdditionalRate additional_rate) {
    audio_codec_set_ = false;
    audio_config_sent_ = false;
    bool known =
        format == AUDIO_FORMAT_G711A || format == AUDIO_FORMAT_G711U || format == AUDIO_FORMAT_AAC;
    if (!known || bit < 0 || bit > 1 || channel < 0 || channel > 1 || rate < 0 || rate > 3 ||
        additional_rate < 0 || additional_rate > AUDIO_ADD_RATE_MAX) {
        return FLV_BAD_AUDIO_CODEC;
    }
    audio_format_ = format;
    audio_bit_ = bit;
    audio_channel_ = channel;
    audio_rate_ = rate;
    audio_add_rate_ = additional_rate;
    audio_codec_set_ = true;
    return FLV_OK;
}

void FlvMux::SetMetadata(double duration) {
    duration_ = duration;
    metadata_sent_ = false;
}

// Every body leaves through here. A clear one bound for the connection is
// laid out as pieces; any other is built whole, encrypted from
// `encrypt_from` on when the cipher is on, and handed over.
int FlvMux::Emit(DataType type, uint32_t timestamp, size_t encrypt_from, const Parts& parts) {
    size_t size = parts.Size();
    bool cipher = encrypt_ && encrypt_from < size;
    FlvBodies::Body b;
    b.type = type;
    b.timestamp = timestamp;
    IoPieces& pieces = bodies_->pieces;
    if (mode_ == MODE_RTMP && !cipher) {
        b.first = pieces.Count();
        size_t before = pieces.Total();
        pieces.Break();
        BodyBytes bytes(&pieces);
        parts.WriteTo(&bytes);
        b.count = pieces.Count() - b.first;
        b.length = pieces.Total() - before;
        assert(b.length == size);
        bodies_->bodies.push_back(b);
        return FLV_OK;
    }
    body_.clear();
    // Room for the padding too, so the cipher does not copy the body again.
    body_.reserve(size + kCipherBlock);
    BodyBytes bytes(&body_);
    parts.WriteTo(&bytes);
    assert(body_.size() == size);
    if (cipher) {
        int r = media_encrypt(key_, &body_, encrypt_from);
        if (r != CRYPTO_OK) {
            detail_ = r;
            return FLV_ENCRYPT_FAILED;
        }
    }
    if (mode_ == MODE_RTMP) {
        b.first = pieces.Count();
        pieces.Break();
        b.length = body_.size();
        if (body_.size() >= kKeepAbove) {
            // A whole frame built here (encrypted): handed over, not copied.
            pieces.AddKept(&body_);
        } else {
            pieces.AddOwn(body_.data(), body_.size());
        }
        b.count = pieces.Count() - b.first;
        bodies_->bodies.push_back(b);
        return FLV_OK;
    }
    int r = data_handler_(param_, type, reinterpret_cast<const char*>(body_.data()), body_.size(),
                          timestamp);
    return r < 0 ? FLV_HANDLER_FAILED : FLV_OK;
}

// Starts a Send call: forgets the last call's bodies and refuses to make any
// when there is nowhere for them to go or they were meant to be encrypted.
int FlvMux::Begin() {
    bodies_->Clear();
    detail_ = 0;
    if ((mode_ != MODE_RTMP && !data_handler_) || !status_handler_) {
        return FLV_NO_HANDLER;
    }
    return encryption_refused_ ? FLV_ENCRYPTION_REFUSED : FLV_OK;
}

int FlvMux::SendMetadataIfDue() {
    if (metadata_sent_) {
        return FLV_OK;
    }
    static const char kName[] = "onMetaData";
    static const char kDuration[] = "duration";
    uint8_t amf[512];
    uint8_t* end = amf + sizeof amf;
    uint8_t* p = AMFWriteString(amf, end, kName, sizeof(kName) - 1);
    p = AMFWriteObject(p, end);
    p = AMFWriteNamedDouble(p, end, kDuration, sizeof(kDuration) - 1, duration_);
    p = AMFWriteObjectEnd(p, end);
    if (!p) {
        return FLV_METADATA_FAILED;
    }
    Parts parts;
    parts.own = amf;
    parts.own_len = static_cast<size_t>(p - amf);
    if (Emit(DATA_SCRIPT, 0, kInClear, parts) != FLV_OK) {
        return FLV_METADATA_FAILED;
    }
    metadata_sent_ = true;
    return FLV_OK;
}

int FlvMux::SendScript(ScriptType type) {
    int r = Begin();
    if (r != FLV_OK) {
        return r;
    }
    static const char kName[] = "onStatus";
    static const char kLevel[] = "level";
    static const char kStatus[] = "status";
    static const char kCode[] = "code";
    static const char kDesc[] = "description";
    static const char kDescText[] = "desc";
    const char* code =
        type == SCRIPT_PRE_COMPLETE ? "NetStream.Pre.Complete" : "NetStream.Vod.Complete";
    uint8_t amf[512];
    uint8_t* end = amf + sizeof amf;
    uint8_t* p = AMFWriteString(amf, end, kName, sizeof(kName) - 1);
    p = AMFWriteDouble(p, end, 0);
    p = AMFWriteNull(p, end);
    p = AMFWriteObject(p, end);
    p = AMFWriteNamedString(p, end, kLevel, sizeof(kLevel) - 1, kStatus, sizeof(kStatus) - 1);
    p = AMFWriteNamedString(p, end, kCode, sizeof(kCode) - 1, code, strlen(code));
    p = AMFWriteNamedString(p, end, kDesc, sizeof(kDesc) - 1, kDescText, sizeof(kDescText) - 1);
    p = AMFWriteObjectEnd(p, end);
    if (!p) {
        return FLV_HANDLER_FAILED;
    }
    Parts parts;
    parts.own = amf;
    parts.own_len = static_cast<size_t>(p - amf);
    return Emit(DATA_STATUS, 0, kInClear, parts);
}

// ---------------------------------------------------------------- video

int FlvMux::ParseAccessUnit(const uint8_t* data, size_t len, AccessUnit* au) {
    std::vector<NalUnit> units;
    int r = nal_split(data, len, &units);
    if (r != CODEC_OK) {
        return r;
    }
    for (const NalUnit& u : units) {
        uint8_t ft = slice_frame_type(au->hevc, u);
        if (ft != 0) {
            au->frame_type = au->slices.empty() ? ft : au->frame_type;
            au->slices.push_back(u);
            continue;
        }
        int t = au->hevc ? h265_nal_type(u) : h264_nal_type(u);
        bool sei = au->hevc ? (t == 39 || t == 40) : t == 6;
        NalUnit* slot = nullptr;
        if (au->hevc) {
            slot = t == 32 ? &au->vps : t == 33 ? &au->sps : t == 34 ? &au->pps : nullptr;
        } else {
            slot = t == 7 ? &au->sps : t == 8 ? &au->pps : nullptr;
        }
        if (slot && slot->len == 0) {
            *slot = u;
        } else if (sei && au->sei.len == 0 && private_sei(u)) {
            au->sei = u;
        }
    }
    if (au->slices.empty()) {
        return CODEC_UNSUPPORTED;
    }
    if (au->sps.len && au->pps.len && (!au->hevc || au->vps.len)) {
        r = au->hevc ? hevc_decoder_config(au->vps, au->sps, au->pps, &au->record)
                     : avc_decoder_config(au->sps, au->pps, &au->record);
    }
    return r;
}

int FlvMux::SendVideo(int format, int key_frame, const char* data, uint32_t len,
                      uint32_t timestamp) {
    int r = Begin();
    if (r != FLV_OK) {
        return r;
    }
    if (format != 0 && format != 1) {
        return FLV_BAD_VIDEO_FORMAT;
    }
    if ((r = SendMetadataIfDue()) != FLV_OK) {
        return r;
    }
    if (format != video_format_) {
        status_handler_(param_, STATUS_VIDEO_FORMAT_CHANGED);
        video_format_ = format;
        video_record_sent_ = false;
        // The stored record belongs to the other codec and must never be
        // sent under this one's label.
        video_record_.clear();
    }
    if (!video_record_sent_ && !key_frame) {
        return FLV_WAIT_KEY_FRAME;
    }
    AccessUnit au;
    au.hevc = format == 1;
    r = ParseAccessUnit(reinterpret_cast<const uint8_t*>(data), data ? len : 0, &au);
    if (r != CODEC_OK) {
        detail_ = r;
        return FLV_VIDEO_PARSE_FAILED;
    }
    if (!au.record.empty() && au.record != video_record_) {
        video_record_ = au.record;
        video_record_sent_ = false;
    }
    const uint8_t label =
        static_cast<uint8_t>(au.frame_type << 4 | (au.hevc ? VIDEO_CODEC_HEVC : VIDEO_CODEC_AVC));
    if (!video_record_sent_) {
        if (video_record_.empty()) {
            return FLV_NO_SEQUENCE_HEADER;
        }
        Parts header;
        header.head[0] = label;  // packet type 0, composition time 0
        header.head_len = 5;
        header.own = video_record_.data();
        header.own_len = video_record_.size();
        if ((r = Emit(DATA_VIDEO, timestamp, 5, header)) != FLV_OK) {
            return r;
        }
        video_record_sent_ = true;
    }
    Parts frame;
    frame.head[0] = label;
    frame.head[1] = 1;  // a frame, composition time 0
    frame.head_len = 5;
    frame.au = &au;
    // Inter frames go in clear: they are useless without the key frame before them.
    return Emit(DATA_VIDEO, timestamp, au.frame_type == kFrameKey ? 5 : kInClear, frame);
}

// ---------------------------------------------------------------- audio

int FlvMux::SendAudio(const char* data, uint32_t len, uint32_t timestamp) {
    int r = Begin();
    if (r != FLV_OK) {
        return r;
    }
    if ((r = SendMetadataIfDue()) != FLV_OK) {
        return r;
    }
    if (!audio_codec_set_) {
        return FLV_NO_AUDIO_CODEC;
    }
    const uint8_t* payload = reinterpret_cast<const uint8_t*>(data);
    size_t payload_len = data ? len : 0;
    uint8_t config[5];
    size_t config_len = 2;
    if (audio_format_ == AUDIO_FORMAT_AAC) {
        uint8_t object_type = 2;  // AAC LC
        uint8_t index = static_cast<uint8_t>(audio_add_rate_);
        uint8_t channels = static_cast<uint8_t>(audio_channel_ + 1);
        AdtsHeader adts;
        if (payload_len > 7 && adts_sync(payload, payload_len)) {
            // The stream's own header says what it is; it wins over the settings.
            if ((r = adts_parse(payload, payload_len, &adts)) != CODEC_OK) {
                detail_ = r;
                return FLV_AUDIO_PARSE_FAILED;
            }
            payload += adts.header_len;
            payload_len -= adts.header_len;
            object_type = adts.object_type;
            index = adts.sampling_index;
            channels = adts.channel_config ? adts.channel_config : channels;
        }
        aac_audio_specific_config(object_type, index, channels, config);
        config_len = 5;
    } else {
        config[0] = static_cast<uint8_t>(audio_add_rate_ << 4);
        config[1] = 0;
    }
    if (payload_len == 0) {
        detail_ = CODEC_TRUNCATED;
        return FLV_AUDIO_PARSE_FAILED;
    }
    uint8_t label = static_cast<uint8_t>(audio_format_ << 4 | (audio_rate_ & 3) << 2 |
                                         (audio_bit_ & 1) << 1 | (audio_channel_ & 1));
    // Audio bodies are encrypted whole, their two header bytes included.
    if (!audio_config_sent_ || audio_config_.size() != config_len ||
        memcmp(audio_config_.data(), config, config_len) != 0) {
        audio_config_.assign(config, config + config_len);
        Parts header;
        header.head[0] = label;  // packet type 0: the configuration
        header.head_len = 2;
        header.own = config;
        header.own_len = config_len;
        if ((r = Emit(DATA_AUDIO, timestamp, 0, header)) != FLV_OK) {
            audio_config_sent_ = false;
            return r;
        }
        audio_config_sent_ = true;
    }
    Parts frame;
    frame.head[0] = label;
    frame.head[1] = 1;
    frame.head_len = 2;
    frame.payload = payload;
    frame.payload_len = payload_len;
    return Emit(DATA_AUDIO, timestamp, 0, frame);
}

// ---------------------------------------------------------------- received audio

int FlvTagBodyAudioDataParse::AddData(const char* data, size_t len, const uint8_t* key,
                                      const uint8_t* iv) {
    detail_ = 0;
    body_.clear();
    const uint8_t* in = reinterpret_cast<const uint8_t*>(data);
    if (!in) {
        len = 0;
    }
    if (key && iv) {
        MediaKey k;
        memcpy(k.key, key, sizeof(k.key));
        memcpy(k.iv, iv, sizeof(k.iv));
        int r = media_decrypt(k, in, len, &body_);
        if (r != CRYPTO_OK) {
            detail_ = r;
            return FLV_AUDIO_PARSE_FAILED;
        }
    } else {
        body_.assign(in, in + len);
    }
    if (body_.size() <= 3) {
        detail_ = CODEC_TRUNCATED;
        return FLV_AUDIO_PARSE_FAILED;
    }
    int format = body_[0] >> 4;
    int kind = body_[1];
    if ((format != AUDIO_FORMAT_G711A && format != AUDIO_FORMAT_G711U &&
         format != AUDIO_FORMAT_AAC) ||
        kind > 1) {
        detail_ = CODEC_BAD_VALUE;
        return FLV_AUDIO_PARSE_FAILED;
    }
    if (kind == TYPE_DATA) {
        type_ = kind;
        return FLV_OK;
    }
    int add_rate, channel;
    if (format == AUDIO_FORMAT_AAC) {
        // AudioSpecificConfig: object type (5 bits), sampling-frequency index
        // (4), channel configuration (4). The escapes (object type 31, index
        // 15) and channel layouts beyond stereo have no place in the record.
        int object_type = body_[2] >> 3;
        add_rate = ((body_[2] & 0x07) << 1) | (body_[3] >> 7);
        int channels = (body_[3] >> 3) & 0x0F;
        if (object_type == 0 || object_type == 31 || channels < 1 || channels > 2) {
            detail_ = CODEC_BAD_VALUE;
            return FLV_AUDIO_PARSE_FAILED;
        }
        channel = channels - 1;
    } else {
        add_rate = body_[2] >> 4;
        channel = body_[0] & 1;
    }
    if (add_rate > AUDIO_ADD_RATE_MAX) {
        detail_ = CODEC_BAD_VALUE;
        return FLV_AUDIO_PARSE_FAILED;
    }
    type_ = kind;
    format_ = format;
    bit_ = (body_[0] >> 1) & 1;
    channel_ = channel;
    add_rate_ = add_rate;
    return FLV_OK;
}

}  // namespace kestrel
