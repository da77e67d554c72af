// Camera access units through NAL splitting, the parameter-set readers and the
// muxer. Units never carry a start code's zeros, every clear video body the
// muxer emits is exactly a run of length-prefixed units (or a record), and
// the bodies laid out as pieces for the connection equal, byte for byte,
// those handed whole to the storage client, in clear or encrypted.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "proto/codec_config.h"
#include "proto/flv_mux.h"

namespace {

void Check(bool ok) {
    if (!ok)
        abort();
}

uint32_t Get32(const char* p) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
    return static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
}

struct Whole {
    bool encrypted = false;
    std::vector<std::vector<uint8_t>> bodies;
    std::vector<int> types;
    std::vector<uint32_t> timestamps;
};

int OnData(void* param, kestrel::FlvMux::DataType type, const char* data, size_t len, uint32_t ts) {
    auto* whole = static_cast<Whole*>(param);
    whole->bodies.emplace_back(data, data + len);
    whole->types.push_back(type);
    whole->timestamps.push_back(ts);
    if (type != kestrel::FlvMux::DATA_VIDEO)
        return 0;
    Check(len >= 5);
    if (data[1] == 0 || whole->encrypted)
        return 0;
    size_t at = 5;
    while (at < len) {
        Check(len - at >= 4);
        uint32_t n = Get32(data + at);
        Check(n > 0 && n <= len - at - 4);
        at += 4 + n;
    }
    Check(at == len);
    return 0;
}

void OnStatus(void*, kestrel::FlvMux::Status) {}

// The same frame through both muxers: the same result, and the same bodies.
void SendBoth(kestrel::FlvMux& storage, kestrel::FlvMux& rtmp, Whole* whole, int format, int key,
              const std::vector<uint8_t>& au, uint32_t ts) {
    size_t before = whole->bodies.size();
    const char* d = reinterpret_cast<const char*>(au.data());
    uint32_t n = static_cast<uint32_t>(au.size());
    Check(storage.SendVideo(format, key, d, n, ts) == rtmp.SendVideo(format, key, d, n, ts));
    const kestrel::FlvBodies& out = rtmp.Bodies();
    Check(out.bodies.size() == whole->bodies.size() - before);
    for (size_t i = 0; i < out.bodies.size(); ++i) {
        const kestrel::FlvBodies::Body& b = out.bodies[i];
        std::vector<uint8_t> bytes;
        for (size_t p = b.first; p < b.first + b.count; ++p)
            bytes.insert(bytes.end(), out.pieces.Data(p),
                         out.pieces.Data(p) + out.pieces.At(p).len);
        Check(bytes.size() == b.length && bytes == whole->bodies[before + i]);
        Check(b.type == whole->types[before + i] && b.timestamp == whole->timestamps[before + i]);
    }
}

// The units as a byte-at-a-time scan finds them: what the fast search must match.
std::vector<kestrel::NalUnit> SlowSplit(const uint8_t* d, size_t len) {
    std::vector<size_t> codes;
    for (size_t i = 0; i + 3 <= len; ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            codes.push_back(i);
            i += 2;
        }
    std::vector<kestrel::NalUnit> out;
    for (size_t c = 0; c < codes.size(); ++c) {
        size_t begin = codes[c] + 3, end = c + 1 < codes.size() ? codes[c + 1] : len;
        while (end > begin && d[end - 1] == 0)
            --end;
        if (end > begin)
            out.push_back({d + begin, end - begin});
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    bool hevc = data[0] & 1;
    std::vector<uint8_t> au(data + 1, data + size);
    const uint8_t* base = au.data();

    std::vector<kestrel::NalUnit> units;
    if (kestrel::nal_split(base, au.size(), &units) == kestrel::CODEC_OK) {
        for (const auto& u : units) {
            Check(u.len > 0 && u.data >= base && u.data + u.len <= base + au.size());
            Check(u.data[u.len - 1] != 0);
        }
    }
    std::vector<kestrel::NalUnit> slow = SlowSplit(base, au.size());
    Check(slow.size() == units.size());
    for (size_t i = 0; i < slow.size(); ++i)
        Check(slow[i].data == units[i].data && slow[i].len == units[i].len);
    // Each unit also as a parameter set of every kind.
    for (const auto& u : units) {
        kestrel::H264Sps s264;
        kestrel::HevcVps vps;
        kestrel::HevcSps sps;
        kestrel::HevcPps pps;
        size_t stop = 0;
        kestrel::h264_parse_sps(u.data, u.len, &s264, &stop);
        Check(stop <= u.len);
        kestrel::h265_parse_vps(u.data, u.len, &vps, &stop);
        kestrel::h265_parse_sps(u.data, u.len, &sps, &stop);
        Check(stop <= u.len);
        kestrel::h265_parse_pps(u.data, u.len, &pps, &stop);
    }

    Whole whole;
    whole.encrypted = data[0] & 2;
    kestrel::FlvMux storage(kestrel::FlvMux::MODE_STORAGE, &whole, OnData, OnStatus);
    kestrel::FlvMux rtmp(kestrel::FlvMux::MODE_RTMP, nullptr, nullptr, OnStatus);
    if (whole.encrypted) {
        for (kestrel::FlvMux* m : {&storage, &rtmp})
            Check(m->SetEncryption("MDEyMzQ1Njc4OWFiY2RlZg==", "ZmVkY2JhOTg3NjU0MzIxMA==") ==
                  kestrel::FLV_OK);
    }
    SendBoth(storage, rtmp, &whole, hevc ? 1 : 0, 1, au, 0);
    SendBoth(storage, rtmp, &whole, hevc ? 1 : 0, 0, au, 40);
    return 0;
}
