// Last error, memory and Sleep on Win32.
#include <cstdint>
#include <cstdlib>

#include "FaultPoint.h"

namespace plat {

namespace detail {

// Winsock's last error is the thread's Win32 last error, so one call sets both.
void SetError(DWORD code) { ::SetLastError(code); }

}  // namespace detail

int WSAGetLastError() { return ::WSAGetLastError(); }
DWORD GetLastError() { return ::GetLastError(); }

void Sleep(DWORD dwMilliseconds) {
#ifdef TARNPLAT_FAULTS
    if (faults::detail::RecordSleep(dwMilliseconds)) return;
#endif
    ::Sleep(dwMilliseconds);
}

}  // namespace plat
