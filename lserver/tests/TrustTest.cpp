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

// A second user of this machine, made once when we are root.
bool OtherUser(uid_t* uid, gid_t* gid) {
    if (geteuid() != 0) return false;
    const char* kName = "tarn-test-peer";
    if (!getpwnam(kName)) {
        std::string out;
        tk::RunCapture({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", kName},
                       Ms(20000), &out);
    }
    const passwd* pw = getpwnam(kName);
    if (!pw) return false;
    *uid = pw->pw_uid;
    *gid = pw->pw_gid;
    return true;
}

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
