// The programs' command lines and tarn's commands against a real LServer:
// usage errors, batches and whole texts, the honest network state, and the
// control socket behind status, monitor and verbose.
#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "Support.h"

using namespace lsrvtest;

namespace {

// Checks the built programs from the outside: tarn, the LServer and JVHOST61 run as child
// processes with their output sent to files, and the tests judge exit statuses, those files and
// the LServer's log. RunProgram runs one command to its end, while the fixture's Listen leaves a
// listener in the background. The fixture sets the runtime folder before it starts its LServer, so
// that server and tarn's commands meet at the same control socket. Tests with a listener start it
// first, act on it through further commands and then collect its exit. What another process writes
// appears at its own pace, so Until polls for it.
bool Until(const std::function<bool()>& pred, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The condition is tested before the deadline, so it runs at least once even with ms = 0, and
    // one that turns true during the last sleep still counts.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Counts line ends, not pieces of text: "a\nb" gives 1, and a message without its final newline
// gives 0. A check for one line therefore also requires that the line is ended.
size_t Lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

struct Outcome {
    int status = -1;
    std::string out, err;
};

// A folder per run keeps the output of two runs apart. Files instead of pipes mean that a program
// with much output cannot block on a full pipe while the test waits for its exit.
Outcome RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
    const std::string dir = TempDir();
    Outcome r;
    // The exit is awaited before either file is read; read earlier, they could hold only part of
    // the output.
    r.status = WaitExit(Spawn(argv, env, dir + "/out", dir + "/err"), Ms(20000));
    r.out = ReadFile(dir + "/out");
    r.err = ReadFile(dir + "/err");
    return r;
}

// tarn connects to the host name's first address; the test LServer listens at 127.0.0.1.
bool HostIs127001() {
    char name[256] = {};
    // The length passed leaves out the last byte, which stays zero from the initializer, so the
    // name is terminated even if gethostname cuts it short.
    if (gethostname(name, sizeof name - 1) != 0) return false;
    hostent* h = gethostbyname(name);
    return h && h->h_addrtype == AF_INET && h->h_addr_list[0] &&
           std::string(h->h_addr_list[0], 4) == std::string("\x7f\x00\x00\x01", 4);
}

// An LServer with its control socket in a runtime folder of the test's own,
// and tarn's commands against it.
class Tarn : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here returns from SetUp and keeps the test body from running, so no test meets
        // the null server.
        if (!HostIs127001()) GTEST_SKIP() << "the host name does not resolve to 127.0.0.1";
        runtime = TempDir();
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);  // the LServer and tarn inherit it
        server = std::make_unique<LServer>(std::vector<std::string>{});
        port = std::to_string(server->Port());
    }
    // The arguments must start with the command. The program's path goes in front of it and the
    // port right behind it: {"stop"} becomes tarn stop -p PORT. An empty list would put the second
    // insertion past the end.
    Outcome RunTarn(std::vector<std::string> args) {
        args.insert(args.begin(), {TARN_PATH});
        args.insert(args.begin() + 2, {"-p", port});
        return RunProgram(args);
    }
    // A tarn listen in the background, ready once it has said so and the
    // LServer has taken in its requests.
    pid_t Listen(std::vector<std::string> args, const std::string& dir) {
        args.insert(args.begin(), {TARN_PATH, "listen", "-p", port, "-W", "20"});
        pid_t pid = Spawn(args, {}, dir + "/out", dir + "/err");
        // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void;
        // the caller also gets the pid either way and can collect the process.
        EXPECT_TRUE(Until([&] { return ReadFile(dir + "/err").find("listening") != std::string::npos; }))
            << ReadFile(dir + "/err");
        // This is a connection of its own, so it shows in the LServer's log and has to be included
        // by a test that counts connections.
        RawClient probe(server->Port());
        probe.Sync();
        return pid;
    }

    std::string runtime, port;
    std::unique_ptr<LServer> server;
};

}  // namespace

TEST(CommandLine, UsageErrorsExitTwoWithOneLineNamingTheFault) {
    // No LServer is started for these cases: the fault has to come from the arguments and the
    // environment alone. The fault text is a part of the message, so a case can give just the
    // words that matter, and a bad environment value is expected as NAME=value.
    struct Case {
        std::vector<std::string> argv;
        std::map<std::string, std::string> env;
        const char* fault;
    } cases[] = {
        {{TARN_PATH}, {}, "a command is required"},
        {{TARN_PATH, "bogus"}, {}, "unknown command \"bogus\""},
        {{TARN_PATH, "listen", "-C", "0"}, {}, "--count: must be a count of 1 or more, not \"0\""},
        {{TARN_PATH, "listen", "--timeout", "soon"}, {}, "--timeout: must be a number of seconds"},
        {{TARN_PATH, "listen", "--state", "bnet"}, {}, "--state: must be one of BNET, BLOCAL, BOFF, not \"bnet\""},
        {{TARN_PATH, "listen", "extra"}, {}, "unexpected argument \"extra\""},
        {{TARN_PATH, "listen", "-p"}, {}, "--port needs a value"},
        {{TARN_PATH, "listen", "--attach", "a"}, {}, "--attach needs 2 values, not 1"},
        {{TARN_PATH, "listen", "-C", "1", "-C", "2"}, {}, "--count may be given once only"},
        {{TARN_PATH, "verbose"}, {}, "missing on|off"},
        {{TARN_PATH, "listen"}, {{"TARN_LSERVER_PORT", "70000"}}, "TARN_LSERVER_PORT=70000"},
        {{TARN_PATH, "notify", "-r", "R", "hello"}, {}, "needs --all, or at least one --target"},
        {{TARN_PATH, "notify", "--all"}, {}, "needs a TEXT"},
        {{TARN_PATH, "notify", "--all", "-l", "text"}, {}, "takes one of"},
        {{TARN_PATH, "verbose", "loud"}, {}, "loud"},
        {{LSERVER_PATH, "--bogus"}, {}, "--bogus"},
        {{LSERVER_PATH, "-p", "0x50"}, {}, "port number"},
        {{LSERVER_PATH, "--threads", "0"}, {}, "--threads: must be a whole number from 1 to 64, not \"0\""},
        {{LSERVER_PATH}, {{"TARN_LSERVER_THREADS", "65"}}, "TARN_LSERVER_THREADS=65"},
        {{LSERVER_PATH}, {{"TARN_LSERVER_IDLE_EXIT", "soon"}}, "TARN_LSERVER_IDLE_EXIT=soon"},
        {{LSERVER_PATH}, {{"TARN_LSERVER_VERBOSE", "maybe"}}, "TARN_LSERVER_VERBOSE=maybe: --verbose: cannot take"},
        {{JVHOST61_PATH, "--verbose"}, {}, "unknown class"},
    };
    for (const Case& c : cases) {
        const Outcome r = RunProgram(c.argv, c.env);
        // Cases that fail through the environment may have no argument; the program's path then
        // labels the failure.
        const std::string what = c.argv.size() > 1 ? c.argv[1] : c.argv[0];
        EXPECT_EQ(r.status, 2) << what;
        EXPECT_EQ(Lines(r.err), 1u) << what << ": " << r.err;
        EXPECT_NE(r.err.find(c.fault), std::string::npos) << what << ": " << r.err;
        // The parser's own phrasing never shows through.
        for (const char* raw : {"The following", "required but", " missing (", "is required (", "Could not convert", "not in {", "not in range"})
            EXPECT_EQ(r.err.find(raw), std::string::npos) << what << ": " << r.err;
    }
}

TEST(CommandLine, EveryProgramTellsItsVersion) {
    for (const char* program : {TARN_PATH, LSERVER_PATH, JVHOST61_PATH}) {
        const Outcome r = RunProgram({program, "--version"});
        EXPECT_EQ(r.status, 0) << program;
        const std::string name = std::string(program).substr(std::string(program).rfind('/') + 1);
        // With a start position of 0, rfind can match only at the beginning, so this is a prefix
        // test: for /build/tarn the output must begin with "tarn 6.".
        EXPECT_EQ(r.out.rfind(name + " 6.", 0), 0u) << r.out;
    }
}

// -l sends one notification per line over one connection; -f and - send a
// whole content (newlines and all, past what an argument can hold) as one.
TEST_F(Tarn, NotifyBatchesLinesAndSendsWholeTexts) {
    const std::string dir = TempDir();
    // The count of 5 is the sum of what follows: three lines from -l, one text from standard input
    // and one from the file. The listener then exits by itself with 0.
    pid_t listen = Listen({"--json", "-r", "batch", "-C", "5"}, dir);
    // The backslash-n survives both shells, because double quotes keep it and single quotes do
    // too, and printf turns it into a newline. The status of a pipeline is that of its last
    // command, here tarn's.
    const std::string lines = "/bin/sh -c \"printf 'a\\nb\\nc\\n' | " TARN_PATH " notify -p " + port + " -r batch -l --all\"";
    EXPECT_EQ(std::system(lines.c_str()), 0);

    const std::string stdinText = "/bin/sh -c \"printf 'x\\ny\\n' | " TARN_PATH " notify -p " + port + " -r batch --all -\"";
    EXPECT_EQ(std::system(stdinText.c_str()), 0);
    const std::string big = dir + "/big";
    {
        std::ofstream f(big, std::ios::binary);
        f << std::string(200 * 1024, 'z');
    }
    EXPECT_EQ(RunTarn({"notify", "-r", "batch", "--all", "-f", big}).status, 0);

    EXPECT_EQ(WaitExit(listen, Ms(20000)), 0) << ReadFile(dir + "/err");
    const std::string out = ReadFile(dir + "/out");
    // Cutting at the big text keeps a failure readable and fixes the order of the first four. If
    // the big text were missing, the whole output would be compared and could still match; the
    // next check catches that.
    EXPECT_EQ(out.substr(0, out.find("{\"text\":\"zz")),
              "{\"text\":\"a\"}\n{\"text\":\"b\"}\n{\"text\":\"c\"}\n{\"text\":\"x\\ny\\n\"}\n");
    EXPECT_NE(out.find("{\"text\":\"" + std::string(200 * 1024, 'z') + "\"}\n"), std::string::npos);
    // The listener, the probe, and three notifying processes with one
    // connection each (the log is written in batches).
    auto connects = [&] {
        const std::string log = server->LogText();
        size_t n = 0;
        for (size_t at = log.find("connected from"); at != std::string::npos; at = log.find("connected from", at + 1))
            ++n;
        return n;
    };
    // One connection per line would give 7 here instead of 5. Waiting for at least 5 covers a log
    // that lags behind, and the exact comparison after the pause catches extra ones.
    EXPECT_TRUE(Until([&] { return connects() >= 5; })) << server->LogText();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // one batch more: no sixth
    EXPECT_EQ(connects(), 5u) << server->LogText();
}

// A notification for the network is not sent while the link is down,
// unless the caller allows it to stay on this machine; listen shows the
// state the LServer gave.
TEST_F(Tarn, NetworkStateIsTheLServersAnswer) {
    const std::string dir = TempDir();
    // With a count of 1 the listener ends at the first notification it gets. Had one of the
    // refused texts come through, its output would be "lost" and not "here".
    pid_t listen = Listen({"-r", "net", "-C", "1", "--state", "BNET", "--server", "127.0.0.1:1"}, dir);
    EXPECT_NE(ReadFile(dir + "/err").find("state BLOCAL (asked for BNET"), std::string::npos)
        << ReadFile(dir + "/err");

    Outcome r = RunTarn({"notify", "-r", "net", "--all", "--state", "BNET", "lost"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("network link to \"\" is not up: not sent"), std::string::npos) << r.err;
    r = RunTarn({"notify", "-r", "net", "--all", "--state", "BNET", "--server", "127.0.0.1:1", "--wait", "0.5", "lost"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("network link to 127.0.0.1:1 is not up: not sent"), std::string::npos) << r.err;
    // The link is still down; only --allow-local turns the same kind of request from status 1 into
    // 0.
    r = RunTarn({"notify", "-r", "net", "--all", "--state", "BNET", "--wait", "0.5", "--allow-local", "here"});
    EXPECT_EQ(r.status, 0) << r.err;

    // The listener is BLOCAL: the local notification reaches it, the refused ones never went out.
    EXPECT_EQ(WaitExit(listen, Ms(20000)), 0) << ReadFile(dir + "/err");
    EXPECT_EQ(ReadFile(dir + "/out"), "here\n");
}

TEST_F(Tarn, StatusMonitorAndVerboseThroughTheControlSocket) {
    const std::string sock = runtime + "/tarn/lserver-" + port + ".sock";
    struct stat st;
    // lstat does not follow a symbolic link, so the type and mode are those of the entry itself.
    // The ASSERT stops the test before st is read unfilled.
    ASSERT_EQ(lstat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask drops the file type bits and leaves the permissions: the owner alone may use the
    // socket, and the folder around it is closed to others as well.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(lstat((runtime + "/tarn").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const std::string dir = TempDir();
    pid_t listen = Listen({"-r", "watched", "-t", "t1", "--attach", "app", "host", "-C", "1"}, dir);
    Outcome r = RunTarn({"status", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Lines(r.out), 1u);
    // The fields are matched as one run of text, so their order and spacing are part of what is
    // checked.
    EXPECT_NE(r.out.find("\"identity\":[\"app\",\"host\"],\"repository\":\"watched\",\"server\":\"\","
                         "\"targets\":[\"t1\"],\"asked\":\"BLOCAL\",\"state\":\"BLOCAL\""),
              std::string::npos) << r.out;
    r = RunTarn({"status"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("watched"), std::string::npos) << r.out;

    const std::string mon = TempDir();
    pid_t monitor = Spawn({TARN_PATH, "monitor", "-p", port, "--json"}, {}, mon + "/out", mon + "/err");
    // The monitor has to be running before the notification is sent, or its events could pass
    // unseen. The listener connected earlier, so the connection expected below is one made after
    // this point.
    ASSERT_TRUE(Until([&] { return ReadFile(mon + "/out").find("monitor started") != std::string::npos; }));
    EXPECT_EQ(RunTarn({"notify", "-r", "watched", "-t", "t1", "seen"}).status, 0);
    EXPECT_TRUE(Until([&] { return ReadFile(mon + "/out").find("to 1 receiver(s)") != std::string::npos; }))
        << ReadFile(mon + "/out");
    const std::string events = ReadFile(mon + "/out");
    EXPECT_NE(events.find("\"event\":\"connected from 127.0.0.1:"), std::string::npos) << events;
    EXPECT_NE(events.find("\"event\":\"Notify to 1 receiver(s)\""), std::string::npos) << events;
    EXPECT_EQ(events.find("seen"), std::string::npos) << "a text in the monitor without verbose";
    // The monitor was given no count to end at, so a signal ends it; its status is not checked.
    kill(monitor, SIGTERM);
    WaitExit(monitor);
    EXPECT_EQ(WaitExit(listen, Ms(20000)), 0);

    r = RunTarn({"verbose", "on"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The switch is awaited in the log before the next notification, whose text must then be
    // logged. The listener has already left by now, and a notify to --all still returns 0.
    EXPECT_TRUE(server->WaitLog("verbose log on"));
    EXPECT_EQ(RunTarn({"notify", "-r", "watched", "--all", "now logged"}).status, 0);
    EXPECT_TRUE(server->WaitLog("\"now logged\""));
}

// tarn stop: the LServer closes its clients and exits 0, as on SIGTERM,
// and tarn returns once it has gone.
TEST_F(Tarn, StopEndsTheLServer) {
    const std::string dir = TempDir();
    pid_t listen = Listen({"-r", "stopping"}, dir);
    // Taken while the LServer runs, to compare with the pid that tarn reports after the stop.
    const std::string pid = std::to_string(server->Pid());
    const Outcome r = RunTarn({"stop"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "stopped the LServer on port " + port + " (pid " + pid + ")\n");
    EXPECT_EQ(server->WaitExit(Ms(5000)), 0);
    const std::string log = server->LogText();
    EXPECT_NE(log.find("stop requested through the control socket"), std::string::npos) << log;
    EXPECT_NE(log.find("stopped"), std::string::npos) << log;
    struct stat st;
    // The socket's file must be gone too, not just the process.
    EXPECT_NE(lstat((runtime + "/tarn/lserver-" + port + ".sock").c_str(), &st), 0);
    // Its client sees the link end.
    EXPECT_EQ(WaitExit(listen, Ms(5000)), 1);
    EXPECT_NE(ReadFile(dir + "/err").find("lost the connection"), std::string::npos);

    // Stopping twice is an error, not a silent success: the second call finds nobody on the port.
    const Outcome again = RunTarn({"stop"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("no LServer"), std::string::npos) << again.err;
}

TEST_F(Tarn, StatusWithoutAnLServerSaysSo) {
    // The fixture's LServer runs meanwhile with the same runtime folder, so the answer has to
    // depend on the port asked for, not on whether some LServer exists.
    PortHold nobody;
    const Outcome r = RunProgram({TARN_PATH, "status", "-p", std::to_string(nobody.Port())});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("no LServer"), std::string::npos) << r.err;
}

// Started by the service manager for the first connection to a socket it
// holds: the LServer serves that socket.
TEST(CommandLine, SocketActivation) {
#ifndef TARN_HAVE_SYSTEMD
    GTEST_SKIP() << "lserver built without libsystemd";
#else
    const char* activate = "/usr/bin/systemd-socket-activate";
    if (access(activate, X_OK) != 0 || !HostIs127001()) GTEST_SKIP() << "no systemd-socket-activate, or no loopback host";
    PortHold held(tk::LoopbackAddress(), /*shared=*/true);  // the manager binds it
    const std::string dir = TempDir(), port = std::to_string(held.Port());
    // The manager hands on only a small environment of its own, so each variable the LServer needs
    // is named with -E; its value comes from the environment given to the manager below.
    pid_t manager = Spawn({activate, "-l", "127.0.0.1:" + port, "-E", "TARN_LSERVER_IDLE_EXIT", "-E", "XDG_RUNTIME_DIR",
                           LSERVER_PATH, "--log", dir + "/log"},
                          {{"TARN_LSERVER_IDLE_EXIT", "0.5"}, {"XDG_RUNTIME_DIR", dir}}, "", dir + "/err");
    // The notify is the connection that starts the LServer, so the manager must already be
    // listening when it comes.
    ASSERT_TRUE(Until([&] { return ReadFile(dir + "/err").find("Listening on") != std::string::npos; }));
    const Outcome r = RunProgram({TARN_PATH, "notify", "-p", port, "--all", "hello"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Without an accept option the manager replaces itself with the LServer, so this pid and its
    // exit status are the LServer's. It ends after half a second idle, and the log is read only
    // then.
    EXPECT_EQ(WaitExit(manager, Ms(10000)), 0);  // the LServer itself, idle
    const std::string log = ReadFile(dir + "/log");
    EXPECT_NE(log.find("listening at 127.0.0.1:" + port), std::string::npos) << log;
    EXPECT_NE(log.find("disconnected: closed by client"), std::string::npos) << log;
#endif
}
