// A host process for the fault tests, with the default signal handling
// (a SIGPIPE would end it). Every mode ends by itself within a bound.
//
//   rel_host long-send PORT BYTES   sends notifications of BYTES until the link
//                                   ends, a few more after that, then exits 0
//   rel_host stream PORT BYTES      sends notifications of BYTES until killed
// Both say "sending" once the first notification has gone out.
//   rel_host partial PORT           a raw connection that stops mid-frame of a
//                                   continued message and waits to be killed
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tarnlclient61/TarnClient.h"
#include "tarnmsg61/Frame.h"

namespace {

using Clock = std::chrono::steady_clock;
const auto kBound = std::chrono::seconds(30);

class Quiet : public CTarnClientCustomer {
    void BroadcastReceived(CString&) override {}
};

class Client : public CTarnClient {
public:
    using CTarnClient::CTarnClient;
    int State() const { return m_nState.load(); }
};

void Say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

int Send(int port, size_t bytes, bool untilDown) {
    Quiet quiet;
    Client client(&quiet, port);
    if (client.State() == BINOP) return 3;
    CString repos("rel-host");
    client.SetRepos(repos);
    client.SetState(BLOCAL);
    CString text(std::string(bytes, 'x').c_str());
    // Several host threads: while one is blocked in a send, the others wait
    // past the state gate, so the end of the link finds sends under way.
    std::atomic<long> sends{0};
    const auto end = Clock::now() + kBound;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            CString mine(text);
            while (Clock::now() < end && client.State() != BINOP) {
                client.NotifyAll(mine, 1);
                ++sends;
            }
        });
    // Said once a whole notification has gone out: the sending is under way.
    while (sends.load() == 0 && Clock::now() < end && client.State() != BINOP)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Say("sending");
    for (auto& t : threads) t.join();
    if (!untilDown || client.State() != BINOP) return 4;
    // Requests after the end of the link are dropped, not sent.
    for (int i = 0; i < 10; ++i) client.NotifyAll(text, 1);
    std::printf("survived after %ld sends\n", sends.load());
    return 0;
}

int Partial(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 3;
    // Two continued frames of one message, then half of the third.
    std::string text(3 * tarnframe::kPieceSize, 'p');
    std::string wire(tarnframe::EncodedSize(text.size()), '\0');
    tarnframe::EncodeMessage(text.data(), text.size(), &wire[0]);
    wire.resize(wire.size() - tarnframe::kPieceSize / 2);
    if (send(fd, wire.data(), wire.size(), 0) != static_cast<ssize_t>(wire.size())) return 4;
    Say("ready");
    std::this_thread::sleep_for(kBound);
    return 5;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_DFL);  // whatever the parent had
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    const int port = std::atoi(argv[2]);
    const size_t bytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 0;
    if (mode == "long-send") return Send(port, bytes, true);
    if (mode == "stream") return Send(port, bytes, false);
    if (mode == "partial") return Partial(port);
    return 2;
}
