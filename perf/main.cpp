// tarn_bench: the whole path of the broadcast service measured in one run,
// side by side with its anchors (raw loopback TCP, mosquitto, ZeroMQ) and a
// minimal relay as the limit of a server, printed as a
// Markdown table of medians over several runs and ratios within each run.
#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "Proc.h"
#include "testkit/LServer.h"
#include "testkit/Ports.h"
#include "testkit/Process.h"
#include "Rows.h"
#include "tarnlclient61/TarnClient.h"

#ifndef TARN_BENCH_LSERVER
// Fallback for a build that does not define the path; --lserver overrides it at run time.
#define TARN_BENCH_LSERVER "lserver"
#endif
#ifndef TARN_BENCH_READER
#define TARN_BENCH_READER "reader_bench"
#endif
#ifndef TARN_BENCH_MQTT_PLAIN
#define TARN_BENCH_MQTT_PLAIN "mqtt_plain"
#endif
#ifndef TARN_BENCH_RELAY
// Relay::Start tests this path with access(), which does not search PATH, so the bare name means a
// file in the current folder. The same goes for the mqtt_plain name above.
#define TARN_BENCH_RELAY "tarn_relay"
#endif
#ifndef TARN_BENCH_READER_BYTEWISE
#define TARN_BENCH_READER_BYTEWISE "reader_bench_bytewise"
#endif

using namespace perf;

namespace {

// Per-run values go here too when --tsv is given: one line per value, the
// run, the key, the value and whether more is better (+) or less (-).
FILE* g_tsv = nullptr;
// Set at the top of each pass of the run loop and printed by Series::Add. The burst drain comes
// after the loop, so its lines in the TSV file carry the number of the last run.
int g_run = 0;

// One figure collected over the runs: a value for each run that succeeded, and the reason of the
// first run that failed. Runs without a value leave no gap in v, so an index into v is the run
// number only when no earlier run failed.
struct Series {
    // Leaves the key empty, and a series with an empty key writes nothing to the TSV file.
    // FanoutRow and FanoutSeries need it, because the row's constructor assigns its series in the
    // body instead of initialising them.
    Series() {}
    Series(std::string k, bool more) : key(std::move(k)), moreIsBetter(more) {}
    std::string key;
    bool moreIsBetter = true;
    std::vector<double> v;
    std::string note;  // why a run has no value
    // Call it once per run. A good value is stored and, with --tsv, written at once; a failure
    // only leaves its reason, and later reasons are dropped. Three good runs and two failed ones
    // therefore still give a median, taken over the three.
    void Add(bool ok, double x, const std::string& why) {
        if (ok) {
            v.push_back(x);
            if (g_tsv && !key.empty())
                std::fprintf(g_tsv, "%d\t%s\t%.6g\t%c\n", g_run, key.c_str(), x, moreIsBetter ? '+' : '-');
        } else if (note.empty()) {
            note = why;
        }
    }
    // Every use of Value() in this program asks Has() first, so Median is not handed an empty list
    // from here.
    bool Has() const { return !v.empty(); }
    double Value() const { return Median(v); }
};

// Shortens a figure for the tables by size: 1234567 gives "1.23 M", 12345 gives "12 k", 5000 stays
// "5000", 12.34 gives "12.3" and 0.01234 gives "0.0123". The limits are tested before rounding, so
// 999999 prints as "1000 k".
std::string Num(double x) {
    char b[64];
    if (x >= 1e6) std::snprintf(b, sizeof b, "%.2f M", x / 1e6);
    else if (x >= 1e4) std::snprintf(b, sizeof b, "%.0f k", x / 1e3);
    else if (x >= 100) std::snprintf(b, sizeof b, "%.0f", x);
    else if (x >= 10) std::snprintf(b, sizeof b, "%.1f", x);
    else std::snprintf(b, sizeof b, "%.3g", x);
    return b;
}

// Median with the lowest and highest run in brackets, or the median alone for one value. Without
// any value it is a dash, followed by the reason if one was noted; a reason is not shown once some
// run has a value.
std::string Cell(const Series& s) {
    if (s.v.empty()) return s.note.empty() ? "—" : "— (" + s.note + ")";
    // Sorts a copy, since v has to stay in run order: the run loop takes the ceiling's last
    // element as the current run's.
    std::vector<double> v = s.v;
    std::sort(v.begin(), v.end());
    std::string c = Num(Median(v));
    if (v.size() > 1) c += " (" + Num(v.front()) + "–" + Num(v.back()) + ")";
    return c;
}

// Median of the per-run ratios a[i] / b[i] of the runs where both have a value.
struct Ratio {
    std::vector<double> r;
    // Skips the run unless both sides have a figure. The test on b also keeps a zero divisor out.
    // Dividing run by run is not the same as dividing the medians: a = 10, 20, 30 against b = 5,
    // 5, 30 gives the ratios 2, 4, 1 and so a median of 2, while the medians 20 and 5 would give
    // 4.
    void Add(bool ok, double a, double b) {
        if (ok && b > 0) r.push_back(a / b);
    }
    bool Has() const { return !r.empty(); }
    double Value() const { return Median(r); }
    // Same layout as the Cell function for a Series, but with two fixed decimals and a times sign,
    // for example "2.00× (1.00–4.00)".
    std::string Cell() const {
        if (r.empty()) return "—";
        char b[64];
        std::vector<double> v = r;
        std::sort(v.begin(), v.end());
        if (v.size() > 1) std::snprintf(b, sizeof b, "%.2f× (%.2f–%.2f)", Value(), v.front(), v.back());
        else std::snprintf(b, sizeof b, "%.2f×", Value());
        return b;
    }
};

// One fan-out shape through one path.
struct FanoutSeries {
    // Needed because FanoutRow keeps an array of these and fills them in by assignment.
    FanoutSeries() {}
    explicit FanoutSeries(const std::string& key)
        : delivered(key + ".delivered", true), sent(key + ".sent", true), fraction(key + ".fraction", true),
          cpu(key + ".cpu_us", false) {}
    Series delivered, sent, fraction, cpu;
    long misordered = 0;
    // Spreads one run's result over the four series. The CPU figure is judged separately: a run
    // can deliver everything and still have no CPU time, and then its reason is "not measured"
    // instead of the run's note.
    void Add(const FanoutResult& r) {
        delivered.Add(r.ok, r.delivered, r.note);
        sent.Add(r.ok, r.sent, r.note);
        fraction.Add(r.ok, r.fraction, r.note);
        cpu.Add(r.ok && r.cpuUs > 0, r.cpuUs, r.ok ? "not measured" : r.note);
        // Summed over the runs, not a median: one message out of order in a single run is enough
        // to fail the "fraction delivered" target.
        misordered += r.misordered;
    }
};

// ZeroMQ is run with each of these I/O thread counts per context; the table
// shows one and the best.
const int kZmqThreads[] = {1, 2, 4, 8};
// The length of kZmqThreads, here 4; z, rZ and rCeilingZ in FanoutRow are indexed in parallel with
// it. The first entry has to stay 1, because the tables print index 0 as "1 I/O thread per
// context".
constexpr int kZmqKinds = sizeof kZmqThreads / sizeof kZmqThreads[0];
// Beyond this many I/O threads in all, a count is not tried (64→64 at 8
// would start over a thousand).
constexpr int kZmqMaxThreads = 600;

// One fan-out shape with its results on each path and the per-run ratios between them. The run
// loop in main fills it and the three tables read it; a goal of 0 leaves out the target and, in
// the last table, the line itself.
struct FanoutRow {
    FanoutRow(const char* n, FanoutShape s, const char* o, bool mq, bool zq) : name(n), shape(s), only(o), mqtt(mq), zmq(zq) {
        // The keys of the TSV file are built from the --only name: the row "many" writes
        // "fanout-many.tarn.delivered", "fanout-many.zeromq4.cpu_us" and so on. Renaming a row
        // therefore changes its keys, and files from before and after no longer match up.
        const std::string k = std::string("fanout-") + o;
        t = FanoutSeries(k + ".tarn");
        ceiling = Series(k + ".ceiling", true);
        relay = FanoutSeries(k + ".relay");
        m = FanoutSeries(k + ".mosquitto");
        for (int i = 0; i < kZmqKinds; ++i) z[i] = FanoutSeries(k + ".zeromq" + std::to_string(kZmqThreads[i]));
    }
    const char* name;
    FanoutShape shape;
    const char* only;  // its name for --only
    bool mqtt, zmq;    // whether the anchors run at this shape
    bool batched = false;  // senders that write their frames 64 KiB at a time
    // Targets (0: none): against ZeroMQ at its best, the relay, mosquitto;
    // CPU per delivery at most this many times the relay's.
    double goalZ = 0, goalRelay = 0, goalM = 0, goalCpu = 0;
    FanoutSeries t, relay, m, z[kZmqKinds];
    // Each is filled in the same run as both of its sides. rRelay, rM and rZ compare deliveries,
    // where more is better; rCpu and rCpuM compare CPU time per delivery, where less is better.
    Ratio rRelay, rM, rZ[kZmqKinds], rCpu, rCpuM;
    // With one sender: what its blocking sends alone allow the receivers
    // (receivers x BlockingSends), against ZeroMQ at its best.
    Series ceiling;
    // One per thread count, because which count is best is known only after the last run.
    Ratio rCeilingZ[kZmqKinds];
    // Counts the sockets of a shape, each of which has its own context, times the threads per
    // context. 1→64 has 65 sockets, so 8 threads make 520 and are tried. 64→64 has 128: 4 threads
    // make 512 and are tried, 8 would make 1024 and are not.
    bool ZmqTried(int i) const {
        const int sockets = shape.Senders() + shape.receivers * shape.repositories;
        return zmq && sockets * kZmqThreads[i] <= kZmqMaxThreads;
    }
    // The count whose delivered figure has the best median; -1: none ran.
    int ZmqBest() const {
        // On equal medians the smaller thread count stays, since only a strictly greater one
        // replaces it. Counts that were not tried or failed in every run have no value and are
        // passed over, so a result of 0 or more always points at a series with a median.
        int best = -1;
        for (int i = 0; i < kZmqKinds; ++i)
            if (z[i].delivered.Has() && (best < 0 || z[i].delivered.Value() > z[best].delivered.Value())) best = i;
        return best;
    }
};

// One message size. count includes the first message, which is reported apart from the rest: with
// a count of 4 the later figure covers 3 messages. The raw TCP series uses the same size and
// count.
struct LargeRow {
    LargeRow(const char* n, size_t b, int c, const char* k)
        : name(n), bytes(b), count(c), first(std::string("large-") + k + ".first.tarn", true),
          later(std::string("large-") + k + ".later.tarn", true),
          relayFirst(std::string("large-") + k + ".first.relay", true),
          relayLater(std::string("large-") + k + ".later.relay", true), raw(std::string("large-") + k + ".rawtcp", true) {}
    const char* name;
    size_t bytes;
    int count;
    double goalRelay = 0, goalFirst = 0;  // later vs the relay's; first vs the later ones
    Series first, later, relayFirst, relayLater, raw;
    // firstR and laterR are against raw TCP, firstRelayR and laterRelayR against the same phase
    // through the relay. firstLaterR stays within the LServer path and compares its first message
    // with its own later ones.
    Ratio firstR, laterR, laterRelayR, firstRelayR, firstLaterR;
};

// A ratio that could not be taken is "not measured" and not a failed target; met is looked at only
// when known is true.
std::string Verdict(bool known, bool met) { return !known ? "not measured" : (met ? "met" : "**not met**"); }

// Takes the first figure of the form ": 1234.5 broadcasts/s" from a helper program's output.
// Without a match it returns 0, which the callers count as a failure. Digits and dots only: a rate
// printed as 1.2e+06 would not match.
double ParseRate(const std::string& out) {
    std::smatch m;
    static const std::regex re(": ([0-9.]+) broadcasts/s");
    return std::regex_search(out, m, re) ? std::atof(m[1].str().c_str()) : 0;
}

// Takes broadcasts and drops them, for a client that exists only to stay connected.
class Quiet : public CTarnClientCustomer {
    void BroadcastReceived(CString&) override {}
};

// Null with *why set when it does not start.
std::unique_ptr<tk::LServer> StartLServer(const std::string& exe, const std::string& address, const std::string& log,
                                          const std::vector<std::string>& extra, std::string* why) {
    tk::LServerOptions o;
    o.program = exe;
    o.extra = extra;
    o.address = address;
    o.log = log;
    try {
        // The constructor starts the server and reports trouble by throwing; here that becomes a
        // null pointer and a text, so that main can print it and the idle row can go on with a
        // note.
        return std::make_unique<tk::LServer>(o);
    } catch (const std::exception& e) {
        *why = e.what();
        return nullptr;
    }
}

// Held (shared) for the broker's life: nobody else can take the port, so
// whoever listens there is our mosquitto.
struct Mosquitto {
    // Released after the broker is stopped: the destructor's body, which calls Stop(), runs before
    // the members are destroyed. The port thus stays held for as long as the child may be
    // listening.
    std::unique_ptr<tk::PortHold> held;
    pid_t pid = -1;
    Endpoint at;
    // Loopback only; no persistence. With noDelay Nagle is off, as the
    // LServer has it, for the round trip; the throughput rows get the
    // broker's default, which lets the kernel join its many small writes
    // to each subscriber (faster here).
    bool Start(const std::string& exe, const std::string& address, const std::string& dir, bool noDelay) {
        // Parsed to the binary address that PortHold and WaitListening take; text that is not an
        // IPv4 address ends the start here, before a port is held or a file written.
        in_addr a{};
        if (::inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
        held = std::make_unique<tk::PortHold>(a.s_addr, /*shared=*/true);
        at.address = address;
        at.port = held->Port();
        // The two brokers of a run share the folder, so the configuration and the log are named
        // after the variant and do not overwrite each other.
        const std::string name = noDelay ? "mosquitto-nodelay" : "mosquitto";
        const std::string conf = dir + "/" + name + ".conf";
        std::ofstream f(conf);
        f << "listener " << at.port << " " << address << "\n"
          << "allow_anonymous true\n"
          << "persistence false\n"
          << (noDelay ? "set_tcp_nodelay true\n" : "")
          << "log_dest stderr\n"
          << "log_type error\nlog_type warning\n";
        // Closed before the spawn, so that the whole configuration is on disk when the broker
        // opens it; the stream's buffer might otherwise still hold it.
        f.close();
        tk::SpawnOptions o;
        o.stdoutFile = o.stderrFile = dir + "/" + name + ".log";
        o.append = true;
        try {
            pid = tk::Spawn({exe, "-c", conf}, o);
        } catch (const std::exception&) {
            return false;
        }
        // Both are needed: something must listen on the address within 5 s, and the child started
        // here must still be running. On false the pid is kept, so Stop() or the destructor still
        // ends a broker that was merely too slow.
        return tk::WaitListening(a.s_addr, at.port, tk::Ms(5000)) && tk::Alive(pid);
    }
    // May be called again: the pid is reset, so the destructor does nothing after main has already
    // stopped the broker.
    void Stop() {
        if (pid > 0) tk::Stop(pid, tk::Ms(3000));
        pid = -1;
    }
    ~Mosquitto() { Stop(); }
};

// The minimal relay, a child process on a port the system picks.
struct Relay {
    // Handed to TarnFanout together with the port, in the same place as the LServer's own process
    // id, so the CPU figures of both servers are taken the same way.
    pid_t pid = -1;
    int port = 0;
    // Starts the relay and learns its port from the first line of its output, waiting at most 5 s.
    // False when the program is missing, cannot be spawned, or prints something else. A child that
    // was spawned keeps its pid even then, so that the destructor can stop it.
    bool Start(const std::string& exe, const std::string& address, const std::string& dir, int idleExit) {
        if (::access(exe.c_str(), X_OK) != 0) return false;
        int out = -1;
        tk::SpawnOptions o;
        o.stderrFile = dir + "/relay.log";
        // Standard output comes back through a pipe, since the port is known only to the relay;
        // standard error goes to the log.
        o.stdoutPipe = &out;
        try {
            pid = tk::Spawn({exe, "--address", address, "--idle-exit", std::to_string(idleExit)}, o);
        } catch (const std::exception&) {
            return false;
        }
        std::string line;
        // rfind with position 0 tests the prefix only. A timeout and an unexpected first line both
        // count as "did not start".
        const bool ok = tk::ReadLine(out, &line, tk::Ms(5000)) && line.rfind("listening on ", 0) == 0;
        ::close(out);
        // 13 is the length of "listening on ", so "listening on 40123" gives 40123. The number
        // must follow the prefix directly: with anything else there atoi gives 0, which the next
        // line turns into false.
        if (ok) port = std::atoi(line.c_str() + 13);
        return ok && port > 0;
    }
    void Stop() {
        if (pid > 0) tk::Stop(pid, tk::Ms(3000));
        pid = -1;
    }
    ~Relay() { Stop(); }
};

}  // namespace

// Checks the machine, starts the servers, measures each row once per run, then does the burst
// drain and the idle clients once, and prints three tables from the collected series. Exit status
// 1 is a setup failure, 2 a host name that does not resolve to loopback. A missing anchor is no
// failure: its rows are printed as skipped.
int main(int argc, char** argv) {
    CLI::App app{"tarn_bench: end-to-end performance of the broadcast service against raw TCP, mosquitto, ZeroMQ and\n"
                 "a minimal relay, all on loopback, in one run. Prints a Markdown table of medians over the runs."};
    int runs = 5, messages = 50000, trips = 10000, idleClients = 1000, burst = 20000, limit = 1800;
    std::string lserverExe = TARN_BENCH_LSERVER, mosquittoExe = "/usr/sbin/mosquitto";
    std::string readerExe = TARN_BENCH_READER, readerBytewiseExe = TARN_BENCH_READER_BYTEWISE;
    std::string plainExe = TARN_BENCH_MQTT_PLAIN, relayExe = TARN_BENCH_RELAY, tsvPath;
    std::vector<std::string> lserverArgs;
    bool keep = false, noAnchors = false;
    std::vector<std::string> only;
    app.add_option("--runs", runs, "runs of each row (default 5)")->check(CLI::Range(1, 100));
    app.add_option("--messages", messages, "fan-out 1→8: messages the sender sends per run; the other shapes scale "
                                           "from it (default 50000)")
        ->check(CLI::Range(1000, 10000000));
    app.add_option("--trips", trips, "round trips per run (default 10000)")->check(CLI::Range(100, 10000000));
    app.add_option("--idle-clients", idleClients, "idle clients for the memory row, 0 to skip (default 1000)")
        ->check(CLI::Range(0, 5000));
    app.add_option("--burst", burst, "burst drain: broadcasts in the backlog (default 20000)")
        ->check(CLI::Range(100, 1000000));
    app.add_option("--time-limit", limit, "stop everything after SECONDS (default 1800)")->check(CLI::Range(10, 7200));
    app.add_option("--lserver", lserverExe, "the LServer program");
    app.add_option("--lserver-arg", lserverArgs, "one more option for the LServer (repeatable)");
    app.add_option("--mosquitto", mosquittoExe, "the mosquitto broker (skipped when missing)");
    app.add_option("--relay", relayExe, "the minimal relay (tarn_relay)");
    app.add_option("--reader-bench", readerExe, "burst drain with the reader's buffer");
    app.add_option("--mqtt-plain", plainExe, "the plain libmosquitto fan-out that checks the mosquitto rows");
    app.add_option("--reader-bench-bytewise", readerBytewiseExe, "burst drain with one-byte length reads");
    // These names have to match the row names that want() is asked for below, including the third
    // string of each entry in fanouts; a new row needs its name here too, or --only rejects it.
    app.add_option("--only", only, "run only these rows (for profiling and comparing)")
        ->check(CLI::IsMember({"fanout", "fanout64", "many", "many64", "wide", "repos", "batch", "rtt", "large", "drain",
                               "idle"}));
    app.add_flag("--no-anchors", noAnchors, "only the LServer path: no mosquitto, ZeroMQ, relay or raw TCP");
    app.add_option("--tsv", tsvPath, "also write every run's figures to FILE (run, key, value, +/-: more or less is better)");
    app.add_flag("--keep", keep, "keep the folder with the servers' logs");
    CLI11_PARSE(app, argc, argv);

    // Started before the first child process, so that the limit also covers the start of the
    // servers.
    StartWatchdog(std::chrono::seconds(limit));
    // An empty list means every row. The comparison is between a std::string and the characters of
    // row, not between pointers.
    auto want = [&](const char* row) { return only.empty() || std::find(only.begin(), only.end(), row) != only.end(); };
    // From here on a count of 0 is the one sign that the idle row is off; the measurement and the
    // table test nothing else.
    if (!want("idle")) idleClients = 0;
    if (!tsvPath.empty() && !(g_tsv = std::fopen(tsvPath.c_str(), "w"))) {
        std::fprintf(stderr, "tarn_bench: cannot write %s\n", tsvPath.c_str());
        return 1;
    }

    std::string why;
    // The clients take no address, only a port, so the traffic goes wherever the host name leads.
    // The check comes before any server is started.
    const std::string address = HostAddress(&why);
    if (address.empty() || !IsLoopback(address)) {
        std::fprintf(stderr,
                     "tarn_bench: clients connect to the host name's first IPv4 address, which is %s; "
                     "this benchmark sends traffic to loopback only, so it does not run here\n",
                     address.empty() ? why.c_str() : address.c_str());
        return 2;
    }
    // 1000 clients and their sessions: two descriptors each, here and in the servers.
    rlimit nofile{};
    // A process may raise its soft limit up to the hard one without privileges. It has to happen
    // before the servers start, because child processes inherit the limit as it is at that time.
    if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
        nofile.rlim_cur = nofile.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &nofile);
    }
    // 2 × 1200 + 64 = 2464 descriptors: two for each of 1200 clients, which leaves room above the
    // 1000 of the widest row, and 64 for everything else. If getrlimit failed, the value is still
    // 0 and the large rows are skipped.
    const bool manyFds = nofile.rlim_cur >= 2 * 1200 + 64;
    if (!manyFds) {
        std::fprintf(stderr, "tarn_bench: RLIMIT_NOFILE %llu is too low for 1000 clients: those rows are skipped\n",
                     static_cast<unsigned long long>(nofile.rlim_cur));
        idleClients = 0;
    }
    // Must be a writable array: mkdtemp replaces the X characters in place, and the finished name
    // is then read from the same buffer.
    char tmpl[] = "/tmp/tarn_bench.XXXXXX";
    const std::string dir = ::mkdtemp(tmpl) ? tmpl : "";
    if (dir.empty()) {
        std::fprintf(stderr, "tarn_bench: cannot make a temporary folder\n");
        return 1;
    }
    // Taken before the first server starts, so that the first line of the report can set the
    // machine's load before the benchmark beside the load after it.
    const std::string loadBefore = LoadAverage();

    std::unique_ptr<tk::LServer> lserver = StartLServer(lserverExe, address, dir + "/lserver.log", lserverArgs, &why);
    if (!lserver) {
        std::fprintf(stderr, "tarn_bench: cannot start the LServer %s: %s\n", lserverExe.c_str(), why.c_str());
        return 1;
    }
    // A client that finds nobody launches an LServer: give any such one our
    // port and a bounded life.
    ::setenv("TARN_LSERVER_PORT", std::to_string(lserver->Port()).c_str(), 1);
    ::setenv("TARN_LSERVER_IDLE_EXIT", "10", 1);
    // Keeps the LServer from idling out between rows.
    Quiet keeperCustomer;
    // Declared after its customer and after lserver. Locals are destroyed in reverse order, so the
    // client goes first, while the customer it points to and the server it talks to still exist.
    CTarnClient keeper(&keeperCustomer, lserver->Port());

    std::vector<std::string> skipped;
    Mosquitto mosquitto, mosquittoNoDelay;
    // Starts out as "possible" and is cleared by the branches below. When it is false the
    // mosquitto results keep their defaults, which the ratios treat as no figure.
    bool haveMqtt = !noAnchors && MqttAvailable();
    if (noAnchors) {
    } else if (!MqttAvailable()) {
        skipped.push_back("mosquitto: built without libmosquitto (install libmosquitto-dev and rebuild)");
    } else if (::access(mosquittoExe.c_str(), X_OK) != 0) {
        skipped.push_back("mosquitto: " + mosquittoExe + " not found (install mosquitto)");
        haveMqtt = false;
    } else if (!mosquitto.Start(mosquittoExe, address, dir, false) ||
               !mosquittoNoDelay.Start(mosquittoExe, address, dir, true)) {
        // Either broker failing drops both, so the throughput rows and the round trip are anchored
        // together or not at all. One that did start runs on unused until it is stopped at the
        // end.
        skipped.push_back("mosquitto: " + mosquittoExe + " did not start (see --keep and its log)");
        haveMqtt = false;
    }
    const bool haveZmq = !noAnchors && ZmqAvailable();
    if (!noAnchors && !haveZmq) skipped.push_back("ZeroMQ: built without libzmq (install libzmq3-dev and rebuild)");
    Relay relay;
    // The relay gets the whole time limit as its idle exit, since it may sit unused while other
    // rows are measured.
    const bool haveRelay = !noAnchors && relay.Start(relayExe, address, dir, limit);
    if (!noAnchors && !haveRelay) skipped.push_back("the relay: " + relayExe + " did not start");
    const bool haveRaw = !noAnchors;
    for (const auto& s : skipped) std::fprintf(stderr, "tarn_bench: skipped %s\n", s.c_str());

    // The fan-out shapes. 1→8, 1→64 and 8→8 move about as many receptions
    // as each other; the wider ones more, so that they run long enough.
    std::vector<FanoutRow> fanouts = {
        {"1→8", {1, 8, messages, 256}, "fanout", true, true},
        {"1→64", {1, 64, std::max(messages / 8, 100), 256}, "fanout64", true, true},
        {"8→8", {8, 8, std::max(messages / 8, 100), 256}, "many", true, true},
        {"64→64", {64, 64, std::max(messages / 32, 100), 256}, "many64", false, true},
        {"1→1000", {1, 1000, std::max(messages / 100, 100), 256}, "wide", false, false},
        {"200 repositories × (1→4)", {1, 4, std::max(messages / 50, 100), 256, 200}, "repos", false, false},
        {"1→8, frames sent 64 KiB at a time", {1, 8, messages * 4, 256}, "batch", false, false},
    };
    // Goes by position: the batch row has to stay the last entry of the list, or the flag lands on
    // another shape.
    fanouts.back().batched = true;
    // Only three shapes have targets. A goalZ also switches on the ceiling measurement, but just
    // for a shape with a single sender, which leaves "fanout".
    for (FanoutRow& row : fanouts) {
        const std::string o = row.only;
        if (o == "fanout") row.goalZ = 2, row.goalRelay = 0.6, row.goalM = 20, row.goalCpu = 2;
        if (o == "many") row.goalZ = 1.5, row.goalRelay = 0.6, row.goalM = 5;
        if (o == "many64") row.goalZ = 2, row.goalRelay = 0.6;
    }
    // Long messages: one sender, one receiver, one after the other.
    std::vector<LargeRow> larges = {
        {"10 MiB", 10u << 20, 4, "10MiB"},
        {"1 MiB", 1u << 20, 9, "1MiB"},
        {"100 KiB", 100u << 10, 21, "100KiB"},
    };
    // By position again: 10 MiB is judged on its first message against the later ones, the two
    // smaller sizes on their later messages against the relay.
    larges[0].goalFirst = 0.8;
    larges[1].goalRelay = larges[2].goalRelay = 0.9;
    Series p50T("rtt.p50.tarn", false), p50M("rtt.p50.mosquitto", false), p99T("rtt.p99.tarn", false),
        p99M("rtt.p99.mosquitto", false), p50Z("rtt.p50.zeromq", false), p99Z("rtt.p99.zeromq", false),
        plainM("fanout-fanout.delivered.mqtt_plain", true);
    // Four loopback transfers and nothing else: what no server could go
    // below, against the same mosquitto.
    Series p50Floor("rtt.p50.floor", false);
    // The plain ones are against mosquitto and those ending in Z against ZeroMQ. plainR is the
    // mosquitto row's own figure divided by mqtt_plain's, so below 1 means that the plain program
    // was faster.
    Ratio p50R, p99R, p50RZ, p99RZ, plainR, p50FloorM;
    const auto started = Clock::now();

    // Each pass measures every path once, one after another, so that the two sides of a ratio come
    // from the same stretch of time. A machine that is slower during one run slows both, and the
    // ratio moves less than the figures do.
    for (int run = 0; run < runs; ++run) {
        g_run = run;
        const std::string tag = std::to_string(run);
        std::fprintf(stderr, "tarn_bench: run %d of %d\n", run + 1, runs);

        for (FanoutRow& row : fanouts) {
            if (!want(row.only)) continue;
            // More than 100 clients in all. 64→64 counts 128, 1→1000 counts 1001, and both are
            // left out when descriptors are short; 1→64 with 65 still runs. A shape skipped here
            // gets no note, which is how the table tells it from one that failed.
            const bool wide = row.shape.receivers * row.shape.repositories + row.shape.Senders() > 100;
            if (wide && !manyFds) continue;
            // Unique for the run and the shape, for example "0-fanout"; the relay's variant adds
            // "-relay".
            const std::string rtag = tag + "-" + row.only;
            // fr and fm keep their defaults when an anchor is not run, so the ratios below can
            // test them without asking again whether it was there.
            FanoutResult ft = TarnFanout(lserver->Port(), row.shape, rtag, lserver->Pid(), row.batched), fr, fm;
            // Measures how fast one sender can push frames of this size into a bare connection. A
            // server has to receive each message before it can pass it on, so that rate times the
            // receivers bounds the deliveries: 300000 sends/s to 8 receivers allow 2.4 million
            // deliveries/s. The size is that of the framed message, not of the text alone.
            if (row.goalZ && row.shape.Senders() == 1 && !row.batched) {
                const double rate = BlockingSends(address, NotifyFrameBytes(static_cast<size_t>(row.shape.size)),
                                                  row.shape.messages);
                row.ceiling.Add(rate > 0, rate * row.shape.receivers, "the loopback sends failed");
            }
            row.t.Add(ft);
            if (haveRelay) {
                // The same client code and shape as for the LServer, with only the port and the
                // process id changed, so the ratio shows the server's share.
                row.relay.Add(fr = TarnFanout(relay.port, row.shape, rtag + "-relay", relay.pid, row.batched));
                row.rRelay.Add(ft.ok && fr.ok, ft.delivered, fr.delivered);
                row.rCpu.Add(ft.cpuUs > 0 && fr.cpuUs > 0, ft.cpuUs, fr.cpuUs);
            }
            if (haveMqtt && row.mqtt) {
                row.m.Add(fm = MqttFanout(mosquitto.at, row.shape, rtag, mosquitto.pid));
                row.rCpuM.Add(ft.cpuUs > 0 && fm.cpuUs > 0, ft.cpuUs, fm.cpuUs);
            }
            for (int i = 0; haveZmq && i < kZmqKinds; ++i) {
                // A count over the thread limit is left without a note and so appears neither as a
                // figure nor as a failure.
                if (!row.ZmqTried(i)) continue;
                FanoutResult fz = ZmqFanout(address, row.shape, kZmqThreads[i]);
                row.z[i].Add(fz);
                row.rZ[i].Add(ft.ok && fz.ok, ft.delivered, fz.delivered);
                // The sizes agree only if every run so far produced a ceiling, and then back()
                // belongs to this run. Otherwise back() could be an older run's value, and no
                // ratio is taken.
                if (row.ceiling.Has() && row.ceiling.v.size() == static_cast<size_t>(run) + 1)
                    row.rCeilingZ[i].Add(fz.ok, row.ceiling.v.back(), fz.delivered);
            }
            // The plain libmosquitto program, as a check of the anchor: the
            // ratio is taken against whichever of the two did better.
            double plain = 0;
            // Done for the 1→8 shape alone, against the same broker as the row above. access() is
            // asked first, so a missing helper leaves the series without value and note, and its
            // table line is left out.
            if (haveMqtt && row.only == std::string("fanout") && ::access(plainExe.c_str(), X_OK) == 0) {
                std::string out;
                const bool ok = tk::RunCapture({plainExe, mosquitto.at.address, std::to_string(mosquitto.at.port),
                                                std::to_string(row.shape.receivers), std::to_string(row.shape.messages),
                                                std::to_string(row.shape.size)},
                                               tk::Ms(90000), &out);
                // A helper that exits badly and one that prints no rate both end as 0, which is
                // then noted as a failure.
                plain = ok ? ParseRate(out) : 0;
                plainM.Add(plain > 0, plain, "mqtt_plain failed");
                plainR.Add(plain > 0 && fm.ok, fm.delivered, plain);
            }
            // With 100000 from the mosquitto row and 120000 from the plain program the LServer is
            // compared with 120000. For the other shapes plain stays 0, so the row's own figure is
            // used; if both are 0, no ratio is added.
            const double best = std::max(fm.ok ? fm.delivered : 0.0, plain);
            row.rM.Add(ft.ok && best > 0, ft.delivered, best);
        }

        RoundTripResult rt, rm;
        if (want("rtt")) {
            // 64 bytes for each path. The LServer and ZeroMQ use the same number of trips as the
            // floor below.
            rt = TarnRoundTrip(lserver->Port(), trips, 64, tag);
            p50T.Add(rt.ok, rt.p50, rt.note);
            p99T.Add(rt.ok, rt.p99, rt.note);
            if (haveMqtt) {
                // Uses the second broker, the one with Nagle off, while the fan-out rows use the
                // first.
                rm = MqttRoundTrip(mosquittoNoDelay.at, trips, 64, tag);
                p50M.Add(rm.ok, rm.p50, rm.note);
                p99M.Add(rm.ok, rm.p99, rm.note);
            }
            p50R.Add(rt.ok && rm.ok, rt.p50, rm.p50);
            p99R.Add(rt.ok && rm.ok, rt.p99, rm.p99);
            // Comes back as 0 when a connection or a transfer failed, which becomes a note here
            // and keeps the run out of the ratio.
            const double floor = LoopbackTripFloor(address, 64, trips);
            p50Floor.Add(floor > 0, floor, "the loopback trips failed");
            p50FloorM.Add(floor > 0 && rm.ok, floor, rm.p50);
            if (haveZmq) {
                RoundTripResult rz = ZmqRoundTrip(address, trips, 64);
                p50Z.Add(rz.ok, rz.p50, rz.note);
                p99Z.Add(rz.ok, rz.p99, rz.note);
                p50RZ.Add(rt.ok && rz.ok, rt.p50, rz.p50);
                p99RZ.Add(rt.ok && rz.ok, rt.p99, rz.p99);
            }
        }

        // Leaves the whole pass, not just this block: a row added below the large messages would
        // be skipped too whenever --only does not name "large".
        if (!want("large")) continue;
        for (LargeRow& row : larges) {
            // Stays at its defaults with --no-anchors, so the ratios against raw TCP are left out
            // while the LServer's own figures are still recorded.
            ThroughputResult tcp;
            if (haveRaw) {
                tcp = RawTcp(address, row.bytes, row.count);
                row.raw.Add(tcp.ok, tcp.mbps, tcp.note);
            }
            LargeResult lt = TarnLargeMessage(lserver->Port(), row.bytes, row.count, tag);
            row.first.Add(lt.ok, lt.first, lt.note);
            row.firstR.Add(lt.ok && tcp.ok, lt.first, tcp.mbps);
            row.later.Add(lt.ok, lt.later, lt.note);
            row.laterR.Add(lt.ok && tcp.ok, lt.later, tcp.mbps);
            // Both figures come from one result, so a good result is all it needs, even without
            // anchors.
            row.firstLaterR.Add(lt.ok, lt.first, lt.later);
            if (haveRelay) {
                LargeResult lr = TarnLargeMessage(relay.port, row.bytes, row.count, tag + "-relay");
                row.relayFirst.Add(lr.ok, lr.first, lr.note);
                row.relayLater.Add(lr.ok, lr.later, lr.note);
                row.firstRelayR.Add(lt.ok && lr.ok, lt.first, lr.first);
                row.laterRelayR.Add(lt.ok && lr.ok, lt.later, lr.later);
            }
        }
    }

    // Burst drain: the two reader variants define the same symbols, so each
    // runs in its own process.
    Series drainB("drain.reader", true), drainW("drain.bytewise", true);
    // Holds one ratio at most, because each program is started once and repeats the drain itself;
    // the cells therefore show no range.
    Ratio drainR;
    if (want("drain")) {
        std::fprintf(stderr, "tarn_bench: burst drain\n");
        std::string outB, outW;
        // At least 3 repetitions, even with --runs 1.
        const std::string n = std::to_string(burst), k = std::to_string(std::max(runs, 3));
        bool okB = tk::RunCapture({readerExe, n, k}, tk::Ms(60000), &outB);
        // With --no-anchors the program is not started, and the empty output is not parsed.
        bool okW = !noAnchors && tk::RunCapture({readerBytewiseExe, n, k}, tk::Ms(60000), &outW);
        // A timeout after 60 s, a bad exit and an output without a rate all give 0 and so no
        // ratio.
        double b = okB ? ParseRate(outB) : 0, w = okW ? ParseRate(outW) : 0;
        drainB.Add(b > 0, b, "reader_bench failed");
        drainW.Add(w > 0, w, noAnchors ? "not run" : "reader_bench_bytewise failed");
        drainR.Add(b > 0 && w > 0, b, w);
    }

    // Idle clients on a fresh LServer, so that nothing of the rows above is in its memory.
    IdleResult idle;
    // Once, after all runs. The fresh server lives in the scope of the if statement, so it is
    // stopped as soon as the measurement is done, while the main LServer goes on.
    if (idleClients > 0) {
        std::fprintf(stderr, "tarn_bench: %d idle clients\n", idleClients);
        std::string ignored;
        if (auto fresh = StartLServer(lserverExe, address, dir + "/lserver-idle.log", lserverArgs, &ignored))
            idle = TarnIdleClients(fresh->Port(), fresh->Pid(), idleClients);
        else idle.note = "second LServer did not start";
        // Written by hand, since this result is not a Series; the run is given as 0 and the sign
        // is "-" because less memory is better.
        if (g_tsv && idle.ok) std::fprintf(g_tsv, "0\tidle.rss_kib\t%ld\t-\n", idle.rssKiB);
    }
    // Counted from just before the first run, so starting the servers is not in it, while the
    // burst drain and the idle clients are.
    const double elapsed = Seconds(Clock::now() - started);

    std::printf("Machine: %s; load average %s before the run, %s after. %d runs, %.0f s; medians (min–max over "
                "the runs); a ratio is the median (min–max) of the per-run ratios.\n\n",
                MachineLine().c_str(), loadBefore.c_str(), LoadAverage().c_str(), runs, elapsed);
    // First table: every measured figure with its range. The strings behind the c_str() calls are
    // temporaries that live until the end of the whole printf statement, which is why they can be
    // used there but must not be stored in a pointer.
    std::printf("| row | LServer path | anchor | anchor's figure | ratio | target |\n");
    std::printf("|---|---|---|---|---|---|\n");
    const char* mq = haveMqtt ? "mosquitto" : "mosquitto (skipped)";
    const char* zq = haveZmq ? "ZeroMQ" : "ZeroMQ (skipped)";
    const char* rq = haveRelay ? "minimal relay" : "minimal relay (skipped)";
    // The text of the target column, for example "≥ 0.6×: met"; empty for a goal of 0. With
    // atLeast false the ratio has to stay at or below the goal, as for CPU time and latency.
    auto target = [](const Ratio& r, double goal, bool atLeast) {
        if (goal <= 0) return std::string();
        char b[64];
        std::snprintf(b, sizeof b, "%s %g×: ", atLeast ? "≥" : "≤", goal);
        const bool met = r.Has() && (atLeast ? r.Value() >= goal : r.Value() <= goal);
        return b + Verdict(r.Has(), met);
    };
    for (const FanoutRow& row : fanouts) {
        // Neither a value nor a reason means that the shape was skipped for lack of descriptors.
        // One that failed in every run has a reason and is still printed, with a dash.
        if (!want(row.only) || (!row.t.delivered.Has() && row.t.delivered.note.empty())) continue;
        const FanoutShape& sh = row.shape;
        const std::string head = std::string("fan-out ") + row.name;
        std::printf("| %s, %d B, %d msgs per sender: delivered broadcasts/s (sum) | %s | %s | %s | %s | %s |\n",
                    head.c_str(), sh.size, sh.messages, Cell(row.t.delivered).c_str(), rq,
                    Cell(row.relay.delivered).c_str(), row.rRelay.Cell().c_str(),
                    target(row.rRelay, row.goalRelay, true).c_str());
        if (row.zmq) {
            // The thread count is chosen by the median over all runs, and the ratio is the one
            // kept for that same count, not the best count of each run.
            const int best = row.ZmqBest();
            if (best >= 0) {
                std::string each;
                for (int i = 0; i < kZmqKinds; ++i)
                    if (row.z[i].delivered.Has())
                        each += (each.empty() ? "" : ", ") + std::to_string(kZmqThreads[i]) + ": " +
                                Num(row.z[i].delivered.Value());
                std::printf("| %s: delivered broadcasts/s | %s | %s, best of I/O threads per context (%s) | %s | %s | %s |\n",
                            head.c_str(), Cell(row.t.delivered).c_str(), zq, each.c_str(),
                            (Cell(row.z[best].delivered.v.empty() ? row.z[0].delivered : row.z[best].delivered) +
                             " at " + std::to_string(kZmqThreads[best]))
                                .c_str(),
                            row.rZ[best].Cell().c_str(), target(row.rZ[best], row.goalZ, true).c_str());
                // The setting of a plain context, printed beside the best one, so that the effect
                // of the extra threads can be seen.
                std::printf("| %s: delivered broadcasts/s | %s | %s, 1 I/O thread per context | %s | %s | |\n",
                            head.c_str(), Cell(row.t.delivered).c_str(), zq, Cell(row.z[0].delivered).c_str(),
                            row.rZ[0].Cell().c_str());
            } else {
                // No count gave a figure: the cell then shows why the first one failed, or a bare
                // dash if ZeroMQ was not run.
                std::printf("| %s: delivered broadcasts/s | %s | %s | %s | | |\n", head.c_str(),
                            Cell(row.t.delivered).c_str(), zq, Cell(row.z[0].delivered).c_str());
            }
        }
        if (row.mqtt)
            std::printf("| %s: delivered broadcasts/s | %s | %s | %s | %s | %s |\n", head.c_str(),
                        Cell(row.t.delivered).c_str(), mq, Cell(row.m.delivered).c_str(), row.rM.Cell().c_str(),
                        target(row.rM, row.goalM, true).c_str());
        // The verdict turns around here: the LServer may use at most goalCpu times the relay's CPU
        // time.
        std::printf("| %s: CPU per delivery, µs (the server process) | %s | %s | %s | %s | %s |\n", head.c_str(),
                    Cell(row.t.cpu).c_str(), rq, Cell(row.relay.cpu).c_str(), row.rCpu.Cell().c_str(),
                    target(row.rCpu, row.goalCpu, false).c_str());
        if (row.mqtt)
            std::printf("| %s: CPU per delivery, µs (the server process) | %s | mosquitto broker | %s | %s | |\n",
                        head.c_str(), Cell(row.t.cpu).c_str(), Cell(row.m.cpu).c_str(), row.rCpuM.Cell().c_str());
        std::printf("| %s: senders' messages/s (ZeroMQ: queued, no high-water mark) | %s | %s / %s / %s | %s / %s / %s | | |\n",
                    head.c_str(), Cell(row.t.sent).c_str(), rq, mq, zq, Cell(row.relay.sent).c_str(),
                    row.mqtt ? Cell(row.m.sent).c_str() : "", row.zmq ? Cell(row.z[0].sent).c_str() : "");
        bool fracKnown = row.t.fraction.Has();
        // Stricter than the cell beside it, which shows a median: every single run must have
        // delivered exactly everything, and none may have a message out of order. One run of five
        // at 0.999 leaves the median at 1 but the target not met.
        bool fracMet = fracKnown && row.t.misordered == 0;
        for (double f : row.t.fraction.v) fracMet = fracMet && f == 1.0;
        std::printf("| %s: fraction delivered (out of order: %ld / %ld / %ld / %ld) | %s | %s / %s / %s | %s / %s / %s | | = 1: %s |\n",
                    head.c_str(), row.t.misordered, row.relay.misordered, row.m.misordered, row.z[0].misordered,
                    Cell(row.t.fraction).c_str(), rq, mq, zq, Cell(row.relay.fraction).c_str(),
                    row.mqtt ? Cell(row.m.fraction).c_str() : "", row.zmq ? Cell(row.z[0].fraction).c_str() : "",
                    Verdict(fracKnown, fracMet).c_str());
        // Printed when mqtt_plain was started at all, with its reason if it gave no rate.
        if (row.only == std::string("fanout") && (plainM.Has() || !plainM.note.empty()))
            std::printf("| fan-out 1→8: the mosquitto rows' broadcasts/s against mqtt_plain, a plain polling "
                        "libmosquitto program of its own (the 1→8 ratio is taken against the better of the two) | %s | "
                        "mqtt_plain | %s | %s | |\n",
                        Cell(row.m.delivered).c_str(), Cell(plainM).c_str(), plainR.Cell().c_str());
    }
    if (want("rtt")) {
        std::printf("| round trip, 64 B, %d trips: p50 µs | %s | %s, polling clients | %s | %s | %s |\n", trips,
                    Cell(p50T).c_str(), mq, Cell(p50M).c_str(), p50R.Cell().c_str(), target(p50R, 0.5, false).c_str());
        std::printf("| round trip, 64 B: p50 µs | %s | %s | %s | %s | |\n", Cell(p50T).c_str(), zq, Cell(p50Z).c_str(),
                    p50RZ.Cell().c_str());
        std::printf("| round trip: p99 µs | %s | %s, polling clients | %s | %s | %s |\n", Cell(p99T).c_str(), mq,
                    Cell(p99M).c_str(), p99R.Cell().c_str(), target(p99R, 1, false).c_str());
        std::printf("| round trip: p99 µs | %s | %s | %s | %s | |\n", Cell(p99T).c_str(), zq, Cell(p99Z).c_str(),
                    p99RZ.Cell().c_str());
    }
    // The 0.5 and 0.7 against raw TCP hold for every size and are shown in this table only; the
    // goals kept in the row itself also appear in the last table.
    if (want("large"))
        for (const LargeRow& row : larges) {
            std::printf("| %s notification end to end, first on new clients: MB/s | %s | raw TCP, %s | %s | %s | %s |\n",
                        row.name, Cell(row.first).c_str(), row.name, Cell(row.raw).c_str(), row.firstR.Cell().c_str(),
                        target(row.firstR, 0.5, true).c_str());
            // count includes the first message, so 4, 9 and 21 are shown as 3, 8 and 20.
            std::printf("| %s notification, the %d after the first on the same clients: MB/s | %s | raw TCP, %s | %s | %s | %s |\n",
                        row.name, row.count - 1, Cell(row.later).c_str(), row.name, Cell(row.raw).c_str(),
                        row.laterR.Cell().c_str(), target(row.laterR, 0.7, true).c_str());
            std::printf("| %s: the first message against the later ones: MB/s | %s | the LServer path's later ones | %s | %s | %s |\n",
                        row.name, Cell(row.first).c_str(), Cell(row.later).c_str(), row.firstLaterR.Cell().c_str(),
                        target(row.firstLaterR, row.goalFirst, true).c_str());
            std::printf("| %s: first on new clients: MB/s | %s | %s, first | %s | %s | |\n", row.name,
                        Cell(row.first).c_str(), rq, Cell(row.relayFirst).c_str(), row.firstRelayR.Cell().c_str());
            std::printf("| %s: later on the same clients: MB/s | %s | %s, later | %s | %s | %s |\n", row.name,
                        Cell(row.later).c_str(), rq, Cell(row.relayLater).c_str(), row.laterRelayR.Cell().c_str(),
                        target(row.laterRelayR, row.goalRelay, true).c_str());
        }
    if (want("drain"))
        std::printf("| burst drain, %d × 64 B backlog: broadcasts/s | %s | one-byte length reads | %s | %s | ≥ 10×: %s |\n",
                    burst, Cell(drainB).c_str(), Cell(drainW).c_str(), drainR.Cell().c_str(),
                    Verdict(drainR.Has(), drainR.Has() && drainR.Value() >= 10).c_str());
    if (idleClients > 0) {
        // Replaced in both branches below. The figures are in KiB, so dividing by 1024 gives MiB,
        // and the target of 64 MiB is tested as 65536 KiB.
        char rss[128] = "—";
        if (idle.ok)
            std::snprintf(rss, sizeof rss, "%.1f MiB (%.1f MiB with none, peak %.1f MiB)", idle.rssKiB / 1024.0,
                          idle.baseKiB / 1024.0, idle.hwmKiB / 1024.0);
        else
            std::snprintf(rss, sizeof rss, "— (%s)", idle.note.c_str());
        std::printf("| LServer VmRSS with %d idle clients | %s | | | | < 64 MiB: %s |\n", idleClients, rss,
                    Verdict(idle.ok, idle.ok && idle.rssKiB < 64 * 1024).c_str());
    }
    // The same figures once more, one line per shape: what the issue of a
    // change needs to quote.
    std::printf("\nSummary (medians; ratios are medians of the per-run ratios):\n\n");
    std::printf("| row | LServer path | anchor at its best | LServer / anchor | minimal relay | LServer / relay |\n");
    std::printf("|---|---|---|---|---|---|\n");
    // Median alone, without the range and without a reason for a missing value.
    auto med = [](const Series& x) { return x.Has() ? Num(x.Value()) : std::string("—"); };
    auto rat = [](const Ratio& x) {
        if (!x.Has()) return std::string("—");
        char b[32];
        std::snprintf(b, sizeof b, "%.2f×", x.Value());
        return std::string(b);
    };
    for (const FanoutRow& row : fanouts) {
        // Tighter than in the first table: a shape without any delivered figure is left out here
        // even if it has a reason.
        if (!want(row.only) || !row.t.delivered.Has()) continue;
        std::string anchor, ratio;
        const int best = row.zmq ? row.ZmqBest() : -1;
        if (best >= 0) {
            anchor = "ZeroMQ " + med(row.z[best].delivered) + " (" + std::to_string(kZmqThreads[best]) +
                     " I/O threads; 1: " + med(row.z[0].delivered) + ")";
            ratio = rat(row.rZ[best]) + " ZeroMQ";
        }
        if (row.mqtt && row.m.delivered.Has()) {
            // Both anchors may share one cell. The separator is added only when ZeroMQ is already
            // there, giving for example "2.10× ZeroMQ, 8.40× mosquitto" in the ratio column.
            anchor += (anchor.empty() ? "" : "; ") + std::string("mosquitto ") + med(row.m.delivered);
            ratio += (ratio.empty() ? "" : ", ") + rat(row.rM) + " mosquitto";
        }
        std::printf("| %s, delivered/s | %s | %s | %s | %s | %s |\n", row.name, med(row.t.delivered).c_str(),
                    anchor.c_str(), ratio.c_str(), med(row.relay.delivered).c_str(), rat(row.rRelay).c_str());
        std::printf("| %s, CPU per delivery µs | %s | %s | %s | %s | %s |\n", row.name, med(row.t.cpu).c_str(),
                    row.mqtt && row.m.cpu.Has() ? ("mosquitto " + med(row.m.cpu)).c_str() : "",
                    row.mqtt && row.rCpuM.Has() ? rat(row.rCpuM).c_str() : "", med(row.relay.cpu).c_str(),
                    rat(row.rCpu).c_str());
    }
    if (want("rtt") && p50T.Has())
        std::printf("| round trip p50 / p99 µs | %s / %s | mosquitto, polling clients, %s / %s | %s / %s | | |\n",
                    med(p50T).c_str(), med(p99T).c_str(), med(p50M).c_str(), med(p99M).c_str(), rat(p50R).c_str(),
                    rat(p99R).c_str());
    if (want("large"))
        for (const LargeRow& row : larges)
            if (row.later.Has())
                std::printf("| %s later / first, MB/s | %s / %s (first %s of later) | raw TCP %s | %s / %s | %s / %s | %s / %s |\n",
                            row.name, med(row.later).c_str(), med(row.first).c_str(), rat(row.firstLaterR).c_str(),
                            med(row.raw).c_str(), rat(row.laterR).c_str(), rat(row.firstR).c_str(),
                            med(row.relayLater).c_str(), med(row.relayFirst).c_str(), rat(row.laterRelayR).c_str(),
                            rat(row.firstRelayR).c_str());
    // Every goal once, with its verdict: the one table a reader needs for
    // "is it there yet". Whether any row got worse than before is a matter
    // of alternated runs (perf/compare.sh), not of one table.
    std::printf("\nGoals (each ratio the median of the per-run ratios):\n\n");
    std::printf("| goal | LServer path | against | its figure | ratio | target | verdict |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    // Prints one goal with its verdict. Unlike target above it always prints a line, so the
    // callers leave out goals of 0 themselves. Inside it, target is the number passed in and hides
    // the lambda of that name.
    auto goal = [&](const std::string& what, const Series& ours, const std::string& against, const Series& theirs,
                    const Ratio& r, double target, bool atLeast) {
        const bool met = r.Has() && (atLeast ? r.Value() >= target : r.Value() <= target);
        std::printf("| %s | %s | %s | %s | %s | %s %g× | %s |\n", what.c_str(), med(ours).c_str(), against.c_str(),
                    med(theirs).c_str(), r.Cell().c_str(), atLeast ? "≥" : "≤", target, Verdict(r.Has(), met).c_str());
    };
    for (const FanoutRow& row : fanouts) {
        // A shape without a goal has no line in this table. One that has a goal but no figures
        // stays in, with the verdict "not measured".
        if (!want(row.only) || (!row.goalZ && !row.goalRelay && !row.goalCpu)) continue;
        const std::string name = std::string(row.name) + " delivered/s";
        if (row.goalZ) {
            // Without any ZeroMQ figure an empty Ratio is passed, which makes the verdict "not
            // measured" instead of "not met".
            const int best = row.ZmqBest();
            const std::string at = best >= 0 ? " (" + std::to_string(kZmqThreads[best]) + " I/O threads)" : "";
            goal(name, row.t.delivered, std::string(zq) + " at its best" + at,
                 best >= 0 ? row.z[best].delivered : row.z[0].delivered, best >= 0 ? row.rZ[best] : Ratio(),
                 row.goalZ, true);
            // Whether any server could meet it with this client: the
            // sender's blocking sends alone, fanned out, against the same.
            if (row.ceiling.Has() && best >= 0)
                goal(std::string(row.name) + " ceiling of any server (receivers × one client's blocking sends alone)",
                     row.ceiling, std::string(zq) + " at its best" + at, row.z[best].delivered, row.rCeilingZ[best],
                     row.goalZ, true);
        }
        if (row.goalRelay) goal(name, row.t.delivered, rq, row.relay.delivered, row.rRelay, row.goalRelay, true);
        if (row.goalCpu)
            goal(std::string(row.name) + " CPU per delivery µs", row.t.cpu, rq, row.relay.cpu, row.rCpu, row.goalCpu,
                 false);
    }
    if (want("rtt")) {
        // The same limit of 0.5 as in the first table. The floor line after it tells the two cases
        // apart: if the bare transfers alone miss the limit, a slow server is not the reason.
        goal("round trip p50 µs", p50T, std::string(mq) + ", polling clients", p50M, p50R, 0.5, false);
        // Whether any server could meet it here.
        if (p50Floor.Has())
            goal("round trip p50 µs floor of any server (four loopback transfers, spinning, no work)", p50Floor,
                 std::string(mq) + ", polling clients", p50M, p50FloorM, 0.5, false);
    }
    if (want("large"))
        for (const LargeRow& row : larges) {
            // goalFirst is set for 10 MiB only and goalRelay for the two smaller sizes, so each
            // size gives one line.
            if (row.goalFirst)
                goal(std::string(row.name) + " first message MB/s", row.first, "the later ones", row.later,
                     row.firstLaterR, row.goalFirst, true);
            if (row.goalRelay)
                goal(std::string(row.name) + " later messages MB/s", row.later, std::string(rq) + ", later",
                     row.relayLater, row.laterRelayR, row.goalRelay, true);
        }
    for (const auto& s : skipped) std::printf("\nSkipped %s.\n", s.c_str());
    std::fflush(stdout);
    if (g_tsv) std::fclose(g_tsv);

    if (!keep) {
        // The brokers and the relay write their logs into the folder, so they are stopped before
        // it is removed. Their destructors call Stop() again, which then finds no pid.
        mosquitto.Stop();
        mosquittoNoDelay.Stop();
        relay.Stop();
        // The path comes from the fixed mkdtemp template and an empty one has already ended the
        // program, so it holds no quote character and the command always names a folder.
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "tarn_bench: could not remove %s\n", dir.c_str());
    } else {
        // The folder holds the logs of the servers and the brokers' configuration files.
        std::fprintf(stderr, "tarn_bench: logs kept in %s\n", dir.c_str());
    }
    return 0;
}
