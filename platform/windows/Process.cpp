// CreateProcessA: the real call.
#include "FaultPoint.h"

namespace plat {

BOOL CreateProcessA(const char* lpApplicationName, char* lpCommandLine,
                    void* lpProcessAttributes, void* lpThreadAttributes,
                    BOOL bInheritHandles, DWORD dwCreationFlags, void* lpEnvironment,
                    const char* lpCurrentDirectory, STARTUPINFOA* lpStartupInfo,
                    PROCESS_INFORMATION* lpProcessInformation) {
    PLAT_FAULT_POINT(CreateProcessA, FALSE);
    // A Linux program started from Wine comes back with a null process
    // handle; callers must not rely on one (the client keeps none).
    return ::CreateProcessA(lpApplicationName, lpCommandLine,
                            static_cast<LPSECURITY_ATTRIBUTES>(lpProcessAttributes),
                            static_cast<LPSECURITY_ATTRIBUTES>(lpThreadAttributes),
                            bInheritHandles, dwCreationFlags, lpEnvironment, lpCurrentDirectory,
                            lpStartupInfo, lpProcessInformation);
}

}  // namespace plat
