// Who may talk to whom on one machine: an LServer serves its own user only,
// and a client talks only to its own user's LServer. The other user is a
// child process that gave up root before it opened its socket.
#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <mutex>

#include "Support.h"
#include "peldg61/Peldg.h"
#include "tarnlclient61/TarnClient.h"

using namespace lsrvtest;

namespace {

const char* const kOtherUser = "tarn-test-peer";
bool g_madeOtherUser = false;

// A second user of this machine, made once when we are root and removed
// when the tests end (one left by an interrupted run is used, and removed).
bool OtherUser(uid_t* uid, gid_t* gid) {
    if (geteuid() != 0) return false;
    if (!getpwnam(kOtherUser)) {
        std::string out;
        tk::RunCapture({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                        kOtherUser},
                       Ms(20000), &out);
    }
    const passwd* pw = getpwnam(kOtherUser);
    if (!pw) return false;
    g_madeOtherUser = true;
    *uid = pw->pw_uid;
    *gid = pw->pw_gid;
    return true;
}

class RemoveOtherUser : public ::testing::Environment {
public:
    void TearDown() override {
        if (!g_madeOtherUser) return;
        std::string out;
        tk::RunCapture({"/usr/sbin/userdel", kOtherUser}, Ms(20000), &out);
    }
};
const ::testing::Environment* const g_removeOtherUser = ::testing::AddGlobalTestEnvironment(new RemoveOtherUser);

// Runs `body` in a child as the other user; its result is the exit status
// (0: what the body expected happened). The child ends within `bound`.
int AsOtherUser(uid_t uid, gid_t gid, const std::function<int()>& body, unsigned bound = 20) {
    pid_t pid = fork();
    if (pid == 0) {
        alarm(bound);
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(90);
        int rc = 91;
        try {
            rc = body();
        } catch (...) {
            rc = 92;
        }
        _exit(rc);
    }
    if (pid < 0) return -1;
    return WaitExit(pid, Ms(bound * 1000 + 5000));
}

class Trust : public ::testing::Test {
protected:
    void SetUp() override {
        if (!OtherUser(&uid, &gid)) GTEST_SKIP() << "needs root, to act as a second user";
    }
    uid_t uid = 0;
    gid_t gid = 0;
};

// Diagnostics lines of the client library, for one test.
struct DiagLines {
    DiagLines() {
        PeldgSetSink(
            [](void* self, int kind, const char*, int, const char* text) {
                if (kind != PELDG_KIND_TRACE) return;
                auto* d = static_cast<DiagLines*>(self);
                std::lock_guard<std::mutex> lock(d->m);
                d->text += text;
            },
            this);
    }
    ~DiagLines() { PeldgSetSink(nullptr, nullptr); }
    std::string Text() {
        std::lock_guard<std::mutex> lock(m);
        return text;
    }
    std::mutex m;
    std::string text;
};

class Quiet : public CTarnClientCustomer {
public:
    void BroadcastReceived(CString&) override {}
};

}  // namespace

// Another user's client neither receives what my hosts send nor reaches
// them with what it sends.
TEST_F(Trust, AnotherUsersClientIsRefusedBeforeAnythingIsRead) {
    LServer server({"--verbose"});
    RawClient mine(server.Port());
    mine.Repos("r");
    mine.State("BLOCAL");
    mine.Sync("BLOCAL");
    const int port = server.Port();
    const int rc = AsOtherUser(uid, gid, [port] {
        RawClient theirs(port);  // accepted by the kernel, then closed unread
        try {
            theirs.Repos("r");
            theirs.Notify(BCMSG_NOTIFYALL, "injected");
        } catch (...) {
        }
        return theirs.WaitClosed(Ms(5000)) ? 0 : 1;
    });
    EXPECT_EQ(rc, 0) << "the other user's connection was not closed";
    EXPECT_TRUE(server.WaitLog("its socket belongs to uid " + std::to_string(uid))) << server.LogText();
    RawClient sender(server.Port());
    sender.Repos("r");
    sender.Notify(BCMSG_NOTIFYALL, "mine");
    auto got = mine.Next();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->nType, BCMSG_BROADCAST);
    EXPECT_STREQ(static_cast<tagBCNOTIFYMSG*>(got.get())->strText.GetString(), "mine");
    EXPECT_EQ(server.LogText().find("injected"), std::string::npos);
}

// Clients of another user that send and close before the LServer looks at
// them leave sockets without a program, which the kernel reports as uid 0:
// a root LServer must not take them for its own.
TEST_F(Trust, ClientsThatCloseBeforeTheCheckAreRefused) {
    LServer server({"--verbose"});
    RawClient mine(server.Port());
    mine.Repos("r");
    mine.State("BLOCAL");
    mine.Sync("BLOCAL");
    const int port = server.Port();
    constexpr int kInjectors = 40;
    server.Pause(true);  // so that every one of them has closed before it is accepted
    const int rc = AsOtherUser(uid, gid, [port] {
        for (int i = 0; i < kInjectors; ++i) {
            RawClient theirs(port);
            theirs.Repos("r");
            theirs.Notify(BCMSG_NOTIFYALL, "injected");
        }
        return 0;
    });
    // Their ends are closed now (waited for: a FIN answered by the kernel).
    usleep(100000);
    server.Pause(false);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(server.WaitLog("cannot tell which user owns its socket")) << server.LogText();
    RawClient sender(server.Port());
    sender.Repos("r");
    sender.Notify(BCMSG_NOTIFYALL, "mine");
    auto got = mine.Next();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->nType, BCMSG_BROADCAST);
    EXPECT_STREQ(static_cast<tagBCNOTIFYMSG*>(got.get())->strText.GetString(), "mine");
    EXPECT_EQ(server.LogText().find("injected"), std::string::npos);
}

// My host refuses an LServer of another user that took the port first: it
// goes BINOP and nothing of the host's reaches that LServer.
TEST_F(Trust, MyClientRefusesAnotherUsersLServer) {
    if (!tk::HostIsLoopback()) GTEST_SKIP() << "the host name does not resolve to loopback";
    int up[2], hold[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(hold), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // The other user's stand-in LServer: accepts, and reports how many
        // bytes ever arrived once the parent lets go.
        alarm(30);
        close(up[0]);
        close(hold[1]);
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(90);
        tk::Peer peer;
        int port = peer.Port();
        if (write(up[1], &port, sizeof port) != sizeof port) _exit(91);
        long total = 0;
        for (;;) {
            if (peer.Accept(Ms(100))) {
                std::string b;
                while (peer.ReadBytes(1, &b, Ms(50))) ++total;
            }
            pollfd h{hold[0], POLLIN, 0};
            if (poll(&h, 1, 0) == 1) break;
        }
        if (write(up[1], &total, sizeof total) != sizeof total) _exit(92);
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    close(up[1]);
    close(hold[0]);
    int port = 0;
    ASSERT_EQ(read(up[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    {
        tk::TempDir empty;
        tk::SearchPath only(empty.Path(), /*only=*/true);  // the launch fails at once
        DiagLines diag;
        Quiet quiet;
        CTarnClient client(&quiet, port);
        CString repos("secret-repository"), text("secret-text");
        client.SetRepos(repos);
        client.NotifyAll(text, 0);
        EXPECT_NE(diag.Text().find("LServer on this port belongs to another user - refusing\n"), std::string::npos)
            << diag.Text();
        EXPECT_NE(diag.Text().find("*** FAILED *** to start TarnClient - going BINOP\n"), std::string::npos);
    }
    close(hold[1]);
    long total = -1;
    EXPECT_EQ(read(up[0], &total, sizeof total), static_cast<ssize_t>(sizeof total));
    EXPECT_EQ(total, 0) << "bytes of the host reached the other user's LServer";
    close(up[0]);
    EXPECT_EQ(WaitExit(pid, Ms(10000)), 0);
}

// Another user's program squats the port: the LServer that finds it
// taken says whose it is and what to do, and so does tarn.
TEST_F(Trust, ASquattedPortIsNamedAsAnotherUsers) {
    int up[2], hold[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(hold), 0);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(30);
        close(up[0]);
        close(hold[1]);
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(90);
        PortHold held(0);  // every address: where the LServer and tarn go
        if (!held.Listen()) _exit(91);
        int port = held.Port();
        if (write(up[1], &port, sizeof port) != sizeof port) _exit(92);
        char c;
        while (read(hold[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    close(up[1]);
    close(hold[0]);
    int port = 0;
    ASSERT_EQ(read(up[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    close(up[0]);
    const std::string dir = TempDir();
    const pid_t lserver = Spawn({LSERVER_PATH, "--address", "127.0.0.1", "--port", std::to_string(port), "--log",
                                 dir + "/log"},
                                {}, "/dev/null", "/dev/null");
    EXPECT_EQ(WaitExit(lserver, Ms(10000)), 1);
    EXPECT_NE(ReadFile(dir + "/log").find("127.0.0.1:" + std::to_string(port) +
                                          " is held by a program of another user (uid " + std::to_string(uid) + ")"),
              std::string::npos)
        << ReadFile(dir + "/log");
    if (tk::HostIsLoopback()) {
        tk::TempDir empty;
        const pid_t tarn = Spawn({TARN_PATH, "notify", "-p", std::to_string(port), "--all", "secret"},
                                 {{"PATH", empty.Path()}}, "/dev/null", dir + "/err");
        EXPECT_EQ(WaitExit(tarn, Ms(20000)), 1);
        EXPECT_NE(ReadFile(dir + "/err").find("is held by a program of another user, not by an LServer of yours"),
                  std::string::npos)
            << ReadFile(dir + "/err");
    }
    close(hold[1]);
    EXPECT_EQ(WaitExit(pid, Ms(10000)), 0);
}

// A configuration that others could change is not used.
TEST_F(Trust, AConfigurationOthersCouldChangeIsRefused) {
    const std::string dir = TempDir();
    struct Case {
        const char* name;
        mode_t mode;
        bool otherOwner;
    } cases[] = {{"group-writable", 0660, false}, {"another user's", 0600, true}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name + ".conf";
        std::ofstream(path) << "[127.0.0.1:1]\nusername = u\n";
        chmod(path.c_str(), c.mode);
        if (c.otherOwner) {
            ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
        }
        const std::string log = dir + "/" + c.name + ".log";
        const pid_t pid = Spawn({LSERVER_PATH, "--port", "0", "--config", path, "--log", log}, {}, "/dev/null",
                                "/dev/null");
        EXPECT_NE(WaitExit(pid, Ms(10000)), 0);
        EXPECT_NE(ReadFile(log).find("not read"), std::string::npos) << ReadFile(log);
    }
}

// An LServer whose owner lookup fails (no netlink sockets, as on a kernel
// without them) serves nobody and says why, once; with peer_check = off it
// serves them unchecked and says so in its log and status.
TEST(TrustWithoutLookup, NobodyIsServedAndTheLogSaysWhy) {
    const std::string dir = TempDir();
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);  // the control socket, for tarn status
    std::ofstream(dir + "/off.conf") << "peer_check = off\n";
    chmod((dir + "/off.conf").c_str(), 0600);
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool served;
        const char* line;
        const char* status;
    } cases[] = {
        {"checked", {}, false, "every connection is refused, since another user's could not be told apart; "
                               "peer_check = off in the configuration serves them unchecked", "\"peer_check\":\"refusing\""},
        {"peer_check = off", {"--config", dir + "/off.conf"}, true, "connections are served without that check",
         "\"peer_check\":\"unavailable\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
        setenv("LD_PRELOAD", NO_NETLINK_PATH, 1);
        setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
        LServer server(c.options);
        unsetenv("LD_PRELOAD");
        if (asan.empty()) unsetenv("ASAN_OPTIONS");
        else setenv("ASAN_OPTIONS", asan.c_str(), 1);
        for (int i = 0; i < 3; ++i) {
            RawClient client(server.Port());
            if (c.served) {
                EXPECT_NO_THROW(client.Sync());  // answered: served
            } else {
                EXPECT_TRUE(client.WaitClosed(Ms(5000)));
            }
        }
        EXPECT_TRUE(server.WaitLog(c.line)) << server.LogText();
        const std::string log = server.LogText();
        EXPECT_EQ(log.find(c.line), log.rfind(c.line)) << "said more than once:\n" << log;
        const std::string out = dir + "/status";
        EXPECT_EQ(WaitExit(Spawn({TARN_PATH, "status", "--json", "-p", std::to_string(server.Port())}, {}, out,
                                 "/dev/null"),
                           Ms(10000)),
                  0);
        EXPECT_NE(ReadFile(out).find(c.status), std::string::npos) << ReadFile(out);
    }
}
