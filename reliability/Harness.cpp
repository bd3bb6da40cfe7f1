#include "Harness.h"

#include <cstdlib>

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

void JoinLocal(Client& c, const std::string& repos) {
    CString r(repos.c_str());
    c.SetRepos(r);
    c.SetState(BNET);
}

bool WaitJoined(const std::vector<Client*>& clients, Ms bound) {
    return WaitUntil(
        [&] {
            for (Client* c : clients)
                if (c->State() != BLOCAL) return false;
            return true;
        },
        bound);
}

}  // namespace rel
