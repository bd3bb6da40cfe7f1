// One simulated machine's hosts: several clients of the client library on
// the machine's LServer, all in one repository and in BNET, each sending
// numbered notifications on a schedule and recording every broadcast and
// state it sees, with wall-clock times (the same clock on every simulated
// machine of one host). The cluster scripts read the records.
//
//   cluster_peer --port P --machine NAME --clients N --repos R --server S
//                --count K --interval-ms I --go FILE --stop FILE --out FILE
//                [--stop-sending FILE] [--max-seconds S]
//
// It waits until FILE --go exists (so that every machine starts together),
// sends K rounds (or until FILE --stop-sending exists), one every I ms,
// each client in its own slot of the round, writes FILE --out + ".sent",
// and records until FILE --stop exists; it gives up after --max-seconds
// (default 120) in any case.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "tarnlclient61/TarnClient.h"

namespace {

int64_t NowUs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool Exists(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

const char* Word(int state) {
    switch (state) {
    case BNET: return "BNET";
    case BLOCAL: return "BLOCAL";
    case BOFF: return "BOFF";
    default: return "BINOP";
    }
}

struct Receipt {
    std::string text;
    int64_t at;
};

// What one client saw: broadcasts come on its listener thread.
class Recorder : public CTarnClientCustomer {
public:
    void BroadcastReceived(CString& strText) override {
        const int64_t at = NowUs();
        std::lock_guard<std::mutex> lock(m_lock);
        m_got.push_back({std::string(strText.GetString(), static_cast<size_t>(strText.GetLength())), at});
    }
    std::vector<Receipt> Take() {
        std::lock_guard<std::mutex> lock(m_lock);
        return std::move(m_got);
    }

private:
    std::mutex m_lock;
    std::vector<Receipt> m_got;
};

class Client : public CTarnClient {
public:
    Client(Recorder* r, int port) : CTarnClient(r, port) {}
    int State() const { return m_nState.load(); }
};

struct Host {
    Recorder recorder;
    std::unique_ptr<Client> client;
    int last = -1;
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"cluster_peer: one simulated machine's clients"};
    int port = 7061, clients = 5, count = 10, intervalMs = 200, maxSeconds = 120;
    std::string machine = "m", repos = "cl", server, go, stop, stopSending, out;
    app.add_option("--port", port)->check(CLI::Range(1, 65535));
    app.add_option("--machine", machine)->required();
    app.add_option("--clients", clients)->check(CLI::Range(1, 1000));
    app.add_option("--repos", repos);
    app.add_option("--server", server)->required();
    app.add_option("--count", count)->check(CLI::Range(0, 1000000));
    app.add_option("--interval-ms", intervalMs)->check(CLI::Range(1, 60000));
    app.add_option("--go", go)->required();
    app.add_option("--stop", stop)->required();
    app.add_option("--stop-sending", stopSending);
    app.add_option("--out", out)->required();
    app.add_option("--max-seconds", maxSeconds)->check(CLI::Range(1, 3600));
    CLI11_PARSE(app, argc, argv);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(maxSeconds);
    auto late = [&] { return std::chrono::steady_clock::now() > deadline; };

    std::vector<Host> hosts(static_cast<size_t>(clients));
    std::mutex statesLock;
    std::vector<std::string> states;  // "state C TIME WORD"
    for (size_t i = 0; i < hosts.size(); ++i) {
        hosts[i].client = std::make_unique<Client>(&hosts[i].recorder, port);
        if (hosts[i].client->State() == BINOP) {
            std::fprintf(stderr, "cluster_peer %s: client %zu has no LServer on port %d\n", machine.c_str(), i, port);
            return 1;
        }
        CString r(repos.c_str()), s(server.c_str()), a(machine.c_str()), b(std::to_string(i).c_str());
        hosts[i].client->Attach(a, b);
        hosts[i].client->SetRepos(r);
        hosts[i].client->SelectServer(s);
        hosts[i].client->SetState(BNET);
    }

    // Every state change, seen by polling: the client tells its host nothing.
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
        while (watching) {
            for (size_t i = 0; i < hosts.size(); ++i) {
                const int st = hosts[i].client->State();
                if (st == hosts[i].last) continue;
                hosts[i].last = st;
                std::lock_guard<std::mutex> lock(statesLock);
                states.push_back("state " + std::to_string(i) + " " + std::to_string(NowUs()) + " " + Word(st));
            }
            struct timespec ts{0, 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
    });

    while (!Exists(go) && !late()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    std::vector<std::string> sent;
    const auto start = std::chrono::steady_clock::now();
    auto enough = [&] { return late() || Exists(stop) || (!stopSending.empty() && Exists(stopSending)); };
    for (int round = 0; round < count && !enough(); ++round) {
        for (size_t i = 0; i < hosts.size(); ++i) {
            // Each client in its own slot of the round, so that sends spread out.
            std::this_thread::sleep_until(start + std::chrono::microseconds(
                                                      (int64_t(round) * intervalMs * 1000) +
                                                      int64_t(i) * intervalMs * 1000 / int64_t(hosts.size())));
            const int64_t at = NowUs();
            const int state = hosts[i].client->State();
            const std::string text = machine + " " + std::to_string(i) + " " + std::to_string(round) + " " +
                                     std::to_string(at);
            CString t(text.c_str());
            hosts[i].client->NotifyAll(t, 0);
            sent.push_back("sent " + std::to_string(i) + " " + std::to_string(round) + " " + std::to_string(at) + " " +
                           Word(state));
        }
    }
    std::ofstream(out + ".sent") << sent.size() << "\n";
    while (!Exists(stop) && !late()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    watching = false;
    watcher.join();
    std::ofstream o(out);
    o << "machine " << machine << " " << hosts.size() << "\n";
    for (auto& line : sent) o << line << "\n";
    for (auto& line : states) o << line << "\n";
    for (size_t i = 0; i < hosts.size(); ++i) {
        const int final = hosts[i].client->State();
        hosts[i].client.reset();  // joins its listener: nothing more arrives
        for (auto& r : hosts[i].recorder.Take()) o << "recv " << i << " " << r.at << " " << r.text << "\n";
        o << "final " << i << " " << Word(final) << "\n";
    }
    o.close();
    return late() ? 2 : 0;
}
