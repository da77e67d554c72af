// A socket's descriptor: 0 is a real one (a daemon with stdin closed gets it first).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "net/net_transmission.h"
#include "net_test_util.h"

using namespace kestrel;
using namespace kestrel_test;

namespace {

class AdoptingSocket : public NetTransmission {
  public:
    explicit AdoptingSocket(SharedPtr<RecordingHandler> h) : NetTransmission(h) {}
    void Adopt(int fd) { fd_ = fd; }
};

}  // namespace

TEST(NetSocketFd, DescriptorZeroIsClosedWithItsSocket) {
    SharedPtr<RecordingHandler> handler(new RecordingHandler);
    EXPECT_EQ(-1, AdoptingSocket(handler).GetFd()) << "none is -1, not 0";

    int saved = dup(0);
    int p[2];
    ASSERT_EQ(0, pipe(p));
    ASSERT_EQ(0, dup2(p[0], 0));
    close(p[0]);
    for (bool disconnect : {false, true}) {
        ASSERT_EQ(0, dup2(p[1], 0));
        {
            AdoptingSocket s(handler);
            s.Adopt(0);
            if (disconnect) {
                s.RealDisconnect();
                EXPECT_EQ(-1, s.GetFd());
            }
        }
        EXPECT_EQ(-1, fcntl(0, F_GETFD)) << "descriptor 0 left open, disconnect " << disconnect;
    }
    close(p[1]);
    dup2(saved, 0);
    close(saved);
}

namespace {

// A loopback TCP connection whose receiving end takes little and reads nothing.
bool Connected(int* client, int* server) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bool ok = bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              listen(listener, 1) == 0 &&
              getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    *client = socket(AF_INET, SOCK_STREAM, 0);
    ok = ok && connect(*client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    *server = ok ? accept(listener, nullptr, nullptr) : -1;
    close(listener);
    return ok && *server >= 0;
}

int IntOption(int fd, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    return getsockopt(fd, level, name, &v, &len) == 0 ? v : -1;
}

}  // namespace

// The kernel's buffers of a live connection are bounded when asked, also once
// connected (at the next write), and what it holds unacknowledged is seen.
TEST(NetSocketFd, SendBoundReachesTheKernelAndItsQueueIsSeen) {
    int client = -1, server = -1;
    ASSERT_TRUE(Connected(&client, &server));
    SharedPtr<RecordingHandler> handler(new RecordingHandler);
    AdoptingSocket s(handler);
    s.Adopt(client);
    s.SetState(SOCKET_CONNECTED);
    const int default_sndbuf = IntOption(client, SOL_SOCKET, SO_SNDBUF);
    s.SetSendBound(0, 5000);
    s.RealWrite();
    EXPECT_EQ(default_sndbuf, IntOption(client, SOL_SOCKET, SO_SNDBUF));  // 0 leaves it
    EXPECT_EQ(5000, IntOption(client, IPPROTO_TCP, TCP_NOTSENT_LOWAT));
    s.SetSendBound(20000, 0);
    s.RealWrite();
    EXPECT_EQ(40000, IntOption(client, SOL_SOCKET, SO_SNDBUF));  // the kernel doubles it
    EXPECT_EQ(5000, IntOption(client, IPPROTO_TCP, TCP_NOTSENT_LOWAT));
    // The retransmission cap (44: TCP_RTO_MAX_MS, on kernels that have it) and
    // the user timeout that keeps a silent link's connection as long as before.
    int rto_max_before = -1;
    socklen_t len = sizeof rto_max_before;
    const bool has_rto_max = getsockopt(client, IPPROTO_TCP, 44, &rto_max_before, &len) == 0;
    s.SetRetransmitBound(1000, 30000);
    s.RealWrite();
    EXPECT_EQ(30000, IntOption(client, IPPROTO_TCP, TCP_USER_TIMEOUT));
    if (has_rto_max) {
        EXPECT_EQ(1000, IntOption(client, IPPROTO_TCP, 44));
    }
    EXPECT_EQ(40000, IntOption(client, SOL_SOCKET, SO_SNDBUF));  // the send bound stays

    EXPECT_EQ(0, s.KernelQueued());
    std::vector<char> bytes(200000, 'x');
    ASSERT_EQ(0, fcntl(client, F_SETFL, O_NONBLOCK));
    ASSERT_GT(write(client, bytes.data(), bytes.size()), 0);
    EXPECT_GT(s.KernelQueued(), 0);
    s.RealDisconnect();
    close(server);
}
