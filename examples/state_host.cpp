// A host that watches its client's state: it asks for BNET, prints every
// change with its reason as the observer reports it, and exits when the
// link ends (`tarn stop` in another terminal ends it).
//   ./state_host [PORT]
// Exit status: 0 once a link that was up has ended, 1 when there was none.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "tarnlclient61/TarnClient.h"

namespace {

const char* StateName(int state) {
    const char* word = BcStateWord(state);
    return word ? word : "BINOP";
}

const char* ReasonName(int reason) {
    switch (reason) {
    case TARN_REASON_LSERVER: return "the LServer sent it";
    case TARN_REASON_HOST: return "this host asked for it";
    case TARN_REASON_CLOSED: return "the LServer closed the link";
    case TARN_REASON_RECV_FAILED: return "a receive failed";
    case TARN_REASON_TOO_LONG: return "the LServer sent too long a message";
    case TARN_REASON_ERROR: return "an error in a callback";
    case TARN_REASON_DESTROYED: return "the client is being destroyed";
    default: return "reconnection";
    }
}

class Host : public CTarnClientCustomer, public CTarnStateObserver {
public:
    void BroadcastReceived(CString& strText) override { std::printf("got: %s\n", strText.GetString()); }

    // One call at a time, on the listener thread or the one that called
    // SetState: only record and print here.
    void StateChanged(int nState, int nReason) override {
        std::printf("state %s (%s)\n", StateName(nState), ReasonName(nReason));
        std::fflush(stdout);
        std::lock_guard<std::mutex> g(m_lock);
        if (nState == BINOP) m_ended = true;
        m_changed.notify_all();
    }

    void WaitForTheEnd() {
        std::unique_lock<std::mutex> g(m_lock);
        m_changed.wait(g, [this] { return m_ended; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_ended = false;
};

}  // namespace

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 7061;
    Host host;
    CTarnClient client(&host, port);
    std::printf("connected: state %s\n", StateName(client.GetState()));
    if (client.GetState() == BINOP) {
        std::fprintf(stderr, "state_host: no LServer on port %d\n", port);
        return 1;
    }
    client.SetStateObserver(&host);
    CString repos("demo");
    client.SetRepos(repos);
    client.SetState(BNET);  // without a broker link the LServer answers BLOCAL
    host.WaitForTheEnd();
    return 0;
}
