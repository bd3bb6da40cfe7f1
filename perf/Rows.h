// The rows of the end-to-end benchmark: each function is one run of one row.
#ifndef PERF_ROWS_H
#define PERF_ROWS_H

#include <string>
#include <vector>

namespace perf {

struct Endpoint {
    std::string address;
    int port = 0;
};

struct FanoutResult {
    bool ok = false;
    double delivered = 0;  // broadcasts/s, summed over the receivers
    double sent = 0;       // the sender's messages/s
    double fraction = 0;   // receptions / (receivers x senders x messages)
    long misordered = 0;   // receptions out of their sender's order
    double cpuUs = 0;      // the server process's CPU time per delivery, µs; 0: not measured
    std::string note;
};

struct RoundTripResult {
    bool ok = false;
    double p50 = 0, p99 = 0;  // microseconds
    std::string note;
};

struct ThroughputResult {
    bool ok = false;
    double mbps = 0;  // 10^6 bytes per second
    std::string note;
};

// In each repository every sender sends `messages` to every receiver; the
// senders receive nothing. Several senders run in threads of their own;
// order is checked per sender.
struct FanoutShape {
    int senders = 1;    // per repository
    int receivers = 8;  // per repository
    int messages = 50000;  // per sender
    int size = 256;
    int repositories = 1;
    int Senders() const { return senders * repositories; }
    long Receptions() const { return static_cast<long>(messages) * senders * receivers * repositories; }
};

// Through the LServer (or the relay) with CTarnClients. `tag` keeps runs
// apart (repository names); `server` is the process whose CPU time is
// counted (0: none). `batched`: the senders are not CTarnClients but write
// the frames themselves, 64 KiB of messages per write.
FanoutResult TarnFanout(int port, const FanoutShape& shape, const std::string& tag, int server = 0,
                        bool batched = false);
RoundTripResult TarnRoundTrip(int port, int trips, int size, const std::string& tag);
// `count` messages on the same two clients: the first, and the median of the others.
struct LargeResult {
    bool ok = false;
    double first = 0, later = 0;  // 10^6 bytes per second
    std::string note;
};
LargeResult TarnLargeMessage(int port, size_t bytes, int count, const std::string& tag);
// Idle clients on the LServer `pid` at `port`: its VmRSS before and with them.
struct IdleResult {
    bool ok = false;
    long baseKiB = 0, rssKiB = 0, hwmKiB = 0;
    int clients = 0;
    std::string note;
};
IdleResult TarnIdleClients(int port, int pid, int clients);

// Through mosquitto with libmosquitto, QoS 0.
bool MqttAvailable();
FanoutResult MqttFanout(const Endpoint& broker, const FanoutShape& shape, const std::string& tag, int brokerPid = 0);
RoundTripResult MqttRoundTrip(const Endpoint& broker, int trips, int size, const std::string& tag);

// Through ZeroMQ (PUB/SUB, PAIR) over tcp://`address`, on a port the system picks.
bool ZmqAvailable();
// Every socket in a context of its own with `ioThreads` I/O threads.
FanoutResult ZmqFanout(const std::string& address, const FanoutShape& shape, int ioThreads = 1);
RoundTripResult ZmqRoundTrip(const std::string& address, int trips, int size);

// One loopback TCP connection, no framing: `count` transfers of `bytes`,
// written by one thread from a buffer filled beforehand, read by another;
// the median of the transfers after the first.
ThroughputResult RawTcp(const std::string& address, size_t bytes, int count);

// The most one sending client could hand any server: one thread sending
// `count` frames of `bytes` over loopback, one blocking send each on a
// socket with no options (as the client sends its requests), read by a
// thread that only drains; messages per second, 0 when it failed.
double BlockingSends(const std::string& address, size_t bytes, int count);
// The least a round trip through any server can take here: `trips` of
// `bytes` from A through a forwarder to B and back, the four loopback
// transfers of a round trip, every thread spinning on non-blocking reads
// (nobody sleeps, nothing is parsed); the median in microseconds, 0 when
// it failed.
double LoopbackTripFloor(const std::string& address, size_t bytes, int trips);
// The bytes of one notification of a text of `textBytes` in its frame.
size_t NotifyFrameBytes(size_t textBytes);

double Median(std::vector<double> v);
double Percentile(std::vector<double> v, double p);

}  // namespace perf

#endif
