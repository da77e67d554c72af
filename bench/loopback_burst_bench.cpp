// What this machine's kernel alone allows for a burst of frames on loopback
// TCP, to read stream_session_bench's aligned-burst latency against: no
// SDK, no RTMP, no muxing. N connections each carry the sizes and times of
// a sample's frames (--sample, default the 1 Mbit/s one; video and audio, key
// frames and all), every connection's frame at the same instant; a camera thread stamps each
// connection's frame and hands it over (an index and one eventfd write), and
// W writer threads, each owning every W-th connection, send the frames in
// the order handed with one writev apiece, as a network thread would. Every
// K-th connection is read by a thread of its own that notes when a video
// frame's last byte arrived (stream_session_bench's probes); the others are
// drained by one epoll thread (the relay server).
//   latency: handed -> read, across the probed connections' video frames,
//            p50/p99/max;
//   write:   the writers' CPU per frame (system call, loopback delivery).
// Usage: loopback_burst_bench [N] [--seconds S] [--writers W] [--probe-every K]
//                             [--sample NAME]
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
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

struct SampleFrame {
    uint32_t at_ms, len;
    bool video;
};

// The sample's frames (sizes and times only), repeated for `seconds`.
std::vector<SampleFrame> LoadSample(const std::string& name, unsigned seconds) {
    std::ifstream index(std::string(KESTREL_SOURCE_DIR) + "/demo/media/" + name + ".index");
    std::vector<SampleFrame> one, out;
    std::string line;
    while (std::getline(index, line)) {
        unsigned media, offset, len, ts, key;
        if (sscanf(line.c_str(), "media=%u,offset=%u,len=%u,timestamp=%u,key=%u", &media, &offset,
                   &len, &ts, &key) == 5 &&
            len >= 16)
            one.push_back({ts, len, media == 0});
    }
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

}  // namespace

int main(int argc, char** argv) {
    int n = 512, writers = 1, probe_every = 8;
    unsigned seconds = 10;
    std::string sample = "avc_aac_1000k";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
            seconds = static_cast<unsigned>(atoi(argv[++i]));
        else if (a == "--writers" && i + 1 < argc)
            writers = std::max(1, atoi(argv[++i]));
        else if (a == "--probe-every" && i + 1 < argc)
            probe_every = std::max(1, atoi(argv[++i]));
        else if (a == "--sample" && i + 1 < argc)
            sample = argv[++i];
        else
            n = std::max(1, atoi(a.c_str()));
    }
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
    std::vector<Conn> conns(n);
    for (Conn& c : conns) {
        if (!ConnectPair(listener, at, &c)) {
            fprintf(stderr, "connection %zu of %d: %s (descriptor limit?)\n",
                    static_cast<size_t>(&c - conns.data()), n, strerror(errno));
            return 1;
        }
        c.sent.resize(frames.size());
        c.got.resize(frames.size());
    }

    std::atomic<bool> stop{false};
    // Probes: one blocking reader each.
    std::vector<std::thread> readers;
    for (int i = 0; i < n; i += probe_every)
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
        if (i % probe_every != 0) {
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
                    const uint32_t size = frames[h.frame].len;
                    iovec iov[2] = {{header.data(), header.size()},
                                    {payload.data(), size - header.size()}};
                    ssize_t put = writev(conns[h.conn].tx, iov, 2);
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
    for (int i = 0; i < n; i += probe_every)
        for (size_t f = 0; f < frames.size(); ++f)
            if (frames[f].video && conns[i].got[f] != Clock::time_point())
                us.push_back(
                    std::chrono::duration<double, std::micro>(conns[i].got[f] - conns[i].sent[f])
                        .count());
    std::sort(us.begin(), us.end());
    double cpu = 0;
    for (double c : write_cpu)
        cpu += c;
    if (us.empty()) {
        printf("loopback burst: no frame arrived\n");
        return 1;
    }
    printf(
        "loopback burst, %d connections x %s frames for %u s, every "
        "connection's frame at the same instant, %d writer thread(s): latency handed -> read, "
        "%zu of %zu video frames of %d probed connections: p50 %.0f us, p99 %.0f us, max %.0f "
        "us; write %.1f us of CPU per frame\n",
        n, sample.c_str(), seconds, writers, us.size(),
        video * ((n + probe_every - 1) / probe_every), (n + probe_every - 1) / probe_every,
        us[us.size() / 2], us[us.size() * 99 / 100], us.back(),
        1e6 * cpu / (static_cast<double>(n) * frames.size()));
    for (Conn& c : conns) {
        close(c.tx);
        close(c.rx);
    }
    return 0;
}
