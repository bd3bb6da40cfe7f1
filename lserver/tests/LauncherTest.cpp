// jvhost61: its errors, and a real launch that leaves a detached LServer.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "Support.h"

using namespace lsrvtest;

namespace {

const char kClass[] = "meridian/repos/tools/kestrel/bcast/bcserver/LocalServer";

// The pid in the launched LServer's log lines, or -1.
pid_t LoggedPid(const std::string& log) {
    std::smatch m;
    if (std::regex_search(log, m, std::regex("lserver\\[([0-9]+)\\]"))) return std::stoi(m[1]);
    return -1;
}

}  // namespace

TEST(Launcher, RefusesAnythingButTheServerClass) {
    std::string dir = TempDir();
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{}, 2},
        {{"meridian/repos/tools/kestrel/bcast/bcserver/Other"}, 2},
        {{"meridian.repos.tools.kestrel.bcast.bcserver.LocalServer"}, 2},
        {{kClass, "extra"}, 2},
        {{"--help"}, 0},
    };
    for (auto& c : cases) {
        std::vector<std::string> argv = {JVHOST61_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        pid_t pid = Spawn(argv, {}, dir + "/out", dir + "/err");
        EXPECT_EQ(WaitExit(pid), c.status) << (c.args.empty() ? "(none)" : c.args[0]);
        std::string err = ReadFile(dir + "/err");
        if (c.status == 2) {
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        } else {
            EXPECT_NE(ReadFile(dir + "/out").find(kClass), std::string::npos);
        }
    }
}

TEST(Launcher, WithoutTheServerBesideItFails) {
    std::string dir = TempDir();
    std::string copy = dir + "/jvhost61";
    ASSERT_EQ(std::system(("cp '" JVHOST61_PATH "' '" + copy + "'").c_str()), 0);
    pid_t pid = Spawn({copy, kClass}, {}, "", dir + "/err");
    EXPECT_EQ(WaitExit(pid), 1);
    EXPECT_NE(ReadFile(dir + "/err").find("lserver"), std::string::npos);
}

// The launcher returns at once; the LServer lives on detached, on the port
// from the environment, logging to the state folder, and exits when idle.
TEST(Launcher, StartsADetachedLServer) {
    std::string state = TempDir();
    PortHold held(tk::LoopbackAddress(), /*shared=*/true);  // the launched LServer's
    const int port = held.Port();
    auto start = std::chrono::steady_clock::now();
    pid_t pid = Spawn({JVHOST61_PATH, kClass},
                      {{"TARN_LSERVER_PORT", std::to_string(port)},
                       {"TARN_LSERVER_IDLE_EXIT", "0.5"},
                       {"XDG_STATE_HOME", state}});
    EXPECT_EQ(WaitExit(pid), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, Ms(2000));
    std::string log = state + "/tarn/lserver.log";
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(log).find("listening at") != std::string::npos; }))
        << ReadFile(log);
    pid_t server = LoggedPid(ReadFile(log));
    ASSERT_GT(server, 0);
    EXPECT_NE(getsid(server), getsid(0));  // detached from our session
    // It is nobody's child here: it ends by its idle time; its pid is ours to end if not.
    bool ended = WaitUntil([&] { return kill(server, 0) != 0; }, Ms(5000));
    if (!ended) kill(server, SIGKILL);
    EXPECT_TRUE(ended);
    EXPECT_NE(ReadFile(log).find("no clients for"), std::string::npos);
}
