/*
 * Turns the platform layer's answer about who owns a TCP socket or port into a PeerOwner, and
 * decides from such an answer whether a connection is served. Admit remembers in m_missing that
 * the system had no lookup, and hands refusals to Refused, which thins their log lines. State
 * reads that same memory, so it says "on" until the first unavailable answer.
 */
#include "PeerOwner.h"

#include "Log.h"
#include "platform/Platform.h"

namespace lsrv {

PeerOwner SocketOwner(std::intptr_t nativeSocket, unsigned long* owner) {
    switch (plat::TcpPeerOwner(nativeSocket, owner)) {
    case plat::PEER_OWN_USER: return PeerOwner::kOurs;
    case plat::PEER_OTHER_USER: return PeerOwner::kOther;
    case plat::PEER_CHECK_UNAVAILABLE: return PeerOwner::kUnavailable;
    // An answer with no case of its own becomes kUnknown, which Admit refuses.
    default: return PeerOwner::kUnknown;
    }
}

PeerOwner PortHolder(const std::string& numericAddress, unsigned short port, unsigned long* owner) {
    switch (plat::TcpPortHolder(numericAddress.c_str(), port, owner)) {
    case plat::PEER_OWN_USER: return PeerOwner::kOurs;
    case plat::PEER_OTHER_USER: return PeerOwner::kOther;
    case plat::PEER_CHECK_UNAVAILABLE: return PeerOwner::kUnavailable;
    default: return PeerOwner::kUnknown;
    }
}

bool MissingLookupServedByDefault() {
#ifdef _WIN32
    return true;
#else
    return false;
#endif
}

bool PeerGate::Admit(PeerOwner owner, unsigned long uid, const std::string& peer) {
    switch (owner) {
    case PeerOwner::kOurs: return true;
    case PeerOwner::kOther:
        Refused(peer, "its socket belongs to uid " + std::to_string(uid) + ", not to this LServer's user");
        return false;
    case PeerOwner::kUnknown:
        Refused(peer, "cannot tell which user owns its socket");
        return false;
    case PeerOwner::kUnavailable: break;
    }
    // Only the first unavailable answer writes the long explanation. m_missing is not cleared
    // again, so State keeps reporting it even if a later lookup succeeds.
    const bool first = !m_missing;
    m_missing = true;
    if (m_serveUnchecked) {
        if (first)
            m_log.Line("warning: this system cannot tell which user owns a connecting program's socket: connections "
                       "are served without that check, so any program of this machine may connect");
        return true;
    }
    if (first)
        m_log.Line("this system answers no socket owner lookup (sock_diag): every connection is refused, since "
                   "another user's could not be told apart; peer_check = off in the configuration serves them "
                   "unchecked");
    Refused(peer, "cannot look up which user owns its socket");
    return false;
}

const char* PeerGate::State() const {
    if (!m_missing) return "on";
    return m_serveUnchecked ? "unavailable" : "refusing";
}

void PeerGate::Refused(const std::string& peer, const std::string& why) {
    const Clock::time_point now = m_now();
    // A zero time point means no refusal was logged yet. Refusals at 100 s, 103 s and 112 s give
    // lines at 100 s and 112 s, the second with "(and 1 more refused since the last line)"; a held
    // back count shows only when a later refusal is logged.
    if (m_lastRefusalLine != Clock::time_point{} && now - m_lastRefusalLine < std::chrono::seconds(10)) {
        ++m_quietRefusals;
        return;
    }
    const std::string more =
        m_quietRefusals ? " (and " + std::to_string(m_quietRefusals) + " more refused since the last line)" : "";
    m_log.Line("refused a connection from %s: %s%s", peer.c_str(), why.c_str(), more.c_str());
    m_lastRefusalLine = now;
    m_quietRefusals = 0;
}

unsigned UsableProcessors() { return plat::UsableProcessors(); }

}  // namespace lsrv
