// Who owns the other end of an accepted connection, asked of the system,
// and whether that lets the LServer serve it. Apart from the rest of the
// LServer: the platform layer's names would clash with the socket headers
// that Asio brings in.
//
// Threads: the LServer's one thread owns its PeerGate.
#ifndef LSERVER_PEEROWNER_H
#define LSERVER_PEEROWNER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace lsrv {

class Log;

enum class PeerOwner { kOurs, kOther, kUnknown, kUnavailable };

// For a connected socket of the system (Asio's native handle). *owner
// receives the other user's id (a uid on POSIX) when kOther.
PeerOwner SocketOwner(std::intptr_t nativeSocket, unsigned long* owner);

// Who holds a TCP port at a numeric address (or at any address), for a
// port this LServer could not take: kOurs, kOther (*owner: the uid),
// kUnknown (nobody found) or kUnavailable.
PeerOwner PortHolder(const std::string& numericAddress, unsigned short port, unsigned long* owner);

// Whether a missing lookup may be served on this system by default: only
// where a system truly has none (Windows under Wine: its TCP table names no
// owner). On Linux the kernel always has one (sock_diag); missing, it
// means something is wrong, and nobody is served unless the configuration
// says `peer_check = off`.
bool MissingLookupServedByDefault();

// Decides, from the system's answer about a peer's socket, whether the
// LServer serves it, and logs why not: a refusal is a line, at most one
// per 10 s with a count of the rest; a system without the lookup is said
// once, with the setting that changes what it does.
class PeerGate {
public:
    using Clock = std::chrono::steady_clock;
    // serveUnchecked: where the system cannot look the owner up at all,
    // serve the connection anyway (said once in the log and in the status).
    PeerGate(Log& log, bool serveUnchecked) : m_log(log), m_serveUnchecked(serveUnchecked) {}
    bool Admit(PeerOwner owner, unsigned long uid, const std::string& peer);
    // For the status: "on" (every peer checked), "unavailable" (the system
    // has no lookup and peers are served unchecked) or "refusing" (it has
    // none and every peer is refused).
    const char* State() const;
    void SetClock(std::function<Clock::time_point()> now) { m_now = std::move(now); }

private:
    void Refused(const std::string& peer, const std::string& why);
    Log& m_log;
    bool m_serveUnchecked;
    bool m_missing = false;  // the system answered that it has no lookup
    Clock::time_point m_lastRefusalLine{};
    unsigned long m_quietRefusals = 0;
    std::function<Clock::time_point()> m_now = [] { return Clock::now(); };
};

// The processors this process may run on (its affinity), from the same
// platform layer; kept here, apart from the system headers of the rest.
unsigned UsableProcessors();

}  // namespace lsrv

#endif
