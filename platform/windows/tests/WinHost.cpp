// A host program: two clients in one process join one repository through
// the LServer on the given port, go BLOCAL and exchange a broadcast each
// way. Exits 0 when both arrived, 1 otherwise; every wait is bounded.
//   tarn_winhost.exe <port>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Faults.h"
#include "platform/windows/FaultsWin.h"
#include "tarnlclient61/TarnClient.h"

namespace {

class Host : public CTarnClientCustomer {
public:
    explicit Host(const char* name) : m_name(name) {}
    void BroadcastReceived(CString& strText) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_texts.emplace_back(strText.GetString(), static_cast<size_t>(strText.GetLength()));
        std::printf("%s received: %s\n", m_name, m_texts.back().c_str());
        std::fflush(stdout);
        m_cv.notify_all();
    }
    bool Has(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& t : m_texts)
            if (t == text) return true;
        return false;
    }
    // Waits a little for the text; false when it has not come.
    bool WaitFor(const std::string& text, std::chrono::milliseconds within) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, within, [&] {
            for (const auto& t : m_texts)
                if (t == text) return true;
            return false;
        });
    }

private:
    const char* m_name;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_texts;
};

// Sends until the receiver has it: the two clients' connections are not
// ordered against each other, so the first sends may reach the LServer
// before the receiver's repository and state do.
bool Exchange(CTarnClient& from, Host& to, const std::string& text) {
    CString s(text.c_str());
    for (int i = 0; i < 25; ++i) {
        from.NotifyAll(s, 1);
        if (to.WaitFor(text, std::chrono::milliseconds(200))) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tarn_winhost <port>\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    // Under Wine the host name resolves to the network address; this run
    // stays on loopback, where the LServer listens.
    const std::uint32_t loopback = ::htonl(INADDR_LOOPBACK);
    plat::faults::PinHostAddress(loopback);
    plat::faults::SubstituteHostAddress(loopback);

    Host hostA("A"), hostB("B");
    CTarnClient a(&hostA, port);
    CTarnClient b(&hostB, port);
    CString repos("winhost"), first("winhost"), second("A"), secondB("B");
    a.Attach(first, second);
    b.Attach(first, secondB);
    a.SetRepos(repos);
    b.SetRepos(repos);
    a.SetState(BLOCAL);
    b.SetState(BLOCAL);

    const bool ab = Exchange(a, hostB, "hello from A");
    const bool ba = Exchange(b, hostA, "hello from B");
    std::printf("A to B: %s, B to A: %s\n", ab ? "ok" : "MISSING", ba ? "ok" : "MISSING");
    return ab && ba ? 0 : 1;
}
