// The smallest host: connects to the LServer on port 7061 (or the one
// given), launching it when nobody answers, and sends one notification to
// every other client of repository "demo".
//   tarn listen -r demo -C 1 &   # in another terminal: prints "hello"
//   ./minimal_host
#include <cstdio>
#include <cstdlib>

#include "tarnlclient61/TarnClient.h"

class Host : public CTarnClientCustomer {
public:
    // Runs on the client's listener thread.
    void BroadcastReceived(CString& strText) override { std::printf("got: %s\n", strText.GetString()); }
};

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 7061;
    Host host;
    CTarnClient client(&host, port);  // connects; launches the LServer if needed
    CString repos("demo"), text(argc > 2 ? argv[2] : "hello");
    client.SetRepos(repos);
    client.SetState(BLOCAL);          // receive broadcasts, keep them on this machine
    client.NotifyAll(text, 1);        // to every other client of the repository
    return 0;
}                                     // destroying the client closes the link
