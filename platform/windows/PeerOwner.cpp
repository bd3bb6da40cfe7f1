// Who owns the other end of a TCP connection on this machine: the process
// that the system's TCP table names for the peer's endpoint, and the user
// of that process's token.
#include <cstring>
#include <memory>
#include <vector>

#include "FaultPoint.h"

#include <iphlpapi.h>

namespace plat {
namespace {

using GetExtendedTcpTableFn = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, TCP_TABLE_CLASS, ULONG);

// The system's lookup, where it has one.
GetExtendedTcpTableFn TableFunction() {
    static GetExtendedTcpTableFn fn = [] {
        HMODULE m = ::LoadLibraryA("iphlpapi.dll");
        return m ? reinterpret_cast<GetExtendedTcpTableFn>(
                       reinterpret_cast<void*>(::GetProcAddress(m, "GetExtendedTcpTable")))
                 : nullptr;
    }();
    return fn;
}

// The user of a process's token, copied into `sid`.
bool ProcessUser(HANDLE process, std::vector<unsigned char>* sid) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return false;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size ? size : 1);
    bool ok = size && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size);
    ::CloseHandle(token);
    if (!ok) return false;
    PSID user = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
    DWORD len = ::GetLengthSid(user);
    sid->assign(static_cast<unsigned char*>(user), static_cast<unsigned char*>(user) + len);
    return true;
}

}  // namespace

int TcpPeerOwner(std::intptr_t nativeSocket, unsigned long* pOwner) {
    ::SOCKET s = static_cast<::SOCKET>(nativeSocket);
    ::sockaddr_in me, peer;
    int mlen = sizeof me, plen = sizeof peer;
    if (::getsockname(s, reinterpret_cast<::sockaddr*>(&me), &mlen) != 0 ||
        ::getpeername(s, reinterpret_cast<::sockaddr*>(&peer), &plen) != 0 ||
        me.sin_family != AF_INET || peer.sin_family != AF_INET)
        return PEER_OWNER_UNKNOWN;

    GetExtendedTcpTableFn table = TableFunction();
    if (!table) return PEER_CHECK_UNAVAILABLE;
    DWORD size = 0;
    std::vector<unsigned char> buf;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    for (int tries = 0; tries < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++tries) {
        buf.resize(size ? size : 1);
        rc = table(buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    }
    if (rc != NO_ERROR) return PEER_CHECK_UNAVAILABLE;

    const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
    DWORD pid = 0;
    bool found = false;
    for (DWORD i = 0; i < t->dwNumEntries && !found; ++i) {
        const MIB_TCPROW_OWNER_PID& r = t->table[i];
        if (r.dwLocalAddr == peer.sin_addr.s_addr && (r.dwLocalPort & 0xFFFF) == peer.sin_port &&
            r.dwRemoteAddr == me.sin_addr.s_addr && (r.dwRemotePort & 0xFFFF) == me.sin_port) {
            pid = r.dwOwningPid;
            found = true;
        }
    }
    // A table that does not list the peer's end, or names no owner for it,
    // cannot answer (some implementations list only a part; Wine names no
    // owner). The rows of closed ends are not told apart here: under Wine
    // they look like every other row.
    if (!found || pid == 0) return PEER_CHECK_UNAVAILABLE;
    if (pOwner) *pOwner = pid;
    if (pid == ::GetCurrentProcessId()) return PEER_OWN_USER;

    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return PEER_OWNER_UNKNOWN;  // a process we may not even look at
    std::vector<unsigned char> theirs, ours;
    bool ok = ProcessUser(process, &theirs) && ProcessUser(::GetCurrentProcess(), &ours);
    ::CloseHandle(process);
    if (!ok) return PEER_OWNER_UNKNOWN;
    return ::EqualSid(theirs.data(), ours.data()) ? PEER_OWN_USER : PEER_OTHER_USER;
}

// Not looked up here: the caller says the port is taken.
int TcpPortHolder(const char*, unsigned short, unsigned long*) { return PEER_CHECK_UNAVAILABLE; }

// The TCP table does not say whether an end has been accepted.
bool TcpAwaitPeerAccept(std::intptr_t, DWORD) { return true; }

}  // namespace plat
