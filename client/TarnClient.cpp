// Construction, destruction and the state of the client.
#include "tarnlclient61/TarnClient.h"

#include <new>
#include <type_traits>

#include "diagnostics/Diag.h"
#include "platform/Platform.h"
#include "listener/TarnServerListener.h"

using Place = tarndiag::ClientPlace;

// The public header keeps the platform's types out of the host's way.
static_assert(std::is_same<plat::SOCKET, std::uintptr_t>::value, "SOCKET is a pointer-sized handle");

CTarnClientCustomer::~CTarnClientCustomer() {}

CTarnClient::CTarnClient(CTarnClientCustomer* pCustomer, int nPort)
    : m_nState(BINOP),
      m_socket(plat::INVALID_SOCKET),
      m_bConnected(false),
      m_pListener(nullptr),
      m_pCustomer(pCustomer),
      m_nPort(nPort) {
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

void CTarnClient::StoreInboundState(int nState) {
    std::lock_guard<std::mutex> lock(m_stateLock);
    ++m_nInboundStates;
    if (!m_bLinkDown) m_nState.store(nState);
}

unsigned CTarnClient::StateEpoch() {
    std::lock_guard<std::mutex> lock(m_stateLock);
    return m_nInboundStates;
}

void CTarnClient::StoreOwnState(int nState, unsigned nEpoch) {
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (!m_bLinkDown && m_nInboundStates == nEpoch) m_nState.store(nState);
}

void CTarnClient::StoreLinkDown() {
    std::lock_guard<std::mutex> lock(m_stateLock);
    m_bLinkDown = true;
    m_nState.store(BINOP);
}
