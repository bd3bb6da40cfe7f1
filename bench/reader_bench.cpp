// Burst drain: how fast one client's listener delivers a backlog of small
// broadcasts that is already waiting on its connection. Built twice: with
// the reader's own receive buffer, and with one-byte length reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tarnlclient61/TarnClient.h"
#include "tarnmsg61/Frame.h"
#include "tarnmsg61/TarnMsg.h"

#ifndef READER_KIND
// Only a label for the result line; defining it does not choose the reader in this code.
#define READER_KIND "buffered"
#endif

namespace {

// Holds the listener in its first callback until released, so that the
// rest of the burst is queued on the connection before the drain starts.
class Counter : public CTarnClientCustomer {
public:
    void BroadcastReceived(CString&) override {
        // The old value 0 picks out the first call alone. It is counted before it waits, so count
        // already stands at 1 while the listener is held.
        if (count++ == 0)
            while (!released.load()) std::this_thread::yield();
    }
    std::atomic<long> count{0};
    std::atomic<bool> released{false};
};

// Builds and encodes one broadcast, then repeats its bytes n times, so the connection carries n
// complete messages back to back.
std::string Backlog(int n, size_t textSize) {
    tagBCNOTIFYMSG msg;
    msg.nType = BCMSG_BROADCAST;
    msg.strText = std::string(textSize, 'x').c_str();
    CTarnMsgBuilder builder(&msg);
    CString text;
    builder.bBuildMessage(text);
    std::string frame(tarnframe::EncodedSize(static_cast<size_t>(text.GetLength())), '\0');
    tarnframe::EncodeMessage(text.GetString(), static_cast<size_t>(text.GetLength()), &frame[0]);
    std::string all;
    all.reserve(frame.size() * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) all += frame;
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::printf("usage: %s [MESSAGES [RUNS]]\n"
                    "Queues MESSAGES (default 20000) broadcasts of 64 bytes on a client's connection\n"
                    "over 127.0.0.1 and prints how fast its listener delivers them (median of RUNS, default 5).\n",
                    argv[0]);
        return 0;
    }
    const int kMessages = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int kRuns = argc > 2 ? std::atoi(argv[2]) : 5;
    // atoi gives 0 for text that is not a number, so an argument such as "abc" ends here too.
    if (kMessages <= 0 || kRuns <= 0) {
        std::fprintf(stderr, "MESSAGES and RUNS must be positive numbers (see --help)\n");
        return 2;
    }
    std::string backlog = Backlog(kMessages, 64);

    int lsock = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the system pick a free one; getsockname reads it back for the
    // client below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lsock, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lsock, 4);
    socklen_t len = sizeof a;
    ::getsockname(lsock, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);

    std::vector<double> rates;
    for (int run = 0; run < kRuns; ++run) {
        // Declared before the client and so destroyed after it, because the listener may call the
        // customer until the client's destructor returns.
        Counter counter;
        // The constructor connects before accept is called. This works on one thread because the
        // listening socket's queue completes the connection.
        CTarnClient client(&counter, port);
        int conn = ::accept(lsock, nullptr, nullptr);
        if (conn < 0) {
            std::fprintf(stderr, "no connection (does the host name resolve to 127.0.0.1?)\n");
            return 1;
        }
        std::atomic<bool> written{false};
        // Sending needs its own thread: with the listener held, send can block on full buffers,
        // and main must still get to the release.
        std::thread writer([&] {
            size_t off = 0;
            while (off < backlog.size()) {
                // send may take only part of the rest, so off moves by what it took. MSG_NOSIGNAL
                // turns a closed peer into an error return instead of a SIGPIPE that would end the
                // process.
                ssize_t n = ::send(conn, backlog.data() + off, backlog.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
            written = true;
        });
        // The socket buffers may hold less than the whole burst: wait a bounded time.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!written.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The clock starts just before the release, so queueing the backlog is left out, apart
        // from any part that did not fit in the buffers.
        auto t0 = std::chrono::steady_clock::now();
        counter.released = true;
        while (counter.count.load() < kMessages) std::this_thread::yield();
        auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // The writer uses conn, written and off this run's stack, so it must end before the socket
        // is closed and the scope is left.
        writer.join();
        rates.push_back(kMessages / secs);
        ::close(conn);
    }
    // Sorted so that the middle entry is the median: index 2 of 5 runs. With an even count, such
    // as 4, index 2 is the upper of the two middle values.
    std::sort(rates.begin(), rates.end());
    std::printf("reader %-9s  %d broadcasts of 64 bytes, median of %d runs: %.0f broadcasts/s\n", READER_KIND,
                kMessages, kRuns, rates[rates.size() / 2]);
    ::close(lsock);
    return 0;
}
