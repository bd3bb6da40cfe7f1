// What the control endpoint shows of the LServer, with no I/O: a snapshot
// of its sessions and broker links, and the two forms it is written in
// (JSON for programs, aligned text for people); the lines of a monitor.
#ifndef LSERVER_STATUS_H
#define LSERVER_STATUS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lsrv {

struct SessionView {
    uint64_t id = 0;
    std::string peer;             // address:port
    std::string first, second;    // identity
    std::string repos, server;
    std::vector<std::string> targets;
    std::string asked, state;     // state words
    size_t queuedBytes = 0, queuedMessages = 0;
    uint64_t messagesIn = 0, messagesOut = 0;
};

// Notifications that never arrived from one origin in one repository, as
// the sequence numbers tell.
struct MissedView {
    std::string repos;
    std::string origin;  // the publishing LServer: 12 hex digits of its id ("others" past the table's bound)
    uint64_t count = 0;
};

struct BrokerView {
    std::string address;  // as the LServer names it
    bool up = false;
    size_t users = 0;
    size_t subscriptions = 0;  // acknowledged by the broker
    uint64_t published = 0, received = 0, dropped = 0;
    uint64_t missed = 0;  // all of missedBy
    std::vector<MissedView> missedBy;
};

// The loop's system calls and wake-ups since start, against its deliveries.
struct CoreCounts {
    uint64_t reads = 0, writes = 0, wakeups = 0, passes = 0, deliveries = 0, handoffs = 0;
};

struct StatusView {
    std::string version;
    int pid = 0;
    std::string address;
    int port = 0;
    double uptimeSeconds = 0;
    bool verbose = false;
    std::vector<SessionView> sessions;
    std::vector<BrokerView> brokers;
    uint64_t connectionsSinceStart = 0;
    CoreCounts counts;
    // Whether peers' owners are checked: "on", "unavailable" (served
    // unchecked) or "refusing" (the system has no lookup: nobody is served).
    std::string peerCheck = "on";
};

// One JSON object on one line, newline-terminated.
std::string StatusJson(const StatusView& v);
// A summary, a table of sessions and one of broker links.
std::string StatusText(const StatusView& v);

// A monitor's line for one log event: the event's text, or a JSON object
// {"time": ..., "conn": N (when the event is a session's), "event": ...}.
// time is ISO 8601 UTC.
std::string MonitorLine(const std::string& time, const char* text, size_t len, bool asJson);

}  // namespace lsrv

#endif
