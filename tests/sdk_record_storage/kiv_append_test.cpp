// An append to the object store over a link slower than the reply bound: it
// must go on while the store keeps taking bytes, and end once it stops.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "log_capture.h"
#include "net/net_connector.h"
#include "sdk/storage/kiv_upload_append.h"

using namespace kestrel;

namespace {

// A plain-TCP store that takes the body `chunk` bytes every `pace`, and,
// unless told to go silent first, answers with the next position.
class SlowStore {
  public:
    SlowStore(size_t chunk, std::chrono::milliseconds pace, size_t silent_after)
        : chunk_(chunk), pace_(pace), silent_after_(silent_after) {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        int small = 16 * 1024;  // the kernel must not swallow the body for us
        setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a));
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        EXPECT_EQ(0, listen(listen_, 1));
        thread_ = std::thread([this] { Serve(); });
    }
    ~SlowStore() {
        stop_ = true;
        thread_.join();
        close(listen_);
    }

    unsigned short port = 0;
    std::atomic<size_t> body_read{0};

  private:
    bool Wait(int fd) {
        pollfd p{fd, POLLIN, 0};
        while (!stop_) {
            if (poll(&p, 1, 50) > 0)
                return true;
        }
        return false;
    }
    void Serve() {
        if (!Wait(listen_))
            return;
        int fd = accept(listen_, nullptr, nullptr);
        std::string head;
        char buf[64 * 1024];
        while (head.find("\r\n\r\n") == std::string::npos && Wait(fd)) {
            ssize_t n = recv(fd, buf, 1, 0);  // byte by byte: no body read early
            if (n <= 0)
                break;
            head.append(buf, 1);
        }
        size_t at = head.find("Content-Length: ");
        size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
        while (body_read < length && !stop_) {
            if (body_read >= silent_after_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            std::this_thread::sleep_for(pace_);
            ssize_t n = recv(fd, buf, std::min(chunk_, length - body_read.load()), MSG_DONTWAIT);
            if (n == 0)
                break;
            if (n > 0)
                body_read += static_cast<size_t>(n);
        }
        if (body_read == length) {
            std::string reply =
                "HTTP/1.1 200 OK\r\nx-kiv-next-append-position: " + std::to_string(length) +
                "\r\nContent-Length: 0\r\n\r\n";
            send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        while (!stop_)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        close(fd);
    }

    size_t chunk_;
    std::chrono::milliseconds pace_;
    size_t silent_after_;
    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Appends its body as soon as the connection is up: on the engine thread,
// where the owner of an upload appends.
class Results : public KivUploadHandler {
  public:
    void OnConnect() override {
        up->SetObject("o.flv");
        Set(queued, up->Append(body.data(), body.size()));
    }
    void OnResult(int r) override { Set(result, r); }
    void OnWrite() override {}
    void OnClose(int) override { Set(closed, true); }

    template <typename T, typename V>
    void Set(T& field, V v) {
        std::lock_guard<std::mutex> lock(mutex);
        field = v;
        cv.notify_all();
    }
    template <typename F>
    bool Wait(F done, int seconds) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(seconds), done);
    }

    std::mutex mutex;
    std::condition_variable cv;
    KivUploadAppend* up = nullptr;
    std::string body;
    int queued = 1;  // not yet
    bool closed = false;
    int result = 1;  // none yet
};

class KivAppendSlowLink : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(0, NetConnector::Start()); }
    static void TearDownTestSuite() { NetConnector::Stop(); }
    void SetUp() override {
        saved_ = kiv_append_limits();
        KivAppendLimits limits = saved_;
        limits.reply_ms = 300;
        kiv_append_set_limits(limits);
    }
    void TearDown() override { kiv_append_set_limits(saved_); }

    KivAppendLimits saved_;
};

TEST_F(KivAppendSlowLink, AnAppendGoesOnWhileTheStoreTakesBytesAndEndsWhenItStops) {
    const size_t kBody = 768 * 1024;  // the socket queue takes up to 1 MiB
    struct Case {
        const char* name;
        size_t silent_after;
        int result;
        const char* log;
    } cases[] = {
        // Over a second for the whole body: several times the reply bound.
        {"slow", kBody, 0, nullptr},
        {"stops", 256 * 1024, -1, "the store took no byte of it for the reply bound"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kestrel_test::LogCapture log;
        SlowStore store(64 * 1024, std::chrono::milliseconds(50), c.silent_after);
        SharedPtr<Results> results(new Results);
        SharedPtr<KivUploadAppend> up = KivUploadAppend::Create(results, nullptr, 0);
        ASSERT_TRUE(up);
        KivUploadIdentify id;
        id.file_name_prefix_ = "p/";
        id.access_key_ = "ak";
        id.access_secret_ = "secret";
        id.sts_token_ = "token";
        id.endpoint_ = "127.0.0.1:" + std::to_string(store.port);
        id.bucket_name_ = "b";
        id.content_type_ = "video/x-flv";
        results->up = up.get();
        results->body.assign(kBody, 'x');
        ASSERT_EQ(0, up->Connect(store.port, id));
        ASSERT_TRUE(results->Wait([&] { return results->queued != 1; }, 5));
        ASSERT_EQ(0, results->queued);
        ASSERT_TRUE(results->Wait([&] { return results->result != 1; }, 20));
        EXPECT_EQ(c.result, results->result);
        if (c.result == 0) {
            EXPECT_EQ(kBody, store.body_read.load());
            EXPECT_EQ(kBody, up->Position());
        } else {
            EXPECT_TRUE(log.Contains(c.log));
            EXPECT_LT(store.body_read.load(), kBody);
        }
        up->Close();
        results->Wait([&] { return results->closed; }, 5);
    }
}

}  // namespace
