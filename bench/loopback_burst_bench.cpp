// What this machine's kernel alone allows for a burst of frames on loopback
// TCP, to read stream_session_bench's figures against: no SDK and no muxing.
// N connections each carry the sizes and times of a sample's frames
// (--sample, default the 1 Mbit/s one; video and audio, key frames and all),
// every connection's frame at the same instant. A camera thread stamps each
// connection's frame and hands it over (an index and one eventfd write), and
// W writer threads, each owning every W-th connection, send the frames in
// the order handed with one writev apiece, as a network thread would.
// Every K-th connection (none for --probe-every 0) is read by a thread of
// its own that notes when a video frame's last byte arrived (the stream
// bench's probes). The others are drained by one epoll thread, or, with
// --rtmp-port, go to an RTMP server (an nginx recording them, as in the
// stream bench): each publishes over a minimal hand-made RTMP session and
// its frames go out as RTMP messages in 64 KiB chunks, so nginx's share of
// the cores is in the floor too.
//   latency: handed -> read, across the probed connections' video frames,
//            p50/p99/max;
//   write:   the writers' CPU per frame (system call, loopback delivery).
// Usage: loopback_burst_bench [N] [--seconds S] [--writers W] [--probe-every K]
//                             [--sample NAME] [--rtmp-port P]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/sample_index.h"

using Clock = std::chrono::steady_clock;

namespace {

struct SampleFrame {
    uint32_t at_ms, len;
    bool video, key;
};

// The sample's frames (sizes and times only), repeated for `seconds`.
std::vector<SampleFrame> LoadSample(const std::string& name, unsigned seconds) {
    std::vector<SampleFrame> one, out;
    for (const kestrel_test::SampleEntry& e : kestrel_test::ReadSampleIndex(
             std::string(KESTREL_SOURCE_DIR) + "/demo/media/" + name + ".index"))
        if (e.len >= 16)
            one.push_back({e.ts, e.len, e.video, e.key});
    for (uint32_t offset = 0; !one.empty(); offset += one.back().at_ms + 40)
        for (SampleFrame f : one) {
            f.at_ms += offset;
            if (f.at_ms > seconds * 1000u)
                return out;
            out.push_back(f);
        }
    return out;
}

struct Conn {
    int tx = -1, rx = -1;
    bool rtmp = false;                         // publishes to the RTMP server, rx unused
    std::vector<Clock::time_point> sent, got;  // by frame of the sample
};

struct Handed {
    uint32_t conn, frame;
};

bool ConnectPair(int listener, const sockaddr_in& at, Conn* c) {
    c->tx = socket(AF_INET, SOCK_STREAM, 0);
    if (c->tx < 0 || connect(c->tx, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0)
        return false;
    c->rx = accept(listener, nullptr, nullptr);
    return c->rx >= 0;
}

double ThreadCpu() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// --- a minimal RTMP publisher, only as much as nginx needs to record ---

constexpr uint32_t kChunk = 65536;

void Be(std::string* out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void AmfString(std::string* out, const std::string& v) {
    out->push_back(2);
    Be(out, v.size(), 2);
    *out += v;
}

void AmfNumber(std::string* out, double v) {
    uint64_t bits;
    memcpy(&bits, &v, sizeof bits);
    out->push_back(0);
    Be(out, bits, 8);
}

void AmfKey(std::string* out, const std::string& k, const std::string& v) {
    Be(out, k.size(), 2);
    *out += k;
    AmfString(out, v);
}

// A type 0 chunk header: basic header, timestamp, length, type, stream id
// (little-endian, as RTMP has it).
std::string ChunkHeader(int csid, uint32_t ts, uint32_t len, int type, uint32_t msid) {
    std::string h(1, static_cast<char>(csid));
    Be(&h, ts & 0xFFFFFF, 3);
    Be(&h, len, 3);
    h.push_back(static_cast<char>(type));
    for (int i = 0; i < 4; ++i)
        h.push_back(static_cast<char>((msid >> (8 * i)) & 0xFF));
    return h;
}

std::string Message(int csid, int type, uint32_t msid, const std::string& body) {
    return ChunkHeader(csid, 0, static_cast<uint32_t>(body.size()), type, msid) + body;
}

bool SendAll(int fd, const std::string& bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The sample's decoder configuration, as FLV's sequence headers: nginx
// records nothing of a stream before them. The parameter sets come from the
// sample's first frame; the audio is AAC-LC, 16 kHz, mono.
std::string SequenceHeaders(const std::string& sample) {
    const std::string base = std::string(KESTREL_SOURCE_DIR) + "/demo/media/" + sample;
    const std::string bytes = kestrel_test::ReadSampleFile(base);
    const std::vector<kestrel_test::SampleEntry> index =
        kestrel_test::ReadSampleIndex(base + ".index", bytes.size());
    const std::string frame =
        index.empty() ? std::string() : bytes.substr(index[0].offset, index[0].len);
    std::string sps, pps;
    for (size_t at = frame.find(std::string("\0\0\1", 3)); at != std::string::npos;) {
        const size_t begin = at + 3;
        at = frame.find(std::string("\0\0\1", 3), begin);
        std::string nal = frame.substr(begin, at == std::string::npos ? at : at - begin);
        while (!nal.empty() && nal.back() == '\0')
            nal.pop_back();  // the next start code's leading zero
        if (!nal.empty() && (nal[0] & 0x1F) == 7)
            sps = nal;
        else if (!nal.empty() && (nal[0] & 0x1F) == 8)
            pps = nal;
    }
    if (sps.size() < 4 || pps.empty())
        return "";
    std::string avc("\x17\0\0\0\0\x01", 6);
    avc += sps.substr(1, 3);
    avc += "\xFF\xE1";
    Be(&avc, sps.size(), 2);
    avc += sps;
    avc.push_back(1);
    Be(&avc, pps.size(), 2);
    avc += pps;
    return Message(6, 9, 1, avc) + Message(4, 8, 1, std::string("\xAF\0\x14\x08", 4));
}

// Handshake, chunk size, connect, createStream and publish; waits for the
// server's "NetStream.Publish.Start", then sends the sequence headers.
bool Publish(int fd, uint16_t port, const std::string& name, const std::string& headers) {
    std::string c01(1 + 1536, '\0');
    c01[0] = 3;
    std::string s012(1 + 2 * 1536, '\0');
    if (!SendAll(fd, c01) ||
        recv(fd, &s012[0], s012.size(), MSG_WAITALL) != static_cast<ssize_t>(s012.size()))
        return false;
    std::string out = s012.substr(1, 1536);  // C2 echoes S1
    std::string size;
    Be(&size, kChunk, 4);
    out += Message(2, 1, 0, size);
    std::string connect;
    AmfString(&connect, "connect");
    AmfNumber(&connect, 1);
    connect.push_back(3);
    AmfKey(&connect, "app", "live");
    AmfKey(&connect, "type", "nonprivate");
    AmfKey(&connect, "tcUrl", "rtmp://127.0.0.1:" + std::to_string(port) + "/live");
    connect += std::string("\0\0\x09", 3);
    out += Message(3, 20, 0, connect);
    std::string create;
    AmfString(&create, "createStream");
    AmfNumber(&create, 2);
    create.push_back(5);
    out += Message(3, 20, 0, create);
    std::string publish;
    AmfString(&publish, "publish");
    AmfNumber(&publish, 3);
    publish.push_back(5);
    AmfString(&publish, name);
    AmfString(&publish, "live");
    out += Message(8, 20, 1, publish);
    if (!SendAll(fd, out))
        return false;
    std::string got;
    char buf[4096];
    while (got.find("NetStream.Publish.Start") == std::string::npos) {
        ssize_t k = recv(fd, buf, sizeof buf, 0);
        if (k <= 0)
            return false;
        got.append(buf, static_cast<size_t>(k));
    }
    return SendAll(fd, headers);
}
}  // namespace

int main(int argc, char** argv) {
    int n = 512, writers = 1, probe_every = 8;
    unsigned seconds = 10;
    std::string sample = "avc_aac_1000k";
    uint16_t rtmp_port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
            seconds = static_cast<unsigned>(atoi(argv[++i]));
        else if (a == "--writers" && i + 1 < argc)
            writers = std::max(1, atoi(argv[++i]));
        else if (a == "--probe-every" && i + 1 < argc)
            probe_every = std::max(0, atoi(argv[++i]));
        else if (a == "--sample" && i + 1 < argc)
            sample = argv[++i];
        else if (a == "--rtmp-port" && i + 1 < argc)
            rtmp_port = static_cast<uint16_t>(atoi(argv[++i]));
        else
            n = std::max(1, atoi(a.c_str()));
    }
    if (probe_every == 0 && rtmp_port == 0) {
        fprintf(stderr, "--probe-every 0 (no probes) needs --rtmp-port\n");
        return 1;
    }
    auto probed = [probe_every](int i) { return probe_every > 0 && i % probe_every == 0; };
    const int probes = probe_every > 0 ? (n + probe_every - 1) / probe_every : 0;
    const std::vector<SampleFrame> frames = LoadSample(sample, seconds);
    if (frames.empty()) {
        fprintf(stderr, "no frames in %s/demo/media/%s.index\n", KESTREL_SOURCE_DIR,
                sample.c_str());
        return 1;
    }
    uint32_t largest = 0;
    for (const SampleFrame& f : frames)
        largest = std::max(largest, f.len);

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        listen(listener, 4096) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
        fprintf(stderr, "loopback listener: %s\n", strerror(errno));
        return 1;
    }
    const std::string headers = rtmp_port != 0 ? SequenceHeaders(sample) : "";
    if (rtmp_port != 0 && headers.empty()) {
        fprintf(stderr, "no parameter sets in the first frame of %s\n", sample.c_str());
        return 1;
    }
    sockaddr_in rtmp = at;
    rtmp.sin_port = htons(rtmp_port);
    std::vector<Conn> conns(n);
    for (Conn& c : conns) {
        const int i = static_cast<int>(&c - conns.data());
        if (rtmp_port != 0 && !probed(i)) {
            c.rtmp = true;
            c.tx = socket(AF_INET, SOCK_STREAM, 0);
            if (c.tx < 0 ||
                connect(c.tx, reinterpret_cast<const sockaddr*>(&rtmp), sizeof rtmp) != 0 ||
                !Publish(c.tx, rtmp_port, "floor" + std::to_string(i), headers)) {
                fprintf(stderr, "publishing connection %d of %d to port %u: %s\n", i, n, rtmp_port,
                        strerror(errno));
                return 1;
            }
        } else if (!ConnectPair(listener, at, &c)) {
            fprintf(stderr, "connection %d of %d: %s (descriptor limit?)\n", i, n, strerror(errno));
            return 1;
        }
        c.sent.resize(frames.size());
        c.got.resize(frames.size());
    }

    std::atomic<bool> stop{false};
    // Probes: one blocking reader each.
    std::vector<std::thread> readers;
    for (int i = 0; i < n; ++i)
        if (probed(i))
            readers.emplace_back([&, i] {
                Conn& c = conns[i];
                std::vector<char> buf(largest);
                for (size_t f = 0; f < frames.size(); ++f) {
                    ssize_t want = frames[f].len;
                    if (recv(c.rx, buf.data(), static_cast<size_t>(want), MSG_WAITALL) != want)
                        return;
                    c.got[f] = Clock::now();
                }
            });
    // The relay server: the rest, drained through epoll.
    int ep = epoll_create1(0);
    for (int i = 0; i < n; ++i)
        if (!probed(i) && conns[i].rx >= 0) {
            fcntl(conns[i].rx, F_SETFL, O_NONBLOCK);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = conns[i].rx;
            epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].rx, &ev);
        }
    std::thread relay([&] {
        std::vector<epoll_event> evs(256);
        std::vector<char> buf(1 << 16);
        while (!stop) {
            int k = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 100);
            for (int e = 0; e < k; ++e)
                while (read(evs[e].data.fd, buf.data(), buf.size()) > 0) {
                }
        }
    });

    // Handed frames, in the order the camera stamped them.
    std::vector<Handed> handed(static_cast<size_t>(n) * frames.size());
    std::atomic<size_t> published{0};
    std::vector<int> wake(writers);
    for (int& w : wake)
        w = eventfd(0, 0);
    std::vector<double> write_cpu(writers);
    std::vector<std::thread> writer_threads;
    for (int w = 0; w < writers; ++w)
        writer_threads.emplace_back([&, w] {
            double cpu0 = ThreadCpu();
            std::vector<char> header(16, 0), payload(largest, 'v');
            char chunk_marks[8];
            for (int c = 0; c < 8; ++c)
                chunk_marks[c] = static_cast<char>(0xC0 | c);
            size_t next = 0;
            const size_t total = handed.size();
            while (next < total) {
                uint64_t v;
                if (read(wake[w], &v, sizeof v) != sizeof v)
                    break;
                for (size_t upto = published.load(std::memory_order_acquire); next < upto; ++next) {
                    const Handed& h = handed[next];
                    if (static_cast<int>(h.conn) % writers != w)
                        continue;
                    const SampleFrame& frame = frames[h.frame];
                    uint32_t size = frame.len;
                    iovec iov[64];
                    int pieces = 0;
                    std::string head;
                    if (conns[h.conn].rtmp) {
                        // One message: a type 0 header, then a type 3 one
                        // byte before every further chunk of the body.
                        const int csid = frame.video ? 6 : 4;
                        head = ChunkHeader(csid, frame.at_ms, size, frame.video ? 9 : 8, 1);
                        head += !frame.video ? std::string("\xAF\x01")
                                             : std::string(frame.key ? "\x17" : "\x27") +
                                                   std::string("\x01\0\0\0", 4);
                        iov[pieces++] = {&head[0], head.size()};
                        for (uint32_t at = static_cast<uint32_t>(head.size() - 12); at < size;) {
                            if (at % kChunk == 0)
                                iov[pieces++] = {&chunk_marks[csid], 1};
                            const uint32_t end = std::min(size, (at / kChunk + 1) * kChunk);
                            iov[pieces++] = {payload.data(), end - at};
                            at = end;
                        }
                        size += static_cast<uint32_t>(12 + (frame.len - 1) / kChunk);
                    } else {
                        iov[pieces++] = {header.data(), header.size()};
                        iov[pieces++] = {payload.data(), size - header.size()};
                    }
                    ssize_t put = writev(conns[h.conn].tx, iov, pieces);
                    if (put != static_cast<ssize_t>(size)) {
                        fprintf(stderr, "writev to connection %u wrote %zd of %u bytes\n", h.conn,
                                put, size);
                        return;
                    }
                }
            }
            write_cpu[w] = ThreadCpu() - cpu0;
        });

    Clock::time_point t0 = Clock::now();
    size_t h = 0;
    for (size_t f = 0; f < frames.size(); ++f) {
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(frames[f].at_ms));
        for (int s = 0; s < n; ++s) {
            conns[s].sent[f] = Clock::now();
            handed[h++] = {static_cast<uint32_t>(s), static_cast<uint32_t>(f)};
            published.store(h, std::memory_order_release);
            uint64_t one = 1;
            if (write(wake[s % writers], &one, sizeof one) != sizeof one)
                return 1;
        }
    }
    // A writer whose last frames came before others' is still owed a wake.
    for (int w : wake) {
        uint64_t one = 1;
        if (write(w, &one, sizeof one) != sizeof one)
            return 1;
    }
    for (std::thread& t : writer_threads)
        t.join();
    for (std::thread& t : readers)
        t.join();
    stop = true;
    relay.join();

    std::vector<double> us;
    size_t video = 0;
    for (size_t f = 0; f < frames.size(); ++f)
        video += frames[f].video;
    for (int i = 0; i < n; ++i)
        for (size_t f = 0; probed(i) && f < frames.size(); ++f)
            if (frames[f].video && conns[i].got[f] != Clock::time_point())
                us.push_back(
                    std::chrono::duration<double, std::micro>(conns[i].got[f] - conns[i].sent[f])
                        .count());
    std::sort(us.begin(), us.end());
    double cpu = 0;
    for (double c : write_cpu)
        cpu += c;
    const double per_frame = 1e6 * cpu / (static_cast<double>(n) * frames.size());
    if (probes == 0) {
        printf(
            "loopback burst, %d connections x %s frames for %u s, %d writer thread(s), all "
            "published to the RTMP server: write %.1f us of CPU per frame, %.3f s in all\n",
            n, sample.c_str(), seconds, writers, per_frame, cpu);
        return 0;
    }
    if (us.empty()) {
        printf("loopback burst: no frame arrived\n");
        return 1;
    }
    printf(
        "loopback burst, %d connections x %s frames for %u s, every "
        "connection's frame at the same instant, %d writer thread(s)%s: latency handed -> read, "
        "%zu of %zu video frames of %d probed connections: p50 %.0f us, p99 %.0f us, max %.0f "
        "us; write %.1f us of CPU per frame\n",
        n, sample.c_str(), seconds, writers,
        rtmp_port != 0 ? ", the unprobed ones published to the RTMP server" : "", us.size(),
        video * probes, probes, us[us.size() / 2], us[us.size() * 99 / 100], us.back(), per_frame);
    for (Conn& c : conns) {
        close(c.tx);
        if (c.rx >= 0)
            close(c.rx);
    }
    return 0;
}
