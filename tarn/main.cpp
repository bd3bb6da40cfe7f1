// tarn: a host of the broadcast service on the command line.
//   tarn listen    print the broadcasts that arrive
//   tarn notify    send a notification, or one per line of its input
//   tarn status    the LServer's sessions and broker links
//   tarn monitor   the LServer's events as they happen
//   tarn verbose   turn the LServer's verbose log on or off
//   tarn stop      stop the LServer
//   tarn demo      two clients in one process, one telling the other
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CommandLine.h"
#include "ControlClient.h"
#include "Json.h"
#include "Sys.h"
#include "peldg61/Peldg.h"
#include "tarnlclient61/TarnClient.h"
#include "tarnmsg61/Frame.h"
#include "tarnmsg61/TarnMsg.h"

#ifndef TARN_VERSION
// Used only when the build does not define a version. It has to stay a string literal, since main
// joins it to "tarn " at compile time.
#define TARN_VERSION "0"
#endif

namespace {

// The help text in AddPort spells this number out, so the two have to change together.
constexpr int kDefaultPort = 7061;
using Clock = std::chrono::steady_clock;

// Goes through a duration of double so that fractions survive: After(0.25) is 250 ms from now.
Clock::time_point After(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The client's diagnostics lines say why a construction found no link;
// with --trace they are shown.
struct Diagnostics {
    // Guards failures, since Sink may run on a client's thread while the main thread is in Saw.
    std::mutex lock;
    std::vector<std::string> failures;
    // Set by main before the sink is installed, so no line logged through Sink misses it.
    bool echo = false;

    // Static, so that it fits a plain callback; the object comes back through ctx, which has to be
    // the Diagnostics given to PeldgSetSink. A null text counts as an empty line.
    static void Sink(void* ctx, int, const char*, int, const char* text) {
        auto* d = static_cast<Diagnostics*>(ctx);
        std::string line(text ? text : "");
        std::lock_guard<std::mutex> g(d->lock);
        if (d->echo) std::fprintf(stderr, "tarn: [diag] %s%s", line.c_str(),
                                  !line.empty() && line.back() == '\n' ? "" : "\n");
        // Failures, and the client's refusals of whoever holds the port.
        if (line.find("*** FAILED ***") != std::string::npos || line.find(" - refusing") != std::string::npos)
            d->failures.push_back(line);
    }
    // Plain substring search over the kept lines. The phrases passed in have to match the client's
    // own wording, or Linked falls through to its general message.
    bool Saw(const char* what) {
        std::lock_guard<std::mutex> g(lock);
        for (auto& l : failures)
            if (l.find(what) != std::string::npos) return true;
        return false;
    }
};
// Global, so that it outlives each client that may log into it; main takes the sink out again
// before returning.
Diagnostics g_diag;

// The states the LServer sends, as the client's observer reports them.
struct StateWatch : CTarnStateObserver {
    // Guards the fields below: StateChanged writes them while the main thread waits on them in
    // WaitState.
    std::mutex lock;
    std::condition_variable changed;
    // A count rather than a flag, so that a waiter can tell a new answer from one it has already
    // seen, even when both carry the same word.
    int answers = 0;           // states from the LServer so far
    std::string lastState;     // the word of the last one
    bool reportChanges = false;

    // Changes with another reason are left out, so that they cannot be mistaken for an answer of
    // the LServer.
    void StateChanged(int nState, int nReason) override {
        if (nReason != TARN_REASON_LSERVER) return;
        std::lock_guard<std::mutex> g(lock);
        // BcStateWord may give null for a state it has no word for, and a std::string must not be
        // assigned a null pointer.
        lastState = BcStateWord(nState) ? BcStateWord(nState) : "";
        ++answers;
        if (reportChanges) std::fprintf(stderr, "tarn: state %s (changed by the LServer)\n", lastState.c_str());
        changed.notify_all();
    }
    // Waits until a state after the first `seen` says `want` (or, with want
    // empty, until any arrives), or until the deadline. The last word sent,
    // empty when none came.
    std::string WaitState(int seen, const std::string& want, Clock::time_point deadline) {
        std::unique_lock<std::mutex> g(lock);
        // The test looks at the latest word only: a wanted state that is replaced before this
        // thread wakes goes unnoticed. With want "BNET" and BLOCAL as the last answer, the wait
        // runs to the deadline and the caller gets "BLOCAL".
        changed.wait_until(g, deadline, [&] { return answers > seen && (want.empty() || lastState == want); });
        return answers > seen ? lastState : std::string();
    }
    // Listen calls this after its opening line, so that an answer already shown there is not
    // printed a second time as a change.
    void ReportChanges() {
        std::lock_guard<std::mutex> g(lock);
        reportChanges = true;
    }
};
// One watch for the whole process, with answers counted from 0. GivenState relies on that: it
// suits a command that configures a single client, and Demo, which has two, polls their states
// instead.
StateWatch g_watch;

// The client under the name the commands use.
class Client : public CTarnClient {
public:
    using CTarnClient::CTarnClient;
    int State() const { return GetState(); }
};

// Broadcasts arrive on the client's thread; the main thread prints them.
class Inbox : public CTarnClientCustomer {
public:
    // Copies the text with its explicit length and returns, so the client's thread is not held up
    // by printing and the main thread does not touch the client's string.
    void BroadcastReceived(CString& strText) override {
        std::lock_guard<std::mutex> g(m_lock);
        m_texts.emplace_back(strText.GetString(), static_cast<size_t>(strText.GetLength()));
        m_cv.notify_all();
    }
    // The next text, or false once the deadline has passed (or every
    // 200 ms, so that the caller can look at the link).
    bool Next(std::string* out, Clock::time_point deadline) {
        std::unique_lock<std::mutex> g(m_lock);
        // The cap also keeps Clock::time_point::max(), which Listen passes when it has no timeout,
        // out of wait_until. A text already queued is handed out even when the deadline has
        // passed, because the predicate is tested before waiting.
        auto until = std::min(deadline, Clock::now() + std::chrono::milliseconds(200));
        m_cv.wait_until(g, until, [&] { return !m_texts.empty(); });
        if (m_texts.empty()) return false;
        *out = std::move(m_texts.front());
        m_texts.pop_front();
        return true;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<std::string> m_texts;
};

// The options that listen and notify share; demo fills in only port and trace, and the control
// commands only port.
struct Common {
    // -1 stands for not given; ResolvePort turns it into the default after parsing.
    int port = -1;
    std::string repos, server, state;
    std::vector<std::string> targets;
    std::vector<std::string> attach;
    bool trace = false, quiet = false;
    double wait = 5;
};

// CLI11 reads the environment variable only when -p is absent, so the command line wins. It keeps
// a reference to port and writes to it during the parse, so the variable has to live until then.
void AddPort(CLI::App* cmd, int& port) {
    cmd->add_option("-p,--port", port, "LServer port (default: $TARN_LSERVER_PORT, else 7061)")
        ->envname("TARN_LSERVER_PORT")
        ->check(cmdline::Port());
}

// Binds the options to c by reference, so c has to outlive the parse. defaultState goes into both
// the help text and c.state, so the two agree.
void AddCommon(CLI::App* cmd, Common& c, const char* defaultState) {
    AddPort(cmd, c.port);
    cmd->add_option("-r,--repos", c.repos, "repository to take part in (default: the empty one)");
    // One value per -t: a notification's TEXT may follow.
    cmd->add_option("-t,--target", c.targets, "a target of this client (repeatable)")
        ->allow_extra_args(false);
    // Two values or none, which is why Configure tests for a size of exactly 2.
    cmd->add_option("--attach", c.attach, "identity: two texts")->expected(2);
    cmd->add_option("--server", c.server, "broker to select for the network link (host[:port], mqtt://, mqtts://)");
    cmd->add_option("--state", c.state, std::string("client state (default: ") + defaultState + ")")
        ->check(CLI::IsMember({"BNET", "BLOCAL", "BOFF"}));
    cmd->add_option("--wait", c.wait, "with --state BNET: wait at most SECONDS for the LServer's answer (default 5)")
        ->check(cmdline::Seconds());
    cmd->add_flag("-q,--quiet", c.quiet, "no informational lines on standard error");
    cmd->add_flag("--trace", c.trace, "print the client's diagnostics lines on standard error");
    // Parsing overwrites this only when --state is given, so o.state holds a valid word in either
    // case.
    c.state = defaultState;
}

int ResolvePort(int port) {
    // A launched LServer is given the client's port by the client.
    return port <= 0 ? kDefaultPort : port;
}

// One clear line when the client ended up without a link.
bool Linked(Client& c, int port) {
    // Has to be asked right after construction, with the sink already installed, since the reason
    // comes from the lines g_diag kept. The first match wins: a refusal is named before trouble
    // with launching or connecting.
    if (c.State() != BINOP) return true;
    if (g_diag.Saw("belongs to another user - refusing"))
        std::fprintf(stderr,
                     "tarn: port %d is held by a program of another user, not by an LServer of yours: nothing was "
                     "sent to it; stop that program, or use another port (-p, or TARN_LSERVER_PORT for every "
                     "client)\n", port);
    else if (g_diag.Saw("who owns the LServer on this port - refusing"))
        std::fprintf(stderr,
                     "tarn: the program on port %d cannot be told to be an LServer of yours (or it refused this "
                     "client: see its log), so nothing was sent to it (see --trace)\n", port);
    else if (g_diag.Saw("to launch JVM"))
        std::fprintf(stderr,
                     "tarn: no LServer answers on port %d and none could be launched "
                     "(is jvhost61 on the search path?)\n", port);
    else if (g_diag.Saw("to connect to LServer"))
        std::fprintf(stderr, "tarn: launched an LServer but could not connect to it on port %d\n", port);
    else
        std::fprintf(stderr, "tarn: no connection to the LServer on port %d\n", port);
    return false;
}

// The word has passed the IsMember check in AddCommon or is a default, so no unknown word is
// handled here.
int StateOf(const std::string& word) { return BcStateFromWord(word.c_str()); }

// The order matters: the observer comes first so that no answer is missed, and SetState comes last
// so that the identity, repository, server and targets are set before the client takes part and
// the LServer answers.
void Configure(Client& c, const Common& o) {
    c.SetStateObserver(&g_watch);
    if (o.attach.size() == 2) {
        CString a(o.attach[0].c_str()), b(o.attach[1].c_str());
        c.Attach(a, b);
    }
    CString repos(o.repos.c_str());
    c.SetRepos(repos);
    if (!o.server.empty()) {
        CString s(o.server.c_str());
        c.SelectServer(s);
    }
    for (auto& t : o.targets) {
        CString s(t.c_str());
        c.AddTarget(s);
    }
    c.SetState(StateOf(o.state));
}

// The state the LServer gave: what was asked, except that a request for
// BNET is answered (BLOCAL while the link is not up). With settle, waits
// for BNET until the deadline, since a link that is up may still be
// subscribing when it first answers. Empty when no answer came in time.
std::string GivenState(const Common& o, bool settle) {
    // Only BNET is waited for. With a server, settle and a wait of 5 s, an answer of BLOCAL
    // followed by BNET after 1 s gives "BNET" at once; if BNET does not come, the result after 5 s
    // is "BLOCAL".
    if (o.state != "BNET") return o.state;
    const auto deadline = After(o.wait);
    // Without a server the LServer never has a link to offer: its first answer is final.
    return g_watch.WaitState(0, settle && !o.server.empty() ? "BNET" : "", deadline);
}

// The object is built whole and written by length. json::AppendString supplies the quotes around
// the text as well as the escapes.
void PrintJson(const std::string& text) {
    std::string out = "{\"text\":";
    json::AppendString(&out, text);
    out += "}\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
}

struct ListenOptions {
    // 0 means no limit; the option itself accepts only 1 or more, so 0 cannot be asked for by
    // hand.
    int count = 0;
    // In seconds; 0 means wait without end.
    double timeout = 0;
    bool json = false;
};

int Listen(Common& o, const ListenOptions& l) {
    const int port = ResolvePort(o.port);
    // Declared before the client so that it is destroyed after it: the client's thread may deliver
    // into the inbox until the client is gone.
    Inbox inbox;
    Client client(&inbox, port);
    if (!Linked(client, port)) return 1;
    Configure(client, o);
    // The first answer is enough here, since a listener in BLOCAL still receives what is sent on
    // this machine.
    const std::string given = GivenState(o, false);
    if (!o.quiet) {
        std::string state = given.empty() ? o.state + " asked, no answer from the LServer yet"
                            : given == o.state ? given
                                               : given + " (asked for " + o.state + ": the network link is not up)";
        std::fprintf(stderr, "tarn: listening on port %d, repository \"%s\", state %s\n", port, o.repos.c_str(),
                     state.c_str());
        g_watch.ReportChanges();
    }
    // max() never comes, so the loop then ends only by count or by loss of the link.
    const auto deadline = l.timeout > 0 ? After(l.timeout) : Clock::time_point::max();
    int got = 0;
    std::string text;
    // The link and the deadline are looked at only when Next has nothing to give, so broadcasts
    // queued before the link was lost are still printed.
    while (l.count <= 0 || got < l.count) {
        if (inbox.Next(&text, deadline)) {
            if (l.json) PrintJson(text);
            else std::printf("%s\n", text.c_str());
            // Output to a pipe is block buffered; without the flush a reader would see broadcasts
            // late and in batches.
            std::fflush(stdout);
            ++got;
            continue;
        }
        if (client.State() == BINOP) {
            std::fprintf(stderr, "tarn: lost the connection to the LServer\n");
            return 1;
        }
        // A timeout is a failure only when a count was asked for: with -C 3 -W 10 and two
        // broadcasts received the exit status is 1, while -W 10 alone ends with 0.
        if (Clock::now() >= deadline) {
            if (l.count > 0) {
                std::fprintf(stderr, "tarn: timed out after %d of %d broadcasts\n", got, l.count);
                return 1;
            }
            return 0;
        }
    }
    return 0;
}

struct NotifyOptions {
    bool all = false, local = false, lines = false, allowLocal = false;
    std::string file, text;
    // Tells an empty TEXT from a missing one: notify --all "" is a valid request to send an empty
    // text.
    bool textGiven = false;
};

// A notification cannot carry a NUL byte: the receiver would cut it there.
bool Sendable(const std::string& text, const char* what) {
    if (text.find('\0') != std::string::npos) {
        std::fprintf(stderr, "tarn: %s holds a NUL byte, which a notification cannot carry: not sent\n", what);
        return false;
    }
    // The client refuses a message past the LServer's bound (every
    // notification code has the same length of head).
    char head[tarnmsg::kOneFieldHeadMax];
    // The size on the wire is the head, the text and one closing NUL. Were the head 20 bytes, a
    // text of 1000 would make 1021, and the message below would give the overhead, 1021 - 1000 =
    // 21, as the header.
    const size_t total = tarnmsg::PutOneFieldHead(BCMSG_NOTIFYALL, text.size(), head) + text.size() + 1;
    if (total > tarnframe::kMaxMessageBytes) {
        std::fprintf(stderr,
                     "tarn: %s is %zu bytes, too long for a notification (at most %zu bytes with its %zu-byte "
                     "header): not sent\n",
                     what, text.size(), tarnframe::kMaxMessageBytes - (total - text.size()), total - text.size());
        return false;
    }
    return true;
}

// Expects a text that Sendable has passed. The length is given explicitly, and the second argument
// is 1 to keep the notification on this machine.
void Send(Client& c, const NotifyOptions& n, const std::string& text) {
    CString t(text.data(), static_cast<int>(text.size()));
    if (n.all) c.NotifyAll(t, n.local ? 1 : 0);
    else c.Notify(t, n.local ? 1 : 0);
}

// Reads and checks the input, connects, settles the network state, then sends. Input that cannot
// be opened or read is thus reported before a client is made, which might launch an LServer.
int Notify(Common& o, const NotifyOptions& n) {
    // The whole text first: nothing is sent when it cannot be read.
    std::string whole;
    // With -l the file holds lines to stream, so it is opened further down and not read whole
    // here.
    const bool fromFile = !n.file.empty() && !n.lines;
    if (fromFile || (!n.lines && n.text == "-")) {
        std::ifstream file;
        if (fromFile) {
            file.open(n.file, std::ios::binary);
            if (!file) {
                std::fprintf(stderr, "tarn: cannot read %s\n", n.file.c_str());
                return 1;
            }
        }
        std::istream& in = fromFile ? static_cast<std::istream&>(file) : std::cin;
        // In blocks: a long text (up to the bound and past it) is read at once.
        std::vector<char> block(1 << 16);
        // The last, short block makes read fail but still leaves its bytes in gcount, hence the
        // second test. For 70000 bytes, the first read gives 65536, the second fails with 4464
        // that are still appended, and the third gives 0 and ends the loop.
        while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
            whole.append(block.data(), static_cast<size_t>(in.gcount()));
        // Only bad() means a read error; the end of the input sets eof and fail, which are normal
        // here.
        if (in.bad()) {
            std::fprintf(stderr, "tarn: cannot read %s\n", fromFile ? n.file.c_str() : "standard input");
            return 1;
        }
        if (!Sendable(whole, "the text")) return 1;
    } else if (!n.lines) {
        whole = n.text;
        if (!Sendable(whole, "the text")) return 1;
    }
    std::ifstream linesFile;
    if (n.lines && !n.file.empty()) {
        linesFile.open(n.file, std::ios::binary);
        if (!linesFile) {
            std::fprintf(stderr, "tarn: cannot read %s\n", n.file.c_str());
            return 1;
        }
    }

    const int port = ResolvePort(o.port);
    // Not read: the client needs a customer to deliver to, and it has to outlive the client, so it
    // is declared first.
    Inbox inbox;
    Client client(&inbox, port);
    if (!Linked(client, port)) return 1;
    Configure(client, o);
    // With --local the network link plays no part, so there is nothing to wait for. Otherwise the
    // wait settles on BNET, because a notification sent earlier could miss the network.
    if (o.state == "BNET" && !n.local) {
        const std::string given = GivenState(o, true);
        if (given != "BNET") {
            // A missing server is named first, as it explains the result whether or not an answer
            // came.
            const std::string why = o.server.empty() ? "no server selected (--server)"
                                    : given.empty()  ? "no answer from the LServer within " + std::to_string(o.wait) + " s"
                                                     : "the LServer answered " + given;
            if (!n.allowLocal) {
                std::fprintf(stderr, "tarn: network link to %s is not up: not sent (%s; --allow-local sends it on "
                             "this machine only)\n", o.server.empty() ? "\"\"" : o.server.c_str(), why.c_str());
                return 1;
            }
            if (!o.quiet)
                std::fprintf(stderr, "tarn: network link to %s is not up (%s): sending on this machine only\n",
                             o.server.empty() ? "\"\"" : o.server.c_str(), why.c_str());
        }
    }
    // Looks at the client's own state. Only targeted notifications are stopped; --all goes on in
    // BOFF.
    if (!n.all && client.State() == BOFF) {
        std::fprintf(stderr, "tarn: a targeted notification is not sent in state BOFF (use --all or another --state)\n");
        return 1;
    }
    // Becomes 1 once a line is refused, and stays so even though later lines are sent.
    int rc = 0;
    size_t sent = 0;
    if (!n.lines) {
        Send(client, n, whole);
        ++sent;
    } else {
        std::istream& in = n.file.empty() ? std::cin : static_cast<std::istream&>(linesFile);
        std::string line;
        size_t number = 0;
        // Each line as it comes, so that a pipe that stays open streams.
        while (std::getline(in, line)) {
            // Counts blank and refused lines too, so the number in a message matches the input. A
            // blank line is sent as an empty text.
            ++number;
            // The line just read is dropped; the check after the loop reports the loss and gives
            // the exit status.
            if (client.State() == BINOP) break;
            const std::string what = "line " + std::to_string(number);
            if (!Sendable(line, what.c_str())) {
                rc = 1;
                continue;
            }
            Send(client, n, line);
            ++sent;
        }
    }
    // Overrides rc. The number is of calls to Send, not of notifications known to have arrived.
    if (client.State() == BINOP) {
        std::fprintf(stderr, "tarn: lost the connection to the LServer after %zu notification(s)\n", sent);
        return 1;
    }
    // The destructor closes the link; the LServer still acts on all that was sent.
    return rc;
}

// Polls, because the demo's clients have no observer. The state is tested before the time, so a
// state already reached succeeds even with ms at 0.
bool WaitState(Client& c, int state, int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (c.State() != state) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs both ends in turn: the listener is set up and confirmed before the sender exists, so the
// first notification cannot come before the listener is ready. The idle limit goes into the
// environment before the first client, whose construction may launch the LServer; a value already
// set by the user is kept.
int Demo(Common& o) {
    const int port = ResolvePort(o.port);
    // A demo should not leave a server behind for long.
    if (!std::getenv("TARN_LSERVER_IDLE_EXIT")) sys::SetEnvironment("TARN_LSERVER_IDLE_EXIT", "30");
    std::printf("tarn demo: two hosts in one process, on the LServer at port %d.\n\n", port);

    Inbox inbox;
    std::printf("1. The listener connects (launching the LServer through jvhost61 if nobody answers)...\n");
    // Launching can take a while, so the line has to be visible before the constructor blocks.
    std::fflush(stdout);
    Client listener(&inbox, port);
    if (!Linked(listener, port)) return 1;
    CString repos("demo"), target("build");
    listener.SetRepos(repos);
    listener.AddTarget(target);
    listener.SetState(BNET);
    // The LServer answers BNET with BLOCAL while it has no network link;
    // seeing that answer also shows it has taken in the listener's setup.
    if (!WaitState(listener, BLOCAL, 3000)) {
        std::fprintf(stderr, "tarn: the LServer did not answer the listener's state request\n");
        return 1;
    }
    std::printf("   connected; repository \"demo\", target \"build\"; asked for BNET, the LServer answered BLOCAL\n"
                "   (no network link: broadcasts stay on this machine).\n");

    std::printf("2. The sender connects to the same LServer and sends three notifications:\n");
    // The listener sends nothing and a sender does not get its own broadcasts back, so nothing is
    // expected here.
    Inbox unused;
    Client sender(&unused, port);
    if (!Linked(sender, port)) return 1;
    sender.SetRepos(repos);
    sender.AddTarget(target);
    // A state other than BOFF is needed, or the targeted notification below would not be sent.
    sender.SetState(BLOCAL);
    // The first word picks the call: "all" for NotifyAll, otherwise Notify to those sharing a
    // target. The 3 in the receiving loop and its messages is the number of these rows and has to
    // follow it.
    const char* notes[][2] = {
        {"all", "hello, everyone in demo"},
        {"target", "build finished (for clients with target build)"},
        {"all", "goodbye"},
    };
    for (auto& n : notes) {
        CString t(n[1]);
        if (std::string(n[0]) == "all") sender.NotifyAll(t, 1);
        else sender.Notify(t, 1);
        std::printf("   sent %-6s \"%s\"\n", n[0], n[1]);
    }

    std::printf("3. The listener received:\n");
    // One deadline for the three together. Next gives up every 200 ms, so a false from it only
    // means another turn of the loop until the 5 s are over.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int got = 0;
    std::string text;
    while (got < 3 && Clock::now() < deadline)
        if (inbox.Next(&text, deadline)) std::printf("   \"%s\"\n", text.c_str()), ++got;
    if (got < 3) {
        std::fprintf(stderr, "tarn: the listener received %d of 3 broadcasts\n", got);
        return 1;
    }
    std::printf("\nWhat happened: each notification went to the LServer, which passed it as a broadcast to every\n"
                "other client of the repository whose state is BNET or BLOCAL (for the targeted one: only those\n"
                "sharing a target), never back to the sender. Try it across terminals:\n");
    // The same LServer: name its port when it is not the default one.
    const std::string p = port == kDefaultPort ? "" : " -p " + std::to_string(port);
    std::printf("  tarn listen%s --repos demo           # in one\n"
                "  tarn notify%s --repos demo --all hi  # in another\n"
                "  tarn status%s                        # what the LServer sees\n",
                p.c_str(), p.c_str(), p.c_str());
    return 0;
}

}  // namespace

// Declares the commands, checks the command word and the parsed options, installs the diagnostics
// sink, then runs one command, whose result is the exit status.
int main(int argc, char** argv) {
    CLI::App app{"tarn: a host of the broadcast service on the command line", "tarn"};
    app.set_version_flag("--version", "tarn " TARN_VERSION);
    app.require_subcommand(1);

    // listen and notify need their own Common, since AddCommon stores a default in each. The four
    // control commands can share one because a single subcommand runs.
    Common listenOpts, notifyOpts, demoOpts, controlOpts;
    ListenOptions l;
    auto* listen = app.add_subcommand("listen", "print each broadcast received, one per line");
    AddCommon(listen, listenOpts, "BLOCAL");
    listen->add_option("-C,--count", l.count, "exit after N broadcasts")
        ->check(cmdline::Whole(1, 2147483647, "a count of 1 or more"));
    listen->add_option("-W,--timeout", l.timeout, "exit after SECONDS")->check(cmdline::Seconds());
    listen->add_flag("--json", l.json,
                     "print each broadcast as a JSON object {\"text\": ...} (UTF-8 kept, other text read as Latin-1)");

    NotifyOptions n;
    auto* notify = app.add_subcommand("notify", "send a notification (or one per line with -l) and exit");
    AddCommon(notify, notifyOpts, "BLOCAL");
    notify->add_flag("--all", n.all, "to every client of the repository, not only those sharing a target");
    notify->add_flag("--local", n.local, "keep it on this machine");
    notify->add_flag("--allow-local", n.allowLocal,
                     "with --state BNET: send it on this machine when the network link is not up, instead of failing");
    notify->add_flag("-l,--lines", n.lines,
                     "one notification per line of standard input (or of -f FILE), over one connection");
    notify->add_option("-f,--file", n.file, "the text: the whole content of FILE");
    notify->add_option("TEXT", n.text, "the text; - for all of standard input");

    auto* status = app.add_subcommand("status", "show the LServer's sessions, broker links and totals");
    bool statusJson = false;
    AddPort(status, controlOpts.port);
    status->add_flag("--json", statusJson, "as one JSON object (described in docs/lserver.md)");

    auto* monitor = app.add_subcommand("monitor", "print the LServer's events as they happen, until interrupted");
    bool monitorJson = false;
    AddPort(monitor, controlOpts.port);
    monitor->add_flag("--json", monitorJson, "one JSON object per line");

    auto* verbose = app.add_subcommand("verbose", "turn the running LServer's verbose log on or off");
    std::string verboseWord;
    AddPort(verbose, controlOpts.port);
    verbose->add_option("on|off", verboseWord, "on or off")->required()->check(CLI::IsMember({"on", "off"}));

    auto* stop = app.add_subcommand("stop", "stop the running LServer, and wait until it has gone");
    double stopWait = 10;
    AddPort(stop, controlOpts.port);
    stop->add_option("--wait", stopWait, "wait at most SECONDS for it to go (default 10)")->check(cmdline::Seconds());

    auto* demo = app.add_subcommand("demo", "two clients in one process: one notifies, the other prints");
    AddPort(demo, demoOpts.port);
    demo->add_flag("--trace", demoOpts.trace, "print the clients' diagnostics lines on standard error");

    // CLI11 says "A subcommand is required" for a word it does not know.
    bool command = false, help = false;
    // Only the first word without a dash is judged, and the scan stops there; what follows belongs
    // to the command and is left to the parser. Options before it are skipped, apart from noting a
    // request for help or the version.
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') {
            const std::string a = argv[i];
            help = help || a == "-h" || a == "--help" || a == "--version";
            continue;
        }
        command = true;
        bool known = false;
        // With a filter, get_subcommands goes through the declared commands; without one it would
        // give those already parsed, and nothing has been parsed yet.
        for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
            if (sub->get_name() == argv[i]) known = true;
        if (!known) {
            std::fprintf(stderr, "tarn: unknown command \"%s\" (commands: listen, notify, status, monitor, verbose, "
                         "stop, demo; try tarn --help)\n", argv[i]);
            return cmdline::kUsageError;
        }
        break;
    }
    if (!command && !help) {
        std::fprintf(stderr, "tarn: a command is required: listen, notify, status, monitor, verbose, stop or demo "
                     "(try tarn --help)\n");
        return cmdline::kUsageError;
    }
    // A result of 0 or more is an exit status, to be returned at once; a negative one means carry
    // on.
    if (const int rc = cmdline::Parse(app, argc, argv, "tarn"); rc >= 0) return rc;

    if (*notify) {
        n.textGiven = notify->count("TEXT") > 0;
        // Counts the places the text could come from. TEXT with -f gives 1 + 1 + 0 = 2 and is
        // refused; -l with -f gives 0 + 1 + 0 = 1, since the file then holds the lines; -l alone
        // gives 1 for standard input.
        const int sources = n.textGiven + !n.file.empty() + (n.lines && n.file.empty());
        const char* fault = nullptr;
        if (!n.all && notifyOpts.targets.empty())
            fault = "notify needs --all, or at least one --target to reach the clients sharing it";
        else if (sources == 0)
            fault = "notify needs a TEXT, - for standard input, -f FILE or -l";
        else if (sources > 1)
            fault = "notify takes one of TEXT, -, -f FILE and -l (with -l, -f names the file of lines)";
        if (fault) {
            std::fprintf(stderr, "tarn: %s (try tarn notify --help)\n", fault);
            return cmdline::kUsageError;
        }
    }

    // The sink is shared by the whole process, so --trace on one command's options is enough to
    // turn the echo on.
    for (Common* c : {&listenOpts, &notifyOpts, &demoOpts})
        if (c->trace) g_diag.echo = true;
    // Has to come before a client is constructed, or Linked would find no kept lines to explain a
    // failure with.
    PeldgSetSink(&Diagnostics::Sink, &g_diag);

    int rc = 0;
    if (*listen) rc = Listen(listenOpts, l);
    else if (*notify) rc = Notify(notifyOpts, n);
    else if (*status) rc = ControlRequest(ResolvePort(controlOpts.port), statusJson ? "status json" : "status text");
    else if (*monitor) rc = ControlRequest(ResolvePort(controlOpts.port), monitorJson ? "monitor json" : "monitor text");
    else if (*verbose) rc = ControlRequest(ResolvePort(controlOpts.port), "verbose " + verboseWord);
    else if (*stop) rc = ControlStop(ResolvePort(controlOpts.port), stopWait);
    else rc = Demo(demoOpts);
    std::fflush(stdout);
    // The clients are gone by now; taking the sink out keeps later diagnostics from reaching
    // g_diag while the process's globals are being destroyed.
    PeldgSetSink(nullptr, nullptr);
    return rc;
}
