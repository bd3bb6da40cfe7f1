// Win32 threads: the real calls.
#include "FaultPoint.h"

namespace plat {

HANDLE CreateThread(void* lpThreadAttributes, size_t dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, void* lpParameter,
                    DWORD dwCreationFlags, DWORD* lpThreadId) {
    PLAT_FAULT_POINT(CreateThread, nullptr);
    return ::CreateThread(static_cast<LPSECURITY_ATTRIBUTES>(lpThreadAttributes), dwStackSize,
                          lpStartAddress, lpParameter, dwCreationFlags, lpThreadId);
}

DWORD ResumeThread(HANDLE hThread) {
    PLAT_FAULT_POINT(ResumeThread, static_cast<DWORD>(-1));
    return ::ResumeThread(hThread);
}

void ExitThread(DWORD dwExitCode) {
    // Ends the thread without unwinding its stack, as on Windows always.
    ::ExitThread(dwExitCode);
}

BOOL TerminateThread(HANDLE hThread, DWORD dwExitCode) {
    PLAT_FAULT_POINT(TerminateThread, FALSE);
    if (!::TerminateThread(hThread, dwExitCode)) return FALSE;
    // TerminateThread only starts the end; callers free what the thread
    // used right after the call, so wait (boundedly) until it has ended.
    if (::GetThreadId(hThread) != ::GetCurrentThreadId()) ::WaitForSingleObject(hThread, 5000);
    return TRUE;
}

// A terminated thread is really gone on Windows: nothing is ever marked.
bool ThreadStopRequested() { return false; }

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return ::WaitForSingleObject(hHandle, dwMilliseconds);
}

BOOL CloseHandle(HANDLE hObject) { return ::CloseHandle(hObject); }

DWORD GetCurrentThreadId() { return ::GetCurrentThreadId(); }

unsigned UsableProcessors() {
    DWORD_PTR process = 0, system = 0;
    unsigned n = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system))
        for (; process; process &= process - 1) ++n;
    return n ? n : 1;
}

}  // namespace plat
