// The TCP connection to the LServer and its launch.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "diagnostics/Diag.h"
#include "platform/Platform.h"
#include "tarnlclient61/TarnClient.h"

using Place = tarndiag::ClientPlace;

namespace {
// The LServer's launcher and the LServer's class, fixed.
const char kLaunchCommand[] = "jvhost61 meridian/repos/tools/kestrel/bcast/bcserver/LocalServer";
}  // namespace

bool CTarnClient::bConnectToLServer(int nPort) {
    plat::WSADATA wsaData;
    TARN_DIAG(Place::kSockets21, "Starting Windows sockets v2.1\n");
    if (plat::WSAStartup(0x0102, &wsaData) != 0) {
        TARN_DIAG(Place::kSockets11, "Starting Windows sockets v1.1\n");
        if (plat::WSAStartup(0x0101, &wsaData) != 0) {
            TARN_DIAG(Place::kSocketsFailed, "Failed to start Windows sockets\n");
            return false;
        }
    }

    m_socket = plat::socket(plat::AF_INET, plat::SOCK_STREAM, 0);
    if (m_socket == plat::INVALID_SOCKET) {
        TARN_DIAG(Place::kSocketFailed, "Failed to create socket\n");
        (void)plat::WSAGetLastError();
        plat::WSACleanup();
        return false;
    }

    plat::sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = plat::AF_INET;
    addr.sin_port = plat::htons(static_cast<unsigned short>(nPort & 0xFFFF));

    char szHost[256];
    if (plat::gethostname(szHost, 255) != 0) {
        TARN_DIAG(Place::kHostNameFailed, "Failed to read local host name\n");
    } else {
        szHost[255] = '\0';
        plat::hostent* pHost = plat::gethostbyname(szHost);
        if (pHost == nullptr || pHost->h_addr_list == nullptr || pHost->h_addr_list[0] == nullptr) {
            TARN_DIAG(Place::kHostFailed, "Failed to find host\n");
        } else {
            // An entry longer than an IPv4 address must not overrun it.
            std::size_t nLength = pHost->h_length > 0 ? static_cast<std::size_t>(pHost->h_length) : 0;
            if (nLength > sizeof addr.sin_addr) nLength = sizeof addr.sin_addr;
            std::memcpy(&addr.sin_addr, pHost->h_addr_list[0], nLength);
            if (plat::connect(m_socket, reinterpret_cast<const plat::sockaddr*>(&addr), 16) != 0) {
                TARN_DIAG(Place::kConnectAttemptFailed, "Failed to connect\n");
            } else if (bLServerIsOurs()) {
                m_bConnected = true;
                return true;
            }
        }
    }
    (void)plat::WSAGetLastError();
    plat::closesocket(m_socket);
    plat::WSACleanup();
    return false;
}

// Whoever answers on the port gets the host's requests and texts: only an
// LServer of the host's own user may. Where the system truly has no lookup
// (Windows under Wine) the connection is kept as before; on Linux the
// kernel always has one, and one that is missing refuses.
bool CTarnClient::bLServerIsOurs() {
    switch (plat::SocketPeerOwner(m_socket, nullptr)) {
    case plat::PEER_OWN_USER:
        return true;
    case plat::PEER_CHECK_UNAVAILABLE:
#ifdef _WIN32
        return true;
#else
        TARN_DIAG(Place::kPeerCheckMissing, "Cannot look up who owns the LServer on this port - refusing\n");
        return false;
#endif
    case plat::PEER_OTHER_USER:
        TARN_DIAG(Place::kPeerOtherUser, "LServer on this port belongs to another user - refusing\n");
        return false;
    default:
        TARN_DIAG(Place::kPeerOwnerUnknown, "Cannot tell who owns the LServer on this port - refusing\n");
        return false;
    }
}

bool CTarnClient::bRunLServer() {
    TARN_DIAG(Place::kLaunching, "Launching meridian.repos.tools.kestrel.bcast.bcserver.LocalServer\n");
    plat::STARTUPINFOA si;
    std::memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    plat::PROCESS_INFORMATION pi;
    std::memset(&pi, 0, sizeof pi);
    char szCommand[sizeof kLaunchCommand];  // the call may write into its command line
    std::memcpy(szCommand, kLaunchCommand, sizeof kLaunchCommand);
    // The LServer must listen where this client connects: its port goes in
    // the child's environment (the host's own stays as it is). Without
    // memory for that, the child gets the host's environment as it is.
    char szPort[8];
    std::snprintf(szPort, sizeof szPort, "%d", m_nPort & 0xFFFF);
    char* pEnvironment = plat::EnvironmentWith("TARN_LSERVER_PORT", szPort);
    plat::BOOL bResult = plat::CreateProcessA(nullptr, szCommand, nullptr, nullptr, plat::FALSE,
                                              plat::DETACHED_PROCESS | plat::NORMAL_PRIORITY_CLASS,
                                              pEnvironment, nullptr, &si, &pi);
    plat::MemFree(pEnvironment);
    if (bResult == 0) {
        (void)plat::GetLastError();
        TARN_DIAG(Place::kLaunchFailed, "*** FAILED *** to launch JVM\n");
        return false;
    }
    // The LServer outlives the client; nothing of the process is kept.
    if (pi.hThread != nullptr) plat::CloseHandle(pi.hThread);
    if (pi.hProcess != nullptr) plat::CloseHandle(pi.hProcess);
    return bResult == plat::TRUE;
}

void CTarnClient::DisconnectFromLServer() {
    StoreLinkDown(TARN_REASON_DESTROYED);
    std::lock_guard<std::mutex> lock(m_linkLock);
    if (!m_bConnected) return;
    TARN_DEVTRACE("Disconnecting from LServer\n");
    // An LServer that has not accepted us yet (just started, or busy) could
    // no longer tell whose the connection was once it is closed, and would
    // drop what we sent: let it take us first (no wait when it has, or when
    // nothing was sent).
    if (!plat::SocketAwaitPeerAccept(m_socket, 5000))
        TARN_DIAG(Place::kLServerTookNothing,
                  "LServer did not take the connection within 5 s - what was sent may be refused\n");
    if (plat::closesocket(m_socket) != 0) {
        (void)plat::WSAGetLastError();
        TARN_DEVTRACE("Failed to close socket\n");
    }
    if (plat::WSACleanup() != 0) {
        (void)plat::WSAGetLastError();
        TARN_DEVTRACE("Failed to close Windows sockets DLL\n");
    }
    TARN_DEVTRACE("Successfully disconneced from LServer\n");
    m_bConnected = false;
}
