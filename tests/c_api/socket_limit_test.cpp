// ks_set_max_sockets and ks_set_net_threads: the socket limit and the number
// of network threads a firmware sets before ks_init are the ones the SDK's
// network engines use, and they cannot change under running engines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "net/net_connector.h"
#include "net/net_engine.h"
#include "sdk/sdk_fixture.h"

using namespace kestrel;

namespace {

class IdleHandler : public NetSocketHandler {
    void OnConnect() override {}
    void OnDisConnect(NetSocketDisconnectResult) override {}
    long OnData(const char*, unsigned long len) override { return static_cast<long>(len); }
    long OnWrite() override { return 0; }
};

// Notes the thread its connection came up on.
class ConnectHandler : public NetSocketHandler {
  public:
    void OnDisConnect(NetSocketDisconnectResult) override {}
    long OnData(const char*, unsigned long len) override { return static_cast<long>(len); }
    long OnWrite() override { return 0; }
    void OnConnect() override {
        std::lock_guard<std::mutex> l(mu);
        thread = std::this_thread::get_id();
        ++fired;
        cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    std::thread::id thread;
    int fired = 0;
};

class SocketLimitTest : public kestrel_test::SdkTest {
  protected:
    void TearDown() override {
        SdkTest::TearDown();
        ks_set_max_sockets(NetEngine::kDefaultMaxSockets);
        ks_set_net_threads(1);
    }
};

TEST_F(SocketLimitTest, OutOfRangeIsRefusedAndTheLimitStays) {
    ASSERT_EQ(0, ks_set_max_sockets(40));
    for (uint32_t n : {0u, (1u << 20) + 1, 0xffffffffu})
        EXPECT_EQ(-1, ks_set_max_sockets(n)) << n;
    EXPECT_EQ(40ul, NetConnector::GetMaxSockets());
    EXPECT_EQ(0, ks_set_max_sockets(1u << 20));
}

TEST_F(SocketLimitTest, AnInitRefusedForItsInputStartsNothing) {
    ASSERT_EQ(-1, ks_init(nullptr, nullptr, nullptr));
    EXPECT_EQ(0, ks_set_max_sockets(300)) << "the refused ks_init left the connector running";
}

TEST_F(SocketLimitTest, LimitSetBeforeInitIsTheEnginesAndHoldsWhileRunning) {
    const unsigned long limit = NetEngine::kDefaultMaxSockets + 45;
    ASSERT_EQ(0, ks_set_max_sockets(static_cast<uint32_t>(limit)));
    ASSERT_EQ(0, Init());

    // Sockets the SDK holds itself count too: fill what is left.
    SharedPtr<NetSocketHandler> handler(new IdleHandler);
    std::vector<unsigned long> ids;
    for (unsigned long id; ids.size() <= limit &&
                           (id = NetConnector::Create(handler, NET_PROTOCOL_TCP, nullptr, 0)) != 0;)
        ids.push_back(id);
    EXPECT_EQ(limit, NetConnector::SocketCount());

    log_.Clear();
    EXPECT_EQ(-1, ks_set_max_sockets(500));
    EXPECT_TRUE(log_.Contains("Socket limit 500 refused, connector running"));
    EXPECT_EQ(limit, NetConnector::GetMaxSockets());
    for (unsigned long id : ids)
        NetConnector::Close(id);

    // After ks_destroy the next ks_init may have another.
    ASSERT_EQ(0, ks_destroy());
    EXPECT_EQ(0, ks_set_max_sockets(64));
}

TEST_F(SocketLimitTest, NetThreadsShareTheLimitAndEachSocketStaysOnItsThread) {
    for (uint32_t n : {0u, NetConnector::kMaxThreads + 1u})
        EXPECT_EQ(-1, ks_set_net_threads(n)) << n;
    ASSERT_EQ(0, ks_set_net_threads(2));
    const unsigned long limit = 40;
    ASSERT_EQ(0, ks_set_max_sockets(static_cast<uint32_t>(limit)));
    ASSERT_EQ(0, Init());

    std::vector<SharedPtr<ConnectHandler>> handlers;
    std::vector<unsigned long> ids;
    for (;;) {
        SharedPtr<ConnectHandler> h(new ConnectHandler);
        unsigned long id = NetConnector::Create(h, NET_PROTOCOL_TCP, nullptr, 0);
        if (id == 0 || ids.size() > limit)
            break;
        handlers.push_back(h);
        ids.push_back(id);
    }
    EXPECT_EQ(limit, NetConnector::SocketCount()) << "the limit counts both threads' sockets";
    EXPECT_EQ(ids.size(), std::set<unsigned long>(ids.begin(), ids.end()).size());

    // Each id reaches its own socket, on one of exactly two threads. The
    // listener's backlog completes every handshake without an accept.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    ASSERT_EQ(0, listen(listener, 128));
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len));
    for (unsigned long id : ids)
        NetConnector::Connect(id, "127.0.0.1", ntohs(addr.sin_port), 5000);
    std::set<std::thread::id> threads;
    for (size_t i = 0; i < ids.size(); ++i) {
        ConnectHandler& h = *handlers[i];
        std::unique_lock<std::mutex> l(h.mu);
        h.cv.wait_for(l, std::chrono::seconds(5), [&] { return h.fired > 0; });
        EXPECT_EQ(1, h.fired) << "socket " << ids[i];
        threads.insert(h.thread);
    }
    EXPECT_EQ(2u, threads.size());

    log_.Clear();
    EXPECT_EQ(-1, ks_set_net_threads(3));
    EXPECT_TRUE(log_.Contains("Network threads 3 refused, connector running"));
    for (unsigned long id : ids)
        NetConnector::Close(id);
    close(listener);
    ASSERT_EQ(0, ks_destroy());
    EXPECT_EQ(0, ks_set_net_threads(1));
}

}  // namespace
