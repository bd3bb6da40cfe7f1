/*
 * Starts the tests' LServer, watches clients by polling, and reads the server's loop counters over
 * its Unix control socket. Constructing an LServer puts its port in the process environment, so it
 * comes before any client that may have to launch one. JoinLocal makes the requests and WaitJoined
 * then polls until the clients show BLOCAL. Broadcast callbacks and waiting tests meet in
 * Counter's atomic count; kept texts are under its mutex.
 */
#include "Harness.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "ControlPath.h"

#ifndef REL_CLIENTS
#error REL_CLIENTS and REL_CYCLES come from the build
#endif

namespace rel {

int ScaledClients() { return REL_CLIENTS; }
int ScaledCycles() { return REL_CYCLES; }
Ms Scaled(Ms bound) { return bound * REL_SLOWER; }

namespace {

tk::LServerOptions Options() {
    tk::LServerOptions o;
    o.idleExit = 60;
    return o;
}

}  // namespace

LServer::LServer() : tk::LServer(Options()) {
    setenv("TARN_LSERVER_PORT", std::to_string(Port()).c_str(), 1);
    setenv("TARN_LSERVER_IDLE_EXIT", "10", 1);
}

void Counter::BroadcastReceived(CString& strText) {
    if (m_keep) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_texts.emplace_back(strText.GetString(), static_cast<size_t>(strText.GetLength()));
    }
    // Raised after the text is stored, so once WaitFor(n) succeeds on a keeping Counter, Texts()
    // holds at least n entries.
    m_count.fetch_add(1);
}

std::vector<std::string> Counter::Texts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_texts;
}

bool Counter::WaitFor(size_t n, Ms bound) const {
    return WaitUntil([&] { return Count() >= n; }, bound);
}

bool Client::WaitState(int s, Ms bound) const {
    return WaitUntil([&] { return State() == s; }, bound);
}

namespace {

bool Field(const std::string& json, const char* key, uint64_t* out) {
    // The quotes and colon make the whole key match; strtoull stops at the first non-digit, so
    // "reads":12, gives 12.
    const std::string k = std::string("\"") + key + "\":";
    const size_t at = json.find(k);
    if (at == std::string::npos) return false;
    *out = std::strtoull(json.c_str() + at + k.size(), nullptr, 10);
    return true;
}

}  // namespace

bool ReadCounts(int port, LoopCounts* out) {
    std::string error;
    const std::string path = control::SocketPath(port, &error);
    if (path.empty()) return false;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    // Bounds each read to five seconds, so a silent server ends the loop below instead of hanging
    // the test.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string json;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && write(fd, "status json\n", 12) == 12) {
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) json.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    const size_t at = json.find("\"counters\":");
    if (at == std::string::npos) return false;
    // Drops what precedes the counters, so that a key of the same name earlier in the status
    // cannot match.
    json.erase(0, at);
    return Field(json, "reads", &out->reads) && Field(json, "writes", &out->writes) &&
           Field(json, "wakeups", &out->wakeups) && Field(json, "passes", &out->passes) &&
           Field(json, "deliveries", &out->deliveries) && Field(json, "handoffs", &out->handoffs);
}

void JoinLocal(Client& c, const std::string& repos) {
    CString r(repos.c_str());
    c.SetRepos(r);
    c.SetState(BNET);
}

bool WaitJoined(const std::vector<Client*>& clients, Ms bound) {
    return WaitUntil(
        [&] {
            // Every poll checks the clients afresh; an empty list counts as joined.
            for (Client* c : clients)
                if (c->State() != BLOCAL) return false;
            return true;
        },
        bound);
}

}  // namespace rel
