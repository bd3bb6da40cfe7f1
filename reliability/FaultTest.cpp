// Faults with real processes on loopback: the LServer dying under load, a
// client process dying mid-message, a host outliving its LServer.
#include <signal.h>
#include <sys/syscall.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Harness.h"

#ifndef REL_HOST_PATH
#error REL_HOST_PATH must name the helper host program
#endif

using namespace rel;

namespace {

// Default handling, as in a host that never heard of SIGPIPE.
struct DefaultPipe {
    DefaultPipe() { old = signal(SIGPIPE, SIG_DFL); }
    ~DefaultPipe() { signal(SIGPIPE, old); }
    void (*old)(int);
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

TEST(LServerKilled, WhileBroadcastsStreamEveryClientGoesBinopAndDestroysFast) {
    DefaultPipe pipe;
    LServer server;
    const int kReceivers = 8;
    std::vector<std::unique_ptr<Counter>> customers;
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<Client*> all;
    for (int i = 0; i <= kReceivers; ++i) {  // the last one sends
        customers.emplace_back(new Counter);
        clients.emplace_back(new Client(customers.back().get(), server.Port()));
        ASSERT_NE(clients.back()->State(), BINOP);
        JoinLocal(*clients.back(), "stream");
        all.push_back(clients.back().get());
    }
    ASSERT_TRUE(WaitJoined(all, Ms(10000)));

    // Long texts too, so that the kill can fall between continued frames;
    // several host threads, so that sends are under way when it comes.
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t)
        senders.emplace_back([&] {
            CString shortText("tick"), longText(std::string(100000, 'L').c_str());
            for (long i = 0; !stop; ++i) clients.back()->NotifyAll(i % 16 ? shortText : longText, 1);
        });
    for (int i = 0; i < kReceivers; ++i) EXPECT_TRUE(customers[i]->WaitFor(200, Ms(10000))) << i;

    EXPECT_EQ(server.Kill(), 128 + SIGKILL);
    const auto killed = Clock::now();
    // A receiver first takes in what the kernel still holds for it.
    for (auto& c : clients) EXPECT_TRUE(c->WaitState(BINOP, Scaled(Ms(2000))));
    const double toBinop = Seconds(Clock::now() - killed);
    stop = true;
    for (auto& t : senders) t.join();

    for (auto& c : clients) {
        const auto t0 = Clock::now();
        c.reset();
        // The destructor waits up to 100 ms before it polls; nothing is running.
        EXPECT_LT(Clock::now() - t0, Scaled(Ms(500)));
    }
    RecordProperty("seconds_to_binop", std::to_string(toBinop));
}

// The LServer frees the session of a client process killed mid-message and
// goes on serving the others.
class ClientKilled : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ClientKilled, MidMessageTheLServerFreesItsSessionAndServesTheOthers) {
    LServer server;
    Counter ca(true), cb(true);
    Client a(&ca, server.Port()), b(&cb, server.Port());
    JoinLocal(a, "r");
    JoinLocal(b, "r");
    ASSERT_TRUE(WaitJoined({&a, &b}, Ms(10000)));
    const int fdsBefore = CountFds(server.Pid());

    const std::string out = TempDir() + "/host.out";
    std::vector<std::string> argv = {REL_HOST_PATH, GetParam()[0], std::to_string(server.Port())};
    argv.insert(argv.end(), GetParam().begin() + 1, GetParam().end());
    const pid_t host = Spawn(argv, {}, out);
    // It speaks once its bytes are on their way (and goes on sending).
    ASSERT_TRUE(WaitUntil([&] { return !ReadFile(out).empty(); }, Ms(10000)));
    EXPECT_TRUE(WaitUntil([&] { return CountFds(server.Pid()) == fdsBefore + 1; }));
    kill(host, SIGKILL);
    EXPECT_EQ(WaitExit(host), 128 + SIGKILL);

    // conn 1 and 2 are a and b.
    EXPECT_TRUE(server.WaitLog("conn 3 disconnected")) << server.LogText();
    EXPECT_TRUE(WaitUntil([&] { return CountFds(server.Pid()) == fdsBefore; }));

    CString one("after one"), two("after two");
    a.NotifyAll(one, 1);
    b.NotifyAll(two, 1);
    ASSERT_TRUE(ca.WaitFor(1, Ms(5000)));
    ASSERT_TRUE(cb.WaitFor(1, Ms(5000)));
    EXPECT_EQ(ca.Texts(), std::vector<std::string>{"after two"});
    EXPECT_EQ(cb.Texts(), std::vector<std::string>{"after one"});
    EXPECT_EQ(server.Stop(), 0) << server.LogText();
}

INSTANTIATE_TEST_SUITE_P(Ways, ClientKilled,
                         ::testing::Values(std::vector<std::string>{"partial"},
                                           std::vector<std::string>{"stream", "5000000"}),
                         [](const ::testing::TestParamInfo<std::vector<std::string>>& p) {
                             return p.param[0] == "partial" ? std::string("RawPartialFrame")
                                                            : std::string("LibraryLongSend");
                         });

TEST(LServerVanishes, DuringALongSendTheHostSurvivesWithoutSigpipe) {
    LServer server;
    const std::string out = TempDir() + "/host.out";
    const pid_t host = Spawn({REL_HOST_PATH, "long-send", std::to_string(server.Port()), "20000000"}, {}, out);
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(out).find("sending") != std::string::npos; }, Ms(10000)));
    // Stopped, the LServer reads nothing: the host's send blocks with full
    // buffers, and the kill resets the connection under it.
    server.Pause(true);
    // The client's sends are gathered writes (sendmsg); plain ones are sendto.
    EXPECT_TRUE(WaitUntil([&] { return tk::AnyBlockedIn(host, SYS_sendmsg) || tk::AnyBlockedIn(host, SYS_sendto); },
                          Ms(10000)))
        << "no thread of the host blocked in a send";
    server.Kill();
    EXPECT_EQ(WaitExit(host, Ms(20000)), 0) << "a status of 141 is SIGPIPE; output: " << ReadFile(out);
    EXPECT_NE(ReadFile(out).find("survived"), std::string::npos);
}
