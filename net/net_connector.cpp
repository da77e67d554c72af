#include "net/net_connector.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "core/logger.h"
#include "net/dns_service.h"
#include "net/net_engine.h"
#include "net/net_tls.h"
#include "net/net_transmission.h"

namespace kestrel {

namespace {

std::mutex g_mutex;
bool g_init = false;
std::vector<SharedPtr<NetEngine>> g_engines;
SharedPtr<DnsService> g_dns;
unsigned long g_max_sockets = NetEngine::kDefaultMaxSockets;
unsigned g_threads = 1;

// A connector id names its engine and the engine's own id: engine k's local
// id n is (n - 1) * K + k + 1, so ids stay unique, never reused, and 1..255
// for one engine exactly as before.
unsigned long global_id(unsigned long local, unsigned k, unsigned count) {
    return local == 0 ? 0 : (local - 1) * count + k + 1;
}

SharedPtr<NetEngine> engine_of(unsigned long id, unsigned long* local) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (id == 0 || g_engines.empty()) {
        return SharedPtr<NetEngine>();
    }
    unsigned long count = g_engines.size();
    *local = (id - 1) / count + 1;
    return g_engines[(id - 1) % count];
}

bool query(unsigned long id, SharedPtr<NetSocket>& out) {
    unsigned long local = 0;
    SharedPtr<NetEngine> e = engine_of(id, &local);
    return e && e->Query(local, out);
}

// Connects the socket waiting on a name once the name is resolved.
class NetConnectorDns : public DnsProtocolResult {
  public:
    explicit NetConnectorDns(unsigned long id) : id_(id) {}
    void OnResult(int code, const std::string& ip, unsigned short port,
                  unsigned long timeout_ms) override {
        SharedPtr<NetSocket> socket;
        if (!query(id_, socket)) {
            return;  // closed while its name was being looked up
        }
        if (code != DNS_RESULT_OK) {
            KS_LOGE("Dns parse failed, ret = %d \n", code);
            socket->Close();
            return;
        }
        socket->SetRemoteIp(ip, port);
        socket->Connect(timeout_ms);
    }

  private:
    unsigned long id_;
};

}  // namespace

int NetConnector::Start() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_init) {
        return 0;
    }
    std::vector<SharedPtr<NetEngine>> engines;
    for (unsigned k = 0; k < g_threads; ++k) {
        SharedPtr<NetEngine> e(new NetEngine(g_max_sockets));
        char name[24];
        snprintf(name, sizeof(name), "ks-net%u", k);
        e->SetName(name);
        if (e->Start() < 0) {
            KS_LOGE("Network engine start failed");
            for (auto& started : engines) {
                started->Stop(true);
            }
            return -1;
        }
        engines.push_back(e);
    }
    SharedPtr<DnsService> dns(new DnsService);
    dns->Start();
    g_engines = engines;
    g_dns = dns;
    g_init = true;
    return 0;
}

void NetConnector::Stop() {
    std::vector<SharedPtr<NetEngine>> engines;
    SharedPtr<DnsService> dns;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_init) {
            return;
        }
        g_init = false;
        engines = g_engines;
        dns = g_dns;
    }
    // Handlers told of their disconnect may call back into the connector,
    // so the lock is not held while the engines wind down.
    for (auto& e : engines) {
        e->Stop(true);
    }
    dns->Stop();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_engines.clear();
    g_dns = SharedPtr<DnsService>();
}

int NetConnector::SetMaxSockets(unsigned long n) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (n == 0 || n > NetEngine::kMaxSocketsLimit || g_init) {
        KS_LOGE("Socket limit %lu refused%s", n, g_init ? ", connector running" : "");
        return -1;
    }
    g_max_sockets = n;
    return 0;
}

unsigned long NetConnector::GetMaxSockets() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_max_sockets;
}

bool NetConnector::IsStarted() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_init;
}

unsigned long NetConnector::Create(SharedPtr<NetSocketHandler> handler, int protocol,
                                   const char* ca, unsigned long ca_len) {
    // The socket goes to the engine holding fewest, so streams spread over
    // the threads; the limit counts every engine's sockets together.
    SharedPtr<NetEngine> e;
    unsigned k = 0, count = 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        count = static_cast<unsigned>(g_engines.size());
        unsigned long held = 0, fewest = 0;
        for (unsigned i = 0; i < count; ++i) {
            unsigned long n = g_engines[i]->GetSocketCount();
            held += n;
            if (i == 0 || n < fewest) {
                fewest = n;
                k = i;
            }
        }
        if (count != 0 && held >= g_max_sockets) {
            KS_LOGE("Too many sockets, count = %lu, refused", held);
            return 0;
        }
        if (count != 0) {
            e = g_engines[k];
        }
    }
    if (!e) {
        KS_LOGE("Connector is not started");
        return 0;
    }
    SharedPtr<NetSocket> socket;
    if (ca != nullptr && ca_len != 0) {
        NetTransmissionSecurity* tls = new NetTransmissionSecurity(handler);
        // A failed set-up still yields a socket: it closes with a socket
        // error on its first write step, so the handler hears of it.
        tls->Init(ca, ca_len);
        socket = SharedPtr<NetSocket>(tls);
    } else {
        socket = SharedPtr<NetSocket>(new NetTransmission(handler));
    }
    socket->SetConnectProtocol(protocol);
    return global_id(e->Add(socket), k, count);
}

void NetConnector::Connect(unsigned long id, const std::string& host, unsigned short port,
                           unsigned long timeout_ms) {
    SharedPtr<NetSocket> socket;
    if (!query(id, socket)) {
        KS_LOGE("Connect on an unknown socket, id = %lu", id);
        return;
    }
    socket->SetServerName(host);
    if (NetSocketCommon::IpValid(host)) {
        socket->SetRemoteIp(host, port);
        socket->Connect(timeout_ms);
        return;
    }
    SharedPtr<DnsService> dns;
    unsigned long local = 0;
    SharedPtr<NetEngine> e = engine_of(id, &local);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        dns = g_dns;
    }
    if (!dns || !dns->IsStarted()) {
        KS_LOGE("Dns parse failed, ret = %d \n", DNS_RESULT_NO_ANSWER);
        socket->Close();
        return;
    }
    dns->GetAddrInfo(host, port, timeout_ms, e,
                     SharedPtr<DnsProtocolResult>(new NetConnectorDns(id)));
}

long NetConnector::Send(unsigned long id, const char* data, unsigned long len) {
    SharedPtr<NetSocket> socket;
    if (!query(id, socket)) {
        return -1;
    }
    return socket->Send(data, len);
}

long NetConnector::Pending(unsigned long id) {
    SharedPtr<NetSocket> socket;
    if (!query(id, socket)) {
        return -1;
    }
    return socket->Pending();
}

long NetConnector::Outstanding(unsigned long id) {
    SharedPtr<NetSocket> socket;
    if (!query(id, socket)) {
        return -1;
    }
    return socket->Outstanding();
}

void NetConnector::Close(unsigned long id) {
    SharedPtr<NetSocket> socket;
    if (query(id, socket)) {
        socket->Close();
    }
}

void NetConnector::SetLogInfo(unsigned long id, const std::string& info) {
    SharedPtr<NetSocket> socket;
    if (query(id, socket)) {
        socket->SetLogInfo(info);
    }
}

void NetConnector::SetKeepAlive(unsigned long id, int idle_s, int interval_s, int count) {
    SharedPtr<NetSocket> socket;
    if (query(id, socket)) {
        socket->SetKeepAlive(idle_s, interval_s, count);
    }
}

void NetConnector::SetRetransmitBound(unsigned long id, int rto_max_ms, int user_timeout_ms) {
    SharedPtr<NetSocket> socket;
    if (query(id, socket)) {
        socket->SetRetransmitBound(rto_max_ms, user_timeout_ms);
    }
}

void NetConnector::SetSendBound(unsigned long id, int sndbuf_bytes, int notsent_lowat_bytes) {
    SharedPtr<NetSocket> socket;
    if (query(id, socket)) {
        socket->SetSendBound(sndbuf_bytes, notsent_lowat_bytes);
    }
}

void NetConnector::RequestWrite(unsigned long id) {
    SharedPtr<NetSocket> socket;
    if (query(id, socket)) {
        socket->RequestWrite();
    }
}

void NetConnector::SetTimer(unsigned long id, unsigned long delay_ms) {
    SharedPtr<NetSocket> socket;
    if (query(id, socket)) {
        socket->SetTimer(delay_ms);
    }
}

void NetConnector::SetTrustAnchorOverride(const std::string& pem) {
    net_tls_set_anchor_override(pem);
}

SharedPtr<NetSocket> NetConnector::Find(unsigned long id) {
    SharedPtr<NetSocket> socket;
    query(id, socket);
    return socket;
}

unsigned long NetConnector::SocketCount() {
    std::vector<SharedPtr<NetEngine>> engines;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        engines = g_engines;
    }
    unsigned long n = 0;
    for (auto& e : engines) {
        n += e->GetSocketCount();
    }
    return n;
}

unsigned NetConnector::GetThreads() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_threads;
}

int NetConnector::SetThreads(unsigned n) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (n == 0 || n > kMaxThreads || g_init) {
        KS_LOGE("Network threads %u refused%s", n, g_init ? ", connector running" : "");
        return -1;
    }
    g_threads = n;
    return 0;
}

}  // namespace kestrel
