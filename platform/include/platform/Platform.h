// The platform layer: the Windows-style socket, process and thread calls
// that the client library is written against.
//
// Every call lives in namespace plat and keeps the name and the shape of
// its Windows original, so the client code reads the same on every
// platform. On Windows the calls map onto the real Winsock 2 and Win32
// ones; elsewhere a POSIX implementation of ours stands behind them.
//
// The last error (GetLastError, WSAGetLastError) is kept per thread and
// uses the Windows codes on every platform.
#ifndef PLATFORM_PLATFORM_H
#define PLATFORM_PLATFORM_H

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#include "platform/PlatformTypesWin.h"
#else
#include "platform/PlatformTypesPosix.h"
#endif

namespace plat {

// ---- Windows Sockets -------------------------------------------------------

// Starts the socket layer for the caller. Each successful call must be
// matched by one WSACleanup. Returns 0 or a WSA error code.
int WSAStartup(WORD wVersionRequested, WSADATA* lpWSAData);
// Releases one start-up. Returns 0, or SOCKET_ERROR (WSANOTINITIALISED).
int WSACleanup();
int WSAGetLastError();

// A stream socket (AF_INET, SOCK_STREAM, 0). INVALID_SOCKET on failure.
SOCKET socket(int af, int type, int protocol);
// Blocking connect with the system's own time-out. 0 or SOCKET_ERROR.
int connect(SOCKET s, const sockaddr* name, int namelen);
// Closes the socket. A send or receive that another thread is blocked in
// on it returns at once with a failure, and the handle is never handed
// out again, so a late call on it fails instead of reaching another socket.
int closesocket(SOCKET s);
// Blocking send; never raises a signal when the peer has gone. Returns the
// count written or SOCKET_ERROR.
int send(SOCKET s, const char* buf, int len, int flags);
// Blocking gathered send of dwBufferCount pieces, one after the other on
// the stream; never raises a signal. 0 with the count written in
// *lpNumberOfBytesSent (less than all only when the system took less: the
// caller's to finish), or SOCKET_ERROR. No overlapped sends: the last two
// arguments must be null.
int WSASend(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesSent, DWORD dwFlags,
            void* lpOverlapped, void* lpCompletionRoutine);
// Blocking receive: the count read, 0 when the peer closed, SOCKET_ERROR.
int recv(SOCKET s, char* buf, int len, int flags);
// Socket control, FIONREAD only: *argp receives the count of bytes that a
// receive would return at once (0 also once the peer has closed). Sockets
// of this layer stay blocking: any other command fails with WSAEINVAL.
// 0 or SOCKET_ERROR.
int ioctlsocket(SOCKET s, long cmd, unsigned long* argp);

// The machine's own host name. 0 or SOCKET_ERROR.
int gethostname(char* name, int namelen);
// Resolves a host name to its IPv4 addresses. Thread-safe: the result is
// kept per thread and stays valid until the same thread's next call.
hostent* gethostbyname(const char* name);
unsigned short htons(unsigned short hostshort);

// ---- Win32 process and thread services -----------------------------------

// Starts the program named by the first word of lpCommandLine (found
// through the search path when lpApplicationName is null) with the rest of
// the line as its arguments. Without a shell; with DETACHED_PROCESS the
// child gets its own session, no inherited descriptors and the null device
// as its standard streams. Returns nonzero on success; on failure 0, with
// the reason in GetLastError. The handles in *lpProcessInformation may be
// null; close them with CloseHandle when they are not.
BOOL CreateProcessA(const char* lpApplicationName, char* lpCommandLine,
                    void* lpProcessAttributes, void* lpThreadAttributes,
                    BOOL bInheritHandles, DWORD dwCreationFlags, void* lpEnvironment,
                    const char* lpCurrentDirectory, STARTUPINFOA* lpStartupInfo,
                    PROCESS_INFORMATION* lpProcessInformation);
DWORD GetLastError();

// Creates a thread; with CREATE_SUSPENDED it runs only once resumed.
// Returns its handle (release with CloseHandle) or null.
HANDLE CreateThread(void* lpThreadAttributes, size_t dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, void* lpParameter,
                    DWORD dwCreationFlags, DWORD* lpThreadId);
// Returns the previous suspend count, or (DWORD)-1 on failure.
DWORD ResumeThread(HANDLE hThread);
// Ends the calling thread; code after the call does not run.
[[noreturn]] void ExitThread(DWORD dwExitCode);
// Ends a thread by force. Where threads cannot be killed safely (POSIX)
// a suspended thread is ended before it runs, and a running one is marked:
// it keeps running only until it next asks ThreadStopRequested(), which the
// library does whenever it regains control from code it does not own.
BOOL TerminateThread(HANDLE hThread, DWORD dwExitCode);
// Waits for a thread to end: WAIT_OBJECT_0 or WAIT_TIMEOUT (or WAIT_FAILED).
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
BOOL CloseHandle(HANDLE hObject);
DWORD GetCurrentThreadId();
void Sleep(DWORD dwMilliseconds);

// ---- Extensions of this layer (no Windows original) ----------------------

// True on a thread that TerminateThread has marked but could not stop.
// Always false where TerminateThread really ends the thread.
bool ThreadStopRequested();

// Raw memory for buffers whose allocation the library must survive
// failing. Null on failure; MemFree(nullptr) does nothing.
void* MemAlloc(size_t n);
void MemFree(void* p);
// [p, p + n) is about to be written whole (a long message's text): where
// the system can, memory for the pages not yet backed is taken now in one
// call rather than one fault per page as they are first written, which
// costs several times the writing itself. A hint: nothing changes but
// when the cost is paid; where the system has no such call it does
// nothing.
void MemPrefault(void* p, size_t n);

// The processors this process may run on (its affinity), at least 1.
unsigned UsableProcessors();

// The process's environment with the variable pszName set to pszValue (in
// place of any value it had; names ignore case on Windows), as the block
// CreateProcessA takes: NAME=value texts, each NUL-ended, the block ended
// by an empty one. The process's own environment is not changed. Release
// with MemFree; null when memory runs out.
char* EnvironmentWith(const char* pszName, const char* pszValue);

// Who owns the other end of a connected TCP socket on this machine, next to
// the calling process's user: a local service that serves one user checks
// its peers with it, and a client checks the service it reached.
enum {
    PEER_OWN_USER = 0,          // the peer's socket belongs to the caller's user
    PEER_OTHER_USER = 1,        // it belongs to another user (*pOwner names it)
    PEER_OWNER_UNKNOWN = 2,     // the lookup failed, or the peer is not on this machine
    PEER_CHECK_UNAVAILABLE = 3  // this system offers no such lookup
};
// For a socket of this layer.
int SocketPeerOwner(SOCKET s, unsigned long* pOwner);
// For a connected socket of the system itself (a descriptor on POSIX, a
// Winsock SOCKET on Windows), for programs that do not use this layer.
// pOwner may be null; it receives a uid on POSIX and a process id on Windows.
int TcpPeerOwner(std::intptr_t nativeSocket, unsigned long* pOwner);
// Waits, at most waitMs, while the other end's program has read none of
// the bytes of ours it holds (still in its listener's queue, or accepted
// and being checked), so that a close now does not leave the service a
// peer that has already gone, whose owner it could no longer tell.
// Returns at once once it has read some, when nothing was sent, when the
// connection ended, or when the system cannot say; true unless it gave up
// waiting.
bool SocketAwaitPeerAccept(SOCKET s, DWORD waitMs);
// Who holds a TCP port of this machine (listening, or bound without
// listening) at a numeric address or at any address: one of the PEER_
// values, *pOwner the holder's user where known. For a service that finds
// its port taken, to say by whom.
int TcpPortHolder(const char* numericAddress, unsigned short port, unsigned long* pOwner);
bool TcpAwaitPeerAccept(std::intptr_t nativeSocket, DWORD waitMs);

}  // namespace plat

#endif
