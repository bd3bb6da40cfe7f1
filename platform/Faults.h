// Fault injection for the test variant of the platform layer.
//
// Only the library `tarnplat61_faults` (the platform layer compiled with
// TARNPLAT_FAULTS) has these calls; production builds have none of them.
// Tests link that variant and steer it from here. All calls are
// thread-safe.
#ifndef PLATFORM_FAULTS_H
#define PLATFORM_FAULTS_H

#include <cstdint>
#include <vector>

#include "platform/Platform.h"

namespace plat {
namespace faults {

enum class Call {
    WSAStartup,
    WSACleanup,
    socket,
    connect,
    closesocket,
    send,
    recv,
    ioctlsocket,
    gethostname,
    gethostbyname,
    CreateProcessA,
    CreateThread,
    ResumeThread,
    TerminateThread,
    MemAlloc,
    SocketPeerOwner,  // a failure reports PEER_OWNER_UNKNOWN
    PeerOwnerLookup,  // the system's owner lookup itself (sock_diag): a failure means the system has none
    kCount
};

// Makes calls of one kind fail: the nth call from now (1 = the next one)
// and the `times - 1` calls after it (times 0: every call from the nth on).
// A failing call does nothing and reports `error` through
// WSAGetLastError/GetLastError, as the real call would.
void Fail(Call call, int error, int nth = 1, int times = 1);

// The nth send from now writes only `bytes` bytes (fewer than asked, may be
// 0 meaning it writes nothing) and reports that count.
void ShortSend(int nth, int bytes);

// Calls made of one kind since the last Reset, failed ones included.
int Calls(Call call);

// Start-ups of the socket layer not yet matched by a clean-up.
int OpenStartups();

// Every address that gethostbyname resolves is replaced by this one
// (network byte order); 0 turns the substitution off.
void SubstituteHostAddress(std::uint32_t addrNetworkOrder);

// With virtual time on, Sleep returns at once; either way it records the
// pauses it was asked for.
void VirtualSleep(bool on);
std::vector<DWORD> Sleeps();

// From now on SocketPeerOwner answers `result` (one of the PEER_ values)
// naming `owner`, without asking the system; -1 asks the system again.
void PeerOwnerIs(int result, unsigned long owner = 0);

#if defined(_WIN32)
// Whether a socket of this layer would pass to a child started with
// inherited handles: 1, 0, or -1 when the system cannot tell.
int SocketInheritable(SOCKET s);
#endif

// Clears every rule, count and record (not the open start-ups, which
// belong to live sockets).
void Reset();

}  // namespace faults
}  // namespace plat

#endif
