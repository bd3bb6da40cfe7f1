// tarn_bench: the whole path of the broadcast service measured in one run,
// side by side with its anchors (raw loopback TCP, mosquitto, ZeroMQ), printed as a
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
#define TARN_BENCH_LSERVER "lserver"
#endif
#ifndef TARN_BENCH_READER
#define TARN_BENCH_READER "reader_bench"
#endif
#ifndef TARN_BENCH_READER_BYTEWISE
#define TARN_BENCH_READER_BYTEWISE "reader_bench_bytewise"
#endif

using namespace perf;

namespace {

struct Series {
    std::vector<double> v;
    std::string note;  // why a run has no value
    void Add(bool ok, double x, const std::string& why) {
        if (ok) v.push_back(x);
        else if (note.empty()) note = why;
    }
};

std::string Num(double x) {
    char b[64];
    if (x >= 1e6) std::snprintf(b, sizeof b, "%.2f M", x / 1e6);
    else if (x >= 1e4) std::snprintf(b, sizeof b, "%.0f k", x / 1e3);
    else if (x >= 100) std::snprintf(b, sizeof b, "%.0f", x);
    else if (x >= 10) std::snprintf(b, sizeof b, "%.1f", x);
    else std::snprintf(b, sizeof b, "%.3g", x);
    return b;
}

std::string Cell(const Series& s) {
    if (s.v.empty()) return s.note.empty() ? "—" : "— (" + s.note + ")";
    std::vector<double> v = s.v;
    std::sort(v.begin(), v.end());
    std::string c = Num(Median(v));
    if (v.size() > 1) c += " (" + Num(v.front()) + "–" + Num(v.back()) + ")";
    return c;
}

// Median of the per-run ratios a[i] / b[i] of the runs where both have a value.
struct Ratio {
    std::vector<double> r;
    void Add(bool ok, double a, double b) {
        if (ok && b > 0) r.push_back(a / b);
    }
    bool Has() const { return !r.empty(); }
    double Value() const { return Median(r); }
    std::string Cell() const {
        if (r.empty()) return "—";
        char b[32];
        std::snprintf(b, sizeof b, "%.2f×", Value());
        return b;
    }
};

std::string Verdict(bool known, bool met) { return !known ? "not measured" : (met ? "met" : "**not met**"); }

double ParseRate(const std::string& out) {
    std::smatch m;
    static const std::regex re(": ([0-9.]+) broadcasts/s");
    return std::regex_search(out, m, re) ? std::atof(m[1].str().c_str()) : 0;
}

class Quiet : public CTarnClientCustomer {
    void BroadcastReceived(CString&) override {}
};

// Null with *why set when it does not start.
std::unique_ptr<tk::LServer> StartLServer(const std::string& exe, const std::string& address, const std::string& log,
                                          std::string* why) {
    tk::LServerOptions o;
    o.program = exe;
    o.address = address;
    o.log = log;
    try {
        return std::make_unique<tk::LServer>(o);
    } catch (const std::exception& e) {
        *why = e.what();
        return nullptr;
    }
}

// Held (shared) for the broker's life: nobody else can take the port, so
// whoever listens there is our mosquitto.
struct Mosquitto {
    std::unique_ptr<tk::PortHold> held;
    pid_t pid = -1;
    Endpoint at;
    bool Start(const std::string& exe, const std::string& address, const std::string& dir) {
        in_addr a{};
        if (::inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
        held = std::make_unique<tk::PortHold>(a.s_addr, /*shared=*/true);
        at.address = address;
        at.port = held->Port();
        const std::string conf = dir + "/mosquitto.conf";
        std::ofstream f(conf);
        // Loopback only; no persistence; Nagle off as the LServer has it off.
        f << "listener " << at.port << " " << address << "\n"
          << "allow_anonymous true\n"
          << "persistence false\n"
          << "set_tcp_nodelay true\n"
          << "log_dest stderr\n"
          << "log_type error\nlog_type warning\n";
        f.close();
        tk::SpawnOptions o;
        o.stdoutFile = o.stderrFile = dir + "/mosquitto.log";
        o.append = true;
        try {
            pid = tk::Spawn({exe, "-c", conf}, o);
        } catch (const std::exception&) {
            return false;
        }
        return tk::WaitListening(a.s_addr, at.port, tk::Ms(5000)) && tk::Alive(pid);
    }
    void Stop() {
        if (pid > 0) tk::Stop(pid, tk::Ms(3000));
        pid = -1;
    }
    ~Mosquitto() { Stop(); }
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"tarn_bench: end-to-end performance of the broadcast service against raw TCP, mosquitto and ZeroMQ,\n"
                 "all on loopback, in one run. Prints a Markdown table of medians over the runs."};
    int runs = 5, messages = 50000, trips = 10000, idleClients = 1000, burst = 20000, limit = 300;
    std::string lserverExe = TARN_BENCH_LSERVER, mosquittoExe = "/usr/sbin/mosquitto";
    std::string readerExe = TARN_BENCH_READER, readerBytewiseExe = TARN_BENCH_READER_BYTEWISE;
    bool keep = false;
    std::vector<std::string> only;
    app.add_option("--runs", runs, "runs of each row (default 5)")->check(CLI::Range(1, 100));
    app.add_option("--messages", messages, "fan-out: messages the sender sends per run (default 50000)")
        ->check(CLI::Range(100, 10000000));
    app.add_option("--trips", trips, "round trips per run (default 10000)")->check(CLI::Range(100, 10000000));
    app.add_option("--idle-clients", idleClients, "idle clients for the memory row, 0 to skip (default 1000)")
        ->check(CLI::Range(0, 5000));
    app.add_option("--burst", burst, "burst drain: broadcasts in the backlog (default 20000)")
        ->check(CLI::Range(100, 1000000));
    app.add_option("--time-limit", limit, "stop everything after SECONDS (default 300)")->check(CLI::Range(10, 7200));
    app.add_option("--lserver", lserverExe, "the LServer program");
    app.add_option("--mosquitto", mosquittoExe, "the mosquitto broker (skipped when missing)");
    app.add_option("--reader-bench", readerExe, "burst drain with the reader's buffer");
    app.add_option("--reader-bench-bytewise", readerBytewiseExe, "burst drain with one-byte length reads");
    app.add_option("--only", only, "run only these rows (for profiling)")
        ->check(CLI::IsMember({"fanout", "many", "rtt", "large", "drain", "idle"}));
    app.add_flag("--keep", keep, "keep the folder with the servers' logs");
    CLI11_PARSE(app, argc, argv);

    StartWatchdog(std::chrono::seconds(limit));
    auto want = [&](const char* row) { return only.empty() || std::find(only.begin(), only.end(), row) != only.end(); };
    if (!want("idle")) idleClients = 0;

    std::string why;
    const std::string address = HostAddress(&why);
    if (address.empty() || !IsLoopback(address)) {
        std::fprintf(stderr,
                     "tarn_bench: clients connect to the host name's first IPv4 address, which is %s; "
                     "this benchmark sends traffic to loopback only, so it does not run here\n",
                     address.empty() ? why.c_str() : address.c_str());
        return 2;
    }
    // 1000 clients and their sessions: two descriptors each, here and in the LServer.
    rlimit nofile{};
    if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
        nofile.rlim_cur = nofile.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &nofile);
    }
    if (idleClients > 0 && nofile.rlim_cur < static_cast<rlim_t>(idleClients) * 2 + 64) {
        std::fprintf(stderr, "tarn_bench: RLIMIT_NOFILE %llu is too low for %d clients: row skipped\n",
                     static_cast<unsigned long long>(nofile.rlim_cur), idleClients);
        idleClients = 0;
    }
    char tmpl[] = "/tmp/tarn_bench.XXXXXX";
    const std::string dir = ::mkdtemp(tmpl) ? tmpl : "";
    if (dir.empty()) {
        std::fprintf(stderr, "tarn_bench: cannot make a temporary folder\n");
        return 1;
    }

    std::unique_ptr<tk::LServer> lserver = StartLServer(lserverExe, address, dir + "/lserver.log", &why);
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
    CTarnClient keeper(&keeperCustomer, lserver->Port());

    std::vector<std::string> skipped;
    Mosquitto mosquitto;
    bool haveMqtt = MqttAvailable();
    if (!haveMqtt) skipped.push_back("mosquitto: built without libmosquitto (install libmosquitto-dev and rebuild)");
    else if (::access(mosquittoExe.c_str(), X_OK) != 0) {
        skipped.push_back("mosquitto: " + mosquittoExe + " not found (install mosquitto)");
        haveMqtt = false;
    } else if (!mosquitto.Start(mosquittoExe, address, dir)) {
        skipped.push_back("mosquitto: " + mosquittoExe + " did not start (see --keep and its log)");
        haveMqtt = false;
    }
    const bool haveZmq = ZmqAvailable();
    if (!haveZmq) skipped.push_back("ZeroMQ: built without libzmq (install libzmq3-dev and rebuild)");
    for (const auto& s : skipped) std::fprintf(stderr, "tarn_bench: skipped %s\n", s.c_str());

    const FanoutShape shape{8, messages, 256};
    const size_t kLarge = 10u << 20;
    Series fanT, fanM, sentT, sentM, fracT, fracM, p50T, p50M, p99T, p99M, largeT, largeW, raw;
    Series fanZ, sentZ, fracZ, p50Z, p99Z;
    // Eight senders at once to eight receivers: the 1→8 shape's messages, shared out.
    FanoutShape many{8, std::max(messages / 8, 100), 256, 8};
    Series manyT, manyM, manyFT, manyFM;
    Ratio manyR;
    long misManyT = 0, misManyM = 0;
    Ratio fanR, p50R, p99R, largeR, largeWR, fanRZ, p50RZ, p99RZ;
    long misT = 0, misM = 0, misZ = 0;
    const auto started = Clock::now();

    for (int run = 0; run < runs; ++run) {
        const std::string tag = std::to_string(run);
        std::fprintf(stderr, "tarn_bench: run %d of %d\n", run + 1, runs);

        FanoutResult ft, fm;
        if (want("fanout")) {
            ft = TarnFanout(lserver->Port(), shape, tag);
            fanT.Add(ft.ok, ft.delivered, ft.note);
            sentT.Add(ft.ok, ft.sent, ft.note);
            fracT.Add(ft.ok, ft.fraction, ft.note);
            misT += ft.misordered;
            if (haveMqtt) {
                fm = MqttFanout(mosquitto.at, shape, tag);
                fanM.Add(fm.ok, fm.delivered, fm.note);
                sentM.Add(fm.ok, fm.sent, fm.note);
                fracM.Add(fm.ok, fm.fraction, fm.note);
                misM += fm.misordered;
            }
            fanR.Add(ft.ok && fm.ok, ft.delivered, fm.delivered);
            if (haveZmq) {
                FanoutResult fz = ZmqFanout(address, shape);
                fanZ.Add(fz.ok, fz.delivered, fz.note);
                sentZ.Add(fz.ok, fz.sent, fz.note);
                fracZ.Add(fz.ok, fz.fraction, fz.note);
                misZ += fz.misordered;
                fanRZ.Add(ft.ok && fz.ok, ft.delivered, fz.delivered);
            }
        }

        if (want("many")) {
            FanoutResult a = TarnManyToMany(lserver->Port(), many, tag), b;
            manyT.Add(a.ok, a.delivered, a.note);
            manyFT.Add(a.ok, a.fraction, a.note);
            misManyT += a.misordered;
            if (haveMqtt) {
                b = MqttManyToMany(mosquitto.at, many, tag);
                manyM.Add(b.ok, b.delivered, b.note);
                manyFM.Add(b.ok, b.fraction, b.note);
                misManyM += b.misordered;
            }
            manyR.Add(a.ok && b.ok, a.delivered, b.delivered);
        }

        RoundTripResult rt, rm;
        if (want("rtt")) {
            rt = TarnRoundTrip(lserver->Port(), trips, 64, tag);
            p50T.Add(rt.ok, rt.p50, rt.note);
            p99T.Add(rt.ok, rt.p99, rt.note);
            if (haveMqtt) {
                rm = MqttRoundTrip(mosquitto.at, trips, 64, tag);
                p50M.Add(rm.ok, rm.p50, rm.note);
                p99M.Add(rm.ok, rm.p99, rm.note);
            }
            p50R.Add(rt.ok && rm.ok, rt.p50, rm.p50);
            p99R.Add(rt.ok && rm.ok, rt.p99, rm.p99);
            if (haveZmq) {
                RoundTripResult rz = ZmqRoundTrip(address, trips, 64);
                p50Z.Add(rz.ok, rz.p50, rz.note);
                p99Z.Add(rz.ok, rz.p99, rz.note);
                p50RZ.Add(rt.ok && rz.ok, rt.p50, rz.p50);
                p99RZ.Add(rt.ok && rz.ok, rt.p99, rz.p99);
            }
        }

        if (!want("large")) continue;
        ThroughputResult tcp = RawTcp(address, kLarge);
        raw.Add(tcp.ok, tcp.mbps, tcp.note);
        LargeResult lt = TarnLargeMessage(lserver->Port(), kLarge, 4, tag);
        largeT.Add(lt.ok, lt.first, lt.note);
        largeR.Add(lt.ok && tcp.ok, lt.first, tcp.mbps);
        largeW.Add(lt.ok, lt.later, lt.note);
        largeWR.Add(lt.ok && tcp.ok, lt.later, tcp.mbps);
    }

    // Burst drain: the two reader variants define the same symbols, so each
    // runs in its own process.
    Series drainB, drainW;
    Ratio drainR;
    if (want("drain")) {
        std::fprintf(stderr, "tarn_bench: burst drain\n");
        std::string outB, outW;
        const std::string n = std::to_string(burst), k = std::to_string(std::max(runs, 3));
        bool okB = tk::RunCapture({readerExe, n, k}, tk::Ms(60000), &outB);
        bool okW = tk::RunCapture({readerBytewiseExe, n, k}, tk::Ms(60000), &outW);
        double b = okB ? ParseRate(outB) : 0, w = okW ? ParseRate(outW) : 0;
        drainB.Add(b > 0, b, "reader_bench failed");
        drainW.Add(w > 0, w, "reader_bench_bytewise failed");
        drainR.Add(b > 0 && w > 0, b, w);
    }

    // Idle clients on a fresh LServer, so that nothing of the rows above is in its memory.
    IdleResult idle;
    if (idleClients > 0) {
        std::fprintf(stderr, "tarn_bench: %d idle clients\n", idleClients);
        std::string ignored;
        if (auto fresh = StartLServer(lserverExe, address, dir + "/lserver-idle.log", &ignored))
            idle = TarnIdleClients(fresh->Port(), fresh->Pid(), idleClients);
        else idle.note = "second LServer did not start";
    }
    const double elapsed = Seconds(Clock::now() - started);

    std::printf("Machine: %s. %d runs, %.0f s; medians (min–max over the runs); a ratio is the median of the "
                "per-run ratios.\n\n",
                MachineLine().c_str(), runs, elapsed);
    std::printf("| row | LServer path | anchor | anchor's figure | ratio | target |\n");
    std::printf("|---|---|---|---|---|---|\n");
    const char* mq = haveMqtt ? "mosquitto" : "mosquitto (skipped)";
    std::printf("| fan-out 1→8, %d B, %d msgs: delivered broadcasts/s (sum) | %s | %s | %s | %s | ≥ 5×: %s |\n",
                shape.size, messages, Cell(fanT).c_str(), mq, Cell(fanM).c_str(), fanR.Cell().c_str(),
                Verdict(fanR.Has(), fanR.Has() && fanR.Value() >= 5).c_str());
    const char* zq = haveZmq ? "ZeroMQ" : "ZeroMQ (skipped)";
    // ZeroMQ rows carry no target: the targets are set against mosquitto.
    std::printf("| fan-out 1→8: delivered broadcasts/s (sum) | %s | %s | %s | %s | |\n", Cell(fanT).c_str(), zq,
                Cell(fanZ).c_str(), fanRZ.Cell().c_str());
    std::printf("| fan-out: sender's messages/s | %s | %s | %s | | |\n", Cell(sentT).c_str(), mq, Cell(sentM).c_str());
    std::printf("| fan-out: sender's messages/s (ZeroMQ: queued, no high-water mark) | %s | %s | %s | | |\n",
                Cell(sentT).c_str(), zq, Cell(sentZ).c_str());
    bool fracKnown = !fracT.v.empty();
    bool fracMet = fracKnown && misT == 0;
    for (double f : fracT.v) fracMet = fracMet && f == 1.0;
    std::printf("| fan-out: fraction delivered (out of order: %ld / %ld) | %s | %s | %s | | = 1: %s |\n", misT, misM,
                Cell(fracT).c_str(), mq, Cell(fracM).c_str(), Verdict(fracKnown, fracMet).c_str());
    std::printf("| fan-out: fraction delivered (out of order: %ld / %ld) | %s | %s | %s | | |\n", misT, misZ,
                Cell(fracT).c_str(), zq, Cell(fracZ).c_str());
    std::printf("| 8 senders → 8 receivers, %d B, %d msgs each: delivered broadcasts/s (sum) | %s | %s | %s | %s | |\n",
                many.size, many.messages, Cell(manyT).c_str(), mq, Cell(manyM).c_str(), manyR.Cell().c_str());
    bool manyKnown = !manyFT.v.empty(), manyMet = manyKnown && misManyT == 0;
    for (double f : manyFT.v) manyMet = manyMet && f == 1.0;
    std::printf("| 8 → 8: fraction delivered (out of order: %ld / %ld) | %s | %s | %s | | = 1: %s |\n", misManyT,
                misManyM, Cell(manyFT).c_str(), mq, Cell(manyFM).c_str(), Verdict(manyKnown, manyMet).c_str());
    std::printf("| round trip, 64 B, %d trips: p50 µs | %s | %s | %s | %s | ≤ 0.7×: %s |\n", trips,
                Cell(p50T).c_str(), mq, Cell(p50M).c_str(), p50R.Cell().c_str(),
                Verdict(p50R.Has(), p50R.Has() && p50R.Value() <= 0.7).c_str());
    std::printf("| round trip, 64 B: p50 µs | %s | %s | %s | %s | |\n", Cell(p50T).c_str(), zq, Cell(p50Z).c_str(),
                p50RZ.Cell().c_str());
    std::printf("| round trip: p99 µs | %s | %s | %s | %s | ≤ 1×: %s |\n", Cell(p99T).c_str(), mq, Cell(p99M).c_str(),
                p99R.Cell().c_str(), Verdict(p99R.Has(), p99R.Has() && p99R.Value() <= 1).c_str());
    std::printf("| round trip: p99 µs | %s | %s | %s | %s | |\n", Cell(p99T).c_str(), zq, Cell(p99Z).c_str(),
                p99RZ.Cell().c_str());
    std::printf("| 10 MiB notification end to end, first on new clients: MB/s | %s | raw TCP, 10 MiB | %s | %s | ≥ 0.7×: %s |\n",
                Cell(largeT).c_str(), Cell(raw).c_str(), largeR.Cell().c_str(),
                Verdict(largeR.Has(), largeR.Has() && largeR.Value() >= 0.7).c_str());
    std::printf("| 10 MiB notification, 2nd–4th on the same clients: MB/s | %s | raw TCP, 10 MiB | %s | %s | ≥ 0.7×: %s |\n",
                Cell(largeW).c_str(), Cell(raw).c_str(), largeWR.Cell().c_str(),
                Verdict(largeWR.Has(), largeWR.Has() && largeWR.Value() >= 0.7).c_str());
    std::printf("| burst drain, %d × 64 B backlog: broadcasts/s | %s | one-byte length reads | %s | %s | ≥ 10×: %s |\n",
                burst, Cell(drainB).c_str(), Cell(drainW).c_str(), drainR.Cell().c_str(),
                Verdict(drainR.Has(), drainR.Has() && drainR.Value() >= 10).c_str());
    if (idleClients > 0) {
        char rss[128] = "—";
        if (idle.ok)
            std::snprintf(rss, sizeof rss, "%.1f MiB (%.1f MiB with none, peak %.1f MiB)", idle.rssKiB / 1024.0,
                          idle.baseKiB / 1024.0, idle.hwmKiB / 1024.0);
        else
            std::snprintf(rss, sizeof rss, "— (%s)", idle.note.c_str());
        std::printf("| LServer VmRSS with %d idle clients | %s | | | | < 64 MiB: %s |\n", idleClients, rss,
                    Verdict(idle.ok, idle.ok && idle.rssKiB < 64 * 1024).c_str());
    }
    for (const auto& s : skipped) std::printf("\nSkipped %s.\n", s.c_str());
    std::fflush(stdout);

    if (!keep) {
        mosquitto.Stop();
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "tarn_bench: could not remove %s\n", dir.c_str());
    } else {
        std::fprintf(stderr, "tarn_bench: logs kept in %s\n", dir.c_str());
    }
    return 0;
}
