// Construction, destruction, the state of the client and its observer, and
// reconnection.
#include "tarnlclient61/TarnClient.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "diagnostics/Diag.h"
#include "platform/Platform.h"
#include "listener/TarnServerListener.h"

using Place = tarndiag::ClientPlace;

// The public header keeps the platform's types out of the host's way.
static_assert(std::is_same<plat::SOCKET, std::uintptr_t>::value, "SOCKET is a pointer-sized handle");

CTarnClientCustomer::~CTarnClientCustomer() {}
CTarnStateObserver::~CTarnStateObserver() {}

CTarnClient::CTarnClient(CTarnClientCustomer* pCustomer, int nPort)
    : m_nState(BINOP),
      m_socket(plat::INVALID_SOCKET),
      m_bConnected(false),
      m_pListener(nullptr),
      m_pCustomer(pCustomer),
      m_nPort(nPort) {
    // For hosts that cannot be changed; only a live link reconnects, so a
    // client that never had one stays BINOP as before.
    const char* pszReconnect = std::getenv("TARN_RECONNECT");
    if (pszReconnect != nullptr && std::strcmp(pszReconnect, "1") == 0) m_bReconnect.store(true);
    if (!bConnectToLServer(nPort)) {
        // Whatever made the attempt fail, nobody answered: launch and retry.
        if (!bRunLServer()) {
            TARN_DIAG(Place::kStartFailed, "*** FAILED *** to start TarnClient - going BINOP\n");
            StoreLinkDown();
            return;
        }
        bool bConnected = false;
        for (int nRetry = 0; nRetry < 5 && !bConnected; ++nRetry) {
            plat::Sleep(1000);
            bConnected = bConnectToLServer(nPort);
        }
        if (!bConnected) {
            TARN_DIAG(Place::kConnectFailed, "*** FAILED *** to connect to LServer - going BINOP\n");
            StoreLinkDown();
            return;
        }
    }
    m_pListener = new (std::nothrow) CTarnServerListener(this);
    if (m_pListener == nullptr) TARN_DIAG(Place::kListenerNoMemory, "FAILED to create listener - out of memory\n");
    // The listener reports a running thread by BOFF.
    if (m_nState.load() == BINOP) DisconnectFromLServer();
}

CTarnClient::~CTarnClient() {
    TARN_DIAG(Place::kDestructor, "Client destructor.\n");
    {
        // A reconnection in progress stops at its next step.
        std::lock_guard<std::mutex> lock(m_linkLock);
        m_bDestroying = true;
    }
    m_linkWake.notify_all();
    // Closing the socket is what ends the listener thread's receive.
    DisconnectFromLServer();
    if (m_pListener != nullptr) {
        delete m_pListener;
        m_pListener = nullptr;
    }
    TARN_DIAG(Place::kDestructorComplete, "Client destructor complete.\n");
}

void CTarnClient::Disconnect() {}

int CTarnClient::GetState() const { return m_nState.load(); }

void CTarnClient::SetStateObserver(CTarnStateObserver* pObserver) { m_pObserver.store(pObserver); }

void CTarnClient::SetReconnect(bool bOn) { m_bReconnect.store(bOn); }

void CTarnClient::QueueChange(int nState, int nReason) {
    if (m_pObserver.load() == nullptr || m_nChanges == kChangesMax) return;
    m_changes[(m_nChangeFirst + m_nChanges) % kChangesMax] = {nState, nReason};
    ++m_nChanges;
}

void CTarnClient::Report(int nState, int nReason) {
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        QueueChange(nState, nReason);
    }
    Deliver();
}

void CTarnClient::Deliver() {
    m_stateLock.lock();
    if (m_bDelivering) {
        m_stateLock.unlock();
        return;
    }
    m_bDelivering = true;
    while (m_nChanges > 0) {
        const Change change = m_changes[m_nChangeFirst];
        m_nChangeFirst = (m_nChangeFirst + 1) % kChangesMax;
        --m_nChanges;
        CTarnStateObserver* pObserver = m_pObserver.load();
        m_stateLock.unlock();
        if (pObserver != nullptr) {
            CTarnServerListener::EnterHostCode();
            pObserver->StateChanged(change.nState, change.nReason);
            // Destroyed from inside the call, on the listener thread: this
            // unwinds before touching the client again.
            CTarnServerListener::LeaveHostCode();
        }
        m_stateLock.lock();
    }
    m_bDelivering = false;
    m_stateLock.unlock();
}

void CTarnClient::Dropped() {
    if (m_bAway.load()) Report(BINOP, TARN_REASON_DROPPED);
}

void CTarnClient::StoreInboundState(int nState) {
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        ++m_nInboundStates;
        // Every state the LServer sends is reported, also one that confirms
        // the state the client has: it is the LServer's answer.
        if (!m_bLinkDown) {
            m_nState.store(nState);
            QueueChange(nState, TARN_REASON_LSERVER);
        }
    }
    Deliver();
}

unsigned CTarnClient::StateEpoch() {
    std::lock_guard<std::mutex> lock(m_stateLock);
    return m_nInboundStates;
}

void CTarnClient::StoreOwnState(int nState, unsigned nEpoch) {
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        if (!m_bLinkDown && m_nInboundStates == nEpoch && m_nState.exchange(nState) != nState)
            QueueChange(nState, TARN_REASON_HOST);
    }
    Deliver();
}

void CTarnClient::StoreLinkDown(int nReason) {
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        if (!m_bLinkDown) QueueChange(BINOP, nReason);
        m_bLinkDown = true;
        m_nState.store(BINOP);
    }
    Deliver();
}

void CTarnClient::Record(int nType, const CString& strValue) {
    std::lock_guard<std::mutex> lock(m_setupLock);
    try {
        const std::string value(strValue.GetString(), static_cast<std::size_t>(strValue.GetLength()));
        switch (nType) {
        case BCMSG_SETREPOS:
            m_strRepos = value;
            m_bHaveRepos = true;
            break;
        case BCMSG_SELECTSERVER:
            m_strServer = value;
            m_bHaveServer = true;
            break;
        case BCMSG_ADDTARGET:
            if (std::find(m_targets.begin(), m_targets.end(), value) == m_targets.end()) m_targets.push_back(value);
            break;
        case BCMSG_DELTARGET:
            m_targets.erase(std::remove(m_targets.begin(), m_targets.end(), value), m_targets.end());
            break;
        default:
            break;
        }
    } catch (const std::bad_alloc&) {
        // Out of memory: this request is sent, but not again after a reconnection.
    }
}

namespace {
// Pauses between failed reconnection attempts: doubling from the first to the last.
constexpr int kRelinkPauseFirstMs = 1000;
constexpr int kRelinkPauseMaxMs = 30000;
}  // namespace

bool CTarnClient::bPause(int nMilliseconds) {
    std::unique_lock<std::mutex> lock(m_linkLock);
    return !m_linkWake.wait_for(lock, std::chrono::milliseconds(nMilliseconds), [this] { return m_bDestroying; });
}

bool CTarnClient::bRelink(int nReason) {
    StoreLinkDown(nReason);
    if (!m_bReconnect.load()) return false;
    {
        // The ended link's socket goes; the destructor closes only a live one.
        std::lock_guard<std::mutex> send(m_sendLock);
        std::lock_guard<std::mutex> lock(m_linkLock);
        if (m_bDestroying) return false;
        if (m_bConnected) {
            plat::closesocket(m_socket);
            plat::WSACleanup();
            m_bConnected = false;
        }
    }
    m_bAway.store(true);
    TARN_DIAG(Place::kReconnecting, "Link to LServer ended - reconnecting\n");
    for (int nPause = kRelinkPauseFirstMs;; nPause = std::min(2 * nPause, kRelinkPauseMaxMs)) {
        Report(BINOP, TARN_REASON_RECONNECTING);
        if (bRelinkOnce()) break;
        Report(BINOP, TARN_REASON_RECONNECT_FAILED);
        if (!bPause(nPause)) return false;
    }
    Resend();
    m_bAway.store(false);
    TARN_DIAG(Place::kReconnected, "Reconnected to LServer\n");
    return true;
}

bool CTarnClient::bRelinkOnce() {
    // Requests in flight see BINOP and send nothing; one that passed the
    // check before the link ended waits for the new socket and goes there.
    auto connect = [this] {
        std::lock_guard<std::mutex> send(m_sendLock);
        std::lock_guard<std::mutex> lock(m_linkLock);
        return !m_bDestroying && bConnectToLServer(m_nPort);
    };
    if (connect()) return true;
    {
        std::lock_guard<std::mutex> lock(m_linkLock);
        if (m_bDestroying) return false;
    }
    if (!bRunLServer()) return false;
    for (int nRetry = 0; nRetry < 5; ++nRetry) {
        if (!bPause(1000)) return false;
        if (connect()) return true;
    }
    return false;
}

namespace {
// Reconnection's own sends go out while the state is still BINOP, before
// the host's requests are let through again.
thread_local bool t_bResending = false;
}  // namespace

bool CTarnClient::bResendingHere() { return t_bResending; }

void CTarnClient::Resend() {
    std::string strRepos, strServer;
    bool bRepos, bServer;
    std::vector<std::string> targets;
    int nAsked;
    {
        std::lock_guard<std::mutex> lock(m_setupLock);
        bRepos = m_bHaveRepos;
        bServer = m_bHaveServer;
        strRepos = m_strRepos;
        strServer = m_strServer;
        targets = m_targets;
        nAsked = m_nAskedState;
    }
    t_bResending = true;
    if (bRepos) {
        tagBCREPOSMSG msg;
        msg.nType = BCMSG_SETREPOS;
        msg.strRepos = strRepos.c_str();
        BuildAndSend(&msg);
    }
    if (bServer) {
        tagBCSERVERMSG msg;
        msg.nType = BCMSG_SELECTSERVER;
        msg.strServer = strServer.c_str();
        BuildAndSend(&msg);
    }
    for (const std::string& target : targets) {
        tagBCADDTARGETMSG msg;
        msg.nType = BCMSG_ADDTARGET;
        msg.arrTargets.Add(target.c_str());
        BuildAndSend(&msg);
    }
    const unsigned nEpoch = StateEpoch();
    if (nAsked != BOFF) {
        tagBCSTATEMSG msg;
        msg.nType = BCMSG_STATE;
        msg.strState = BcStateWord(nAsked);
        BuildAndSend(&msg);
    }
    t_bResending = false;
    // Out of BINOP: the state asked for, unless the LServer has answered.
    // Nothing is read from the new link before this (it is this thread's).
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        m_bLinkDown = false;
        if (m_nInboundStates == nEpoch) m_nState.store(nAsked);
        QueueChange(m_nState.load(), TARN_REASON_RECONNECTED);
    }
    Deliver();
}
