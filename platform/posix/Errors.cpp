// Last error, errno translation, memory and Sleep.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "FaultPoint.h"
#include "Internal.h"

namespace plat {
namespace {

// One slot per thread, read by both GetLastError and WSAGetLastError: on
// Windows they are the same value too.
thread_local DWORD t_lastError = 0;

struct ErrnoMapping {
    int err;
    int wsa;
    DWORD win32;
};

// The one errno -> Windows table of this layer. The socket column is what
// WSAGetLastError reports after a socket call, the other what GetLastError
// reports after a process or thread call.
constexpr ErrnoMapping kErrnoTable[] = {
    {EINTR, WSAEINTR, ERROR_INVALID_PARAMETER},
    {EBADF, WSAENOTSOCK, ERROR_INVALID_HANDLE},
    {EACCES, WSAEACCES, ERROR_ACCESS_DENIED},
    {EPERM, WSAEACCES, ERROR_ACCESS_DENIED},
    {EFAULT, WSAEFAULT, ERROR_INVALID_PARAMETER},
    {EINVAL, WSAEINVAL, ERROR_INVALID_PARAMETER},
    {EMFILE, WSAEMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, WSAEMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EAGAIN, WSAEWOULDBLOCK, ERROR_NOT_ENOUGH_MEMORY},
    {EINPROGRESS, WSAEINPROGRESS, ERROR_INVALID_PARAMETER},
    {EALREADY, WSAEALREADY, ERROR_INVALID_PARAMETER},
    {ENOTSOCK, WSAENOTSOCK, ERROR_INVALID_HANDLE},
    {EMSGSIZE, WSAEMSGSIZE, ERROR_INVALID_PARAMETER},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT, ERROR_INVALID_PARAMETER},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT, ERROR_INVALID_PARAMETER},
    {EOPNOTSUPP, WSAEOPNOTSUPP, ERROR_INVALID_PARAMETER},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT, ERROR_INVALID_PARAMETER},
    {EADDRINUSE, WSAEADDRINUSE, ERROR_INVALID_PARAMETER},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL, ERROR_INVALID_PARAMETER},
    {ENETDOWN, WSAENETDOWN, ERROR_INVALID_PARAMETER},
    {ENETUNREACH, WSAENETUNREACH, ERROR_INVALID_PARAMETER},
    {ECONNABORTED, WSAECONNABORTED, ERROR_INVALID_PARAMETER},
    {ECONNRESET, WSAECONNRESET, ERROR_INVALID_PARAMETER},
    // A send to a peer that has gone: Windows reports a reset.
    {EPIPE, WSAECONNRESET, ERROR_INVALID_PARAMETER},
    {ENOBUFS, WSAENOBUFS, ERROR_NOT_ENOUGH_MEMORY},
    {ENOMEM, WSAENOBUFS, ERROR_NOT_ENOUGH_MEMORY},
    {EISCONN, WSAEISCONN, ERROR_INVALID_PARAMETER},
    {ENOTCONN, WSAENOTCONN, ERROR_INVALID_PARAMETER},
    {ESHUTDOWN, WSAESHUTDOWN, ERROR_INVALID_PARAMETER},
    {ETIMEDOUT, WSAETIMEDOUT, ERROR_INVALID_PARAMETER},
    {ECONNREFUSED, WSAECONNREFUSED, ERROR_INVALID_PARAMETER},
    {EHOSTDOWN, WSAEHOSTUNREACH, ERROR_INVALID_PARAMETER},
    {EHOSTUNREACH, WSAEHOSTUNREACH, ERROR_INVALID_PARAMETER},
    {ENAMETOOLONG, WSAEFAULT, ERROR_FILE_NOT_FOUND},
    {ENOENT, WSAEINVAL, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, WSAEINVAL, ERROR_FILE_NOT_FOUND},
    {ELOOP, WSAEINVAL, ERROR_FILE_NOT_FOUND},
    {ENOEXEC, WSAEINVAL, ERROR_BAD_FORMAT},
    {ELIBBAD, WSAEINVAL, ERROR_BAD_FORMAT},
    {ETXTBSY, WSAEINVAL, ERROR_ACCESS_DENIED},
    {EISDIR, WSAEINVAL, ERROR_ACCESS_DENIED},
    {E2BIG, WSAEINVAL, ERROR_INVALID_PARAMETER},
    {ESRCH, WSAEINVAL, ERROR_INVALID_HANDLE},
};

const ErrnoMapping* Find(int err) {
    for (const ErrnoMapping& m : kErrnoTable)
        if (m.err == err) return &m;
    return nullptr;
}

}  // namespace

namespace detail {

void SetError(DWORD code) { t_lastError = code; }

int WsaFromErrno(int err) {
    const ErrnoMapping* m = Find(err);
    return m ? m->wsa : WSAEINVAL;
}

DWORD Win32FromErrno(int err) {
    const ErrnoMapping* m = Find(err);
    return m ? m->win32 : ERROR_INVALID_PARAMETER;
}

}  // namespace detail

int WSAGetLastError() { return static_cast<int>(t_lastError); }
DWORD GetLastError() { return t_lastError; }

void Sleep(DWORD dwMilliseconds) {
#ifdef TARNPLAT_FAULTS
    if (faults::detail::RecordSleep(dwMilliseconds)) return;
#endif
    if (dwMilliseconds == INFINITE) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}

}  // namespace plat
