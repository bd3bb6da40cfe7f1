// tarn: a host of the broadcast service on the command line.
//   tarn listen   print the broadcasts that arrive
//   tarn notify   send one notification
//   tarn demo     two clients in one process, one telling the other
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "Sys.h"
#include "peldg61/Peldg.h"
#include "tarnlclient61/TarnClient.h"

namespace {

constexpr int kDefaultPort = 7061;
using Clock = std::chrono::steady_clock;

// The client reports nothing to its host; its diagnostics lines tell why a
// link is missing, so tarn listens to them.
struct Diagnostics {
    std::mutex lock;
    std::vector<std::string> failures;
    bool echo = false;

    static void Sink(void* ctx, int, const char*, int, const char* text) {
        auto* d = static_cast<Diagnostics*>(ctx);
        std::string line(text ? text : "");
        std::lock_guard<std::mutex> g(d->lock);
        if (d->echo) std::fprintf(stderr, "tarn: [diag] %s%s", line.c_str(),
                                  !line.empty() && line.back() == '\n' ? "" : "\n");
        if (line.find("*** FAILED ***") != std::string::npos) d->failures.push_back(line);
    }
    bool Saw(const char* what) {
        std::lock_guard<std::mutex> g(lock);
        for (auto& l : failures)
            if (l.find(what) != std::string::npos) return true;
        return false;
    }
};
Diagnostics g_diag;

// Reads the client's state, which it keeps to itself.
class Client : public CTarnClient {
public:
    using CTarnClient::CTarnClient;
    int State() const { return m_nState.load(); }
};

// Broadcasts arrive on the client's thread; the main thread prints them.
class Inbox : public CTarnClientCustomer {
public:
    void BroadcastReceived(CString& strText) override {
        std::lock_guard<std::mutex> g(m_lock);
        m_texts.emplace_back(strText.GetString(), static_cast<size_t>(strText.GetLength()));
        m_cv.notify_all();
    }
    // The next text, or false once the deadline has passed (or every
    // 200 ms, so that the caller can look at the link).
    bool Next(std::string* out, Clock::time_point deadline) {
        std::unique_lock<std::mutex> g(m_lock);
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

struct Common {
    int port = -1;
    std::string repos, server, state;
    std::vector<std::string> targets;
    std::vector<std::string> attach;
    bool trace = false;
};

void AddCommon(CLI::App* cmd, Common& c, const char* defaultState) {
    cmd->add_option("--port", c.port, "LServer port (default: $TARN_LSERVER_PORT, else 7061)")
        ->check(CLI::Range(1, 65535));
    cmd->add_option("--repos", c.repos, "repository to take part in (default: the empty one)");
    cmd->add_option("--target", c.targets, "a target of this client (repeatable)");
    cmd->add_option("--server", c.server, "server to select");
    cmd->add_option("--state", c.state, std::string("client state (default: ") + defaultState + ")")
        ->check(CLI::IsMember({"BNET", "BLOCAL", "BOFF"}));
    cmd->add_flag("--trace", c.trace, "print the client's diagnostics lines on standard error");
    c.state = defaultState;
}

int ResolvePort(int port) {
    if (port > 0) {
        // A launched LServer learns the port from the environment only.
        sys::SetEnvironment("TARN_LSERVER_PORT", std::to_string(port).c_str());
        return port;
    }
    if (const char* env = std::getenv("TARN_LSERVER_PORT"); env && *env) {
        char* end = nullptr;
        long v = std::strtol(env, &end, 10);
        if (!*end && v >= 1 && v <= 65535) return static_cast<int>(v);
        std::fprintf(stderr, "tarn: TARN_LSERVER_PORT is not a port number: %s\n", env);
        std::exit(2);
    }
    return kDefaultPort;
}

// One clear line when the client ended up without a link.
bool Linked(Client& c, int port) {
    if (c.State() != BINOP) return true;
    if (g_diag.Saw("to launch JVM"))
        std::fprintf(stderr,
                     "tarn: no LServer answers on port %d and none could be launched "
                     "(is jvhost61 on the search path?)\n", port);
    else if (g_diag.Saw("to connect to LServer"))
        std::fprintf(stderr, "tarn: launched an LServer but could not connect to it on port %d\n", port);
    else
        std::fprintf(stderr, "tarn: no connection to the LServer on port %d\n", port);
    return false;
}

int StateOf(const std::string& word) { return BcStateFromWord(word.c_str()); }

void Configure(Client& c, const Common& o) {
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

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates
// or code points past U+10FFFF).
bool IsUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        // n continuation bytes follow a lead byte
        size_t n;
        unsigned long cp;
        if ((c >> 5) == 0x6) { n = 1; cp = c & 0x1F; }
        else if ((c >> 4) == 0xE) { n = 2; cp = c & 0x0F; }
        else if ((c >> 3) == 0x1E) { n = 3; cp = c & 0x07; }
        else return false;
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            const unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d >> 6) != 0x2) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        static const unsigned long kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

// Texts carry no character set: UTF-8 passes as it is, any other text is
// read byte for byte as Latin-1, so that every line is valid JSON.
void PrintJson(const std::string& text) {
    const bool utf8 = IsUtf8(text);
    std::string out = "{\"text\":\"";
    for (unsigned char ch : text) {
        switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (ch < 0x20 || (ch >= 0x80 && !utf8)) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", ch);
                out += buf;
            } else {
                out += static_cast<char>(ch);
            }
        }
    }
    out += "\"}";
    std::printf("%s\n", out.c_str());
}

int Listen(Common& o, int count, double timeout, bool json) {
    const int port = ResolvePort(o.port);
    Inbox inbox;
    Client client(&inbox, port);
    if (!Linked(client, port)) return 1;
    Configure(client, o);
    std::fprintf(stderr, "tarn: listening on port %d, repository \"%s\", state %s\n", port, o.repos.c_str(),
                 o.state.c_str());
    const auto deadline =
        timeout > 0 ? Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout))
                    : Clock::time_point::max();
    int got = 0;
    std::string text;
    while (count <= 0 || got < count) {
        if (inbox.Next(&text, deadline)) {
            if (json) PrintJson(text);
            else std::printf("%s\n", text.c_str());
            std::fflush(stdout);
            ++got;
            continue;
        }
        if (client.State() == BINOP) {
            std::fprintf(stderr, "tarn: lost the connection to the LServer\n");
            return 1;
        }
        if (Clock::now() >= deadline) {
            if (count > 0) {
                std::fprintf(stderr, "tarn: timed out after %d of %d broadcasts\n", got, count);
                return 1;
            }
            return 0;
        }
    }
    return 0;
}

int Notify(Common& o, bool all, bool local, const std::string& text) {
    const int port = ResolvePort(o.port);
    Inbox inbox;
    Client client(&inbox, port);
    if (!Linked(client, port)) return 1;
    Configure(client, o);
    if (!all && client.State() == BOFF) {
        std::fprintf(stderr, "tarn: a targeted notification is not sent in state BOFF (use --all or another --state)\n");
        return 1;
    }
    CString t(text.c_str());
    if (all) client.NotifyAll(t, local ? 1 : 0);
    else client.Notify(t, local ? 1 : 0);
    // The destructor closes the link; the LServer still acts on all that was sent.
    return 0;
}

bool WaitState(Client& c, int state, int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (c.State() != state) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int Demo(Common& o) {
    const int port = ResolvePort(o.port);
    // A demo should not leave a server behind for long.
    if (!std::getenv("TARN_LSERVER_IDLE_EXIT")) sys::SetEnvironment("TARN_LSERVER_IDLE_EXIT", "30");
    std::printf("tarn demo: two hosts in one process, on the LServer at port %d.\n\n", port);

    Inbox inbox;
    std::printf("1. The listener connects (launching the LServer through jvhost61 if nobody answers)...\n");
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
    Inbox unused;
    Client sender(&unused, port);
    if (!Linked(sender, port)) return 1;
    sender.SetRepos(repos);
    sender.AddTarget(target);
    sender.SetState(BLOCAL);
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
                "sharing a target), never back to the sender. Try it across terminals:\n"
                "  tarn listen --repos demo          # in one\n"
                "  tarn notify --repos demo --all hi # in another\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"tarn: a host of the broadcast service on the command line"};
    app.require_subcommand(1);

    Common listenOpts, notifyOpts, demoOpts;
    int count = 0;
    double timeout = 0;
    bool json = false;
    auto* listen = app.add_subcommand("listen", "print each broadcast received, one per line");
    AddCommon(listen, listenOpts, "BLOCAL");
    listen->add_option("--attach", listenOpts.attach, "identity: two texts")->expected(2);
    listen->add_option("--count", count, "exit after N broadcasts")->check(CLI::PositiveNumber);
    listen->add_option("--timeout", timeout, "exit after SECONDS")->check(CLI::PositiveNumber);
    listen->add_flag("--json", json, "print each broadcast as a JSON object {\"text\": ...}");

    bool all = false, local = false;
    std::string text;
    auto* notify = app.add_subcommand("notify", "send one notification and exit");
    AddCommon(notify, notifyOpts, "BLOCAL");
    notify->add_option("--attach", notifyOpts.attach, "identity: two texts")->expected(2);
    notify->add_flag("--all", all, "to every client of the repository, not only those sharing a target");
    notify->add_flag("--local", local, "keep it on this machine");
    notify->add_option("TEXT", text, "the notification")->required();

    auto* demo = app.add_subcommand("demo", "two clients in one process: one notifies, the other prints");
    demo->add_option("--port", demoOpts.port, "LServer port (default: $TARN_LSERVER_PORT, else 7061)")
        ->check(CLI::Range(1, 65535));
    demo->add_flag("--trace", demoOpts.trace, "print the clients' diagnostics lines on standard error");

    CLI11_PARSE(app, argc, argv);

    for (Common* c : {&listenOpts, &notifyOpts, &demoOpts})
        if (c->trace) g_diag.echo = true;
    PeldgSetSink(&Diagnostics::Sink, &g_diag);

    int rc = 0;
    if (*listen) rc = Listen(listenOpts, count, timeout, json);
    else if (*notify) rc = Notify(notifyOpts, all, local, text);
    else rc = Demo(demoOpts);
    std::fflush(stdout);
    PeldgSetSink(nullptr, nullptr);
    return rc;
}
