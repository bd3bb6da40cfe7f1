// lserver: the local broadcast server that the clients of one machine
// connect to. See docs/lserver.md.
#ifdef TARN_HAVE_SYSTEMD
#include <netinet/in.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#endif
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#ifdef __GLIBC__  // known once a C library header is in
#include <malloc.h>
#endif

#include "CommandLine.h"
#include "Config.h"
#include "Control.h"
#include "ControlPath.h"
#include "Log.h"
#include "NetSys.h"
#include "PeerOwner.h"
#include "Server.h"
#include "Writers.h"
#include "Sys.h"

#ifndef TARN_VERSION
#define TARN_VERSION "0"
#endif

namespace {
constexpr unsigned short kDefaultPort = 7061;
}

int main(int argc, char** argv) {
#ifdef __GLIBC__
    // A long message passes through several buffers of its size. Above the
    // mmap threshold glibc maps each afresh and unmaps it on free, so every
    // message faults all its pages in again (most of a 10 MiB message's
    // time); kept in the heap, freed buffers are reused. Bounded by the
    // message limit; the heap is given back to the system past 256 MiB free.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
    CLI::App app{
        "lserver: the local broadcast server. Clients on this machine connect to it, name a repository and\n"
        "targets, and exchange notifications through it. Normally started by jvhost61 when the first client\n"
        "finds nobody on its port.",
        "lserver"};
    int port = -1;
    std::string address, logPath, configPath;
    double idleExit = -1;
    bool verbose = false, launched = false, printPort = false;
    // A launched LServer gets no options: the environment sets its port,
    // its life and its verbosity.
    app.add_option("-p,--port", port, "TCP port, 0 for one the system chooses (default: $TARN_LSERVER_PORT, else 7061)")
        ->envname("TARN_LSERVER_PORT")
        ->check(cmdline::Port(0));
    app.add_option("--address", address,
                   "IPv4 address to listen at (default: the first address of the host name, where clients connect)");
    app.add_option("--idle-exit", idleExit,
                   "exit after SECONDS without clients, 0 to stay (default: $TARN_LSERVER_IDLE_EXIT, else stay)")
        ->envname("TARN_LSERVER_IDLE_EXIT")
        ->check(cmdline::Seconds(true));
    app.add_option("--log", logPath,
                   std::string("append the log to FILE (default: standard error; when launched, ") +
                       sys::kDefaultLogPathText + ")");
    app.add_option("-c,--config", configPath,
                   std::string("broker credentials and TLS settings from FILE (default: ") +
                       sys::kDefaultConfigPathText + ", if it exists)");
    app.add_flag("-v,--verbose", verbose,
                 "also log identities, repositories, servers, the number of targets and notification texts "
                 "(never the targets themselves; default: "
                 "$TARN_LSERVER_VERBOSE; `tarn verbose on` turns it on while it runs)")
        ->envname("TARN_LSERVER_VERBOSE");
    unsigned threads = std::min(lsrv::UsableProcessors(), 8u);
    app.add_option("-t,--threads", threads,
                   "threads in all: one reads and routes, the others write to clients (default: the number of "
                   "cores, at most 8)")
        ->envname("TARN_LSERVER_THREADS")
        ->check(CLI::Range(1u, 64u));
    app.add_flag("--launched", launched, "started by jvhost61: log to the state file unless --log is given");
    app.add_flag("--print-port", printPort, "once listening, print the port on standard output");
    app.set_version_flag("--version", "lserver " TARN_VERSION);
    std::string fault;
    if (const int rc = cmdline::Parse(app, argc, argv, "lserver", &fault); rc >= 0) {
        // A launched LServer's standard error goes nowhere, and its settings
        // come from the environment: its state log says why it did not start.
        if (!fault.empty() && std::find_if(argv + 1, argv + argc, [](const char* a) {
                                  return std::string(a) == "--launched";
                              }) != argv + argc) {
            lsrv::Log early;
            std::string error;
            if (early.Open(lsrv::DefaultLaunchedLogPath(), true, &error)) {
                early.Line("cannot start: %s", fault.c_str());
                early.Flush();
            }
        }
        return rc;
    }
    if (port < 0) port = kDefaultPort;
    // 0 seconds would end the LServer before its first client could come:
    // it means no idle exit, as when none is set.
    if (idleExit == 0) idleExit = -1;

    // Every client is a descriptor: take all the system allows this user.
    sys::RaiseDescriptorLimit();

    lsrv::Log log;
    log.SetVerbose(verbose);
    std::string error;
    bool fromLaunch = false;  // the default log of a launched LServer: it rotates
    if (!logPath.empty() || launched) {
        const bool fromState = logPath.empty();
        fromLaunch = fromState;
        if (fromState) logPath = lsrv::DefaultLaunchedLogPath();
        if (!log.Open(logPath, fromState, &error)) {
            std::cerr << "lserver: " << error << "\n";
            return 1;
        }
    }

    lsrv::ServerOptions options;
    {
        const bool given = !configPath.empty();
        if (!given) configPath = lsrv::DefaultConfigPath();
        if (!lsrv::LoadConfig(configPath, given, log, &options.net, &error)) {
            log.Line("cannot start: %s", error.c_str());
            return 1;
        }
    }
    options.limits = options.net.limits;
    if (fromLaunch) log.SetRotate(options.limits.logRotateBytes);
    log.SetFaultLimit(options.limits.faultLimit);
    options.port = static_cast<unsigned short>(port);
    options.idleExitSeconds = idleExit;
    options.threads = threads;
#ifdef TARN_HAVE_SYSTEMD
    // Started by the service manager for a connection to its socket: that
    // socket, its address and port are the LServer's.
    if (sd_listen_fds(1) >= 1 && sd_is_socket_inet(SD_LISTEN_FDS_START, AF_INET, SOCK_STREAM, 1, 0) > 0) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (getsockname(SD_LISTEN_FDS_START, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            options.listenFd = SD_LISTEN_FDS_START;
            options.address = asio::ip::address_v4(ntohl(a.sin_addr.s_addr));
            options.port = ntohs(a.sin_port);
            port = options.port;
            address = options.address.to_string();
        }
    }
#endif
    if (options.listenFd >= 0) {
        // address and port are the socket's
    } else if (!address.empty()) {
        asio::error_code ec;
        options.address = asio::ip::make_address_v4(address, ec);
        if (ec) {
            std::cerr << "lserver: not an IPv4 address: " << address << "\n";
            return 2;
        }
    } else if (!lsrv::HostAddress(&options.address, &error)) {
        log.Line("cannot start: %s", error.c_str());
        return 1;
    }

    sys::IgnoreBrokenPipe();
    asio::io_context io(1);
    // Built before the server starts: it opens descriptors of its own, and
    // whoever waits for "listening" may count them.
    sys::StopRequests stops(io, [&](const std::string& what) {
        log.Line("%s: exiting", what.c_str());
        io.stop();
    });
    lsrv::Server server(io, log, options);
    std::string where = options.address.to_string() + ":" + std::to_string(port);
    switch (server.Start(&error)) {
    case lsrv::Server::kPortTaken: {
        // Say what holds it: two launches at once end with one LServer of
        // this user, but another user's program gets none of our clients.
        unsigned long uid = 0;
        switch (lsrv::PortHolder(options.address.to_string(), port, &uid)) {
        case lsrv::PeerOwner::kOurs:
        case lsrv::PeerOwner::kUnavailable:
            log.Line("another LServer serves %s (or another program of this user holds it): exiting", where.c_str());
            return 0;
        case lsrv::PeerOwner::kOther:
            log.Line("the port %s is held by a program of another user (uid %lu): this LServer cannot serve it and "
                     "exits, and this user's clients refuse that program; stop it, or give every client of this "
                     "user another port (TARN_LSERVER_PORT)",
                     where.c_str(), uid);
            return 1;
        case lsrv::PeerOwner::kUnknown:
            log.Line("%s is in use, but no socket listening or bound on it could be found (another network "
                     "namespace, or it has just gone): exiting; start again, or use another port",
                     where.c_str());
            return 1;
        }
        return 1;
    }
    case lsrv::Server::kFailed:
        log.Line("cannot listen at %s: %s", where.c_str(), error.c_str());
        return 1;
    case lsrv::Server::kStarted:
        break;
    }
    // With --port 0 only the bound socket knows the port.
    port = server.Port();
    where = options.address.to_string() + ":" + std::to_string(port);

    // Ready before "listening", so that whoever waits for that line can ask.
    const auto started = std::chrono::steady_clock::now();
    lsrv::Control control(io, log, [&] {
        lsrv::StatusView v;
        v.version = TARN_VERSION;
        v.pid = sys::ProcessId();
        v.address = options.address.to_string();
        v.port = port;
        v.uptimeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        v.verbose = log.Verbose();
        server.Snapshot(&v);
        return v;
    }, [&] {
        // As on SIGTERM: the loop ends, everything closes on the way out.
        log.Line("stop request: exiting");
        io.stop();
    });
    {
        const std::string path = control::SocketPath(port, &error);
        if (path.empty() || !control.Start(path, &error)) log.Line("no control socket: %s", error.c_str());
    }
    log.Line("lserver " TARN_VERSION " listening at %s", where.c_str());
    // Whoever is told the port may read the start-up lines at once.
    log.Flush();
    if (printPort) std::cout << port << std::endl;

    // Polling on the only core would take the time of the very peers it waits for.
    const size_t poll = lsrv::UsableProcessors() > 1 ? options.limits.pollMicros : 0;
    lsrv::RunLoop(io, std::chrono::microseconds(poll), &server.Counters());
    log.Line("stopped");
    return 0;
}
