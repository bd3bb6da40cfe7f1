// Constructs a client on a port where nobody listens, with no launcher on
// the search path, and reports what the diagnostics lines said.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "peldg61/Peldg.h"
#include "tarnlclient61/TarnClient.h"

namespace {

class Host : public CTarnClientCustomer {
public:
    void BroadcastReceived(CString& strText) override { std::printf("broadcast: %s\n", strText.GetString()); }
};

bool g_failed = false;

void Sink(void*, int kind, const char*, int, const char* text) {
    if (kind == PELDG_KIND_TRACE && std::strstr(text, "*** FAILED ***")) g_failed = true;
}

}  // namespace

int main(int argc, char** argv) {
    int port = argc > 1 ? std::atoi(argv[1]) : 7061;
    PeldgSetSink(&Sink, nullptr);
    Host host;
    {
        CTarnClient client(&host, port);
        CString text("hello");
        client.NotifyAll(text, 1);
    }
    PeldgSetSink(nullptr, nullptr);
    std::printf(g_failed ? "no LServer: the client reported it\n" : "connected\n");
    return 0;
}
