// A host that takes the client's diagnostics lines into its own log
// instead of letting them go to the configured output ($PELDG_TRACE), and
// tells its user plainly when there is no LServer.
//   ./diagnostics_host [PORT]
// Exit status: 0 when the client connected, 1 when it reported a failure.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "peldg61/Peldg.h"
#include "tarnlclient61/TarnClient.h"

namespace {

// The application's log. The sink is called one line at a time, from
// whichever thread writes (the host's or the client's listener thread).
struct AppLog {
    std::mutex lock;
    std::vector<std::string> lines;
    bool failed = false;
};

void Sink(void* context, int kind, const char* unit, int line, const char* text) {
    auto* log = static_cast<AppLog*>(context);
    std::string entry = kind == PELDG_KIND_DUMP ? std::string("dump ") + unit + ":" + std::to_string(line) + " "
                                                : std::string("trace ");
    entry += text;
    if (!entry.empty() && entry.back() == '\n') entry.pop_back();
    std::lock_guard<std::mutex> g(log->lock);
    if (std::strstr(text, "*** FAILED ***")) log->failed = true;
    log->lines.push_back(entry);
}

class Host : public CTarnClientCustomer {
public:
    void BroadcastReceived(CString& strText) override { std::printf("got: %s\n", strText.GetString()); }
};

}  // namespace

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 7061;
    AppLog log;
    PeldgSetSink(&Sink, &log);  // before the client: its connection attempt is logged too
    {
        Host host;
        CTarnClient client(&host, port);
        CString repos("demo"), text("hello from the diagnostics host");
        client.SetRepos(repos);
        client.SetState(BLOCAL);
        client.NotifyAll(text, 1);
    }
    PeldgSetSink(nullptr, nullptr);  // returns once no call of the sink runs
    for (const std::string& l : log.lines) std::printf("[tarn] %s\n", l.c_str());
    if (log.failed) {
        std::fprintf(stderr, "diagnostics_host: no LServer on port %d (see the [tarn] lines)\n", port);
        return 1;
    }
    std::printf("diagnostics_host: connected to the LServer on port %d and notified\n", port);
    return 0;
}
