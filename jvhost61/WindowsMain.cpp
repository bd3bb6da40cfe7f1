// jvhost61 on Windows: starts lserver.exe from its own folder, detached
// (no console, no inherited handles), with the caller's environment, and
// returns at once; the LServer outlives it and the client that ran it.
#include <windows.h>

#include <cstdio>
#include <string>

#include "Arguments.h"
#include "Sys.h"

namespace {

void Usage(FILE* out) {
    std::fprintf(out,
                 "Usage: jvhost61 CLASS | --help | --version\n"
                 "Starts the server program named by CLASS, detached, and exits 0 at once.\n"
                 "The one class known is %s: it starts the LServer\n"
                 "(lserver.exe in the folder of jvhost61.exe) without a console and with no handle of the caller,\n"
                 "with its log in %%LOCALAPPDATA%%\\tarn\\lserver.log.\n"
                 "The LServer takes its port from TARN_LSERVER_PORT, else 7061.\n"
                 "Exit status: 0 started, 1 the LServer could not be started, 2 unknown class or usage.\n",
                 jvhost::kLServerClass);
}

// The folder of this program, from the module's own path (not the search path).
std::string OwnDirectory() {
    std::string path(MAX_PATH, '\0');
    for (;;) {
        const DWORD n = GetModuleFileNameA(nullptr, &path[0], static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
    if (const int rc = jvhost::CheckArguments(argc, argv, Usage); rc >= 0) return rc;

    const std::string dir = OwnDirectory();
    const std::string server = (dir.empty() ? std::string(".") : dir) + "\\lserver.exe";
    const DWORD attributes = GetFileAttributesA(server.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        const std::string why = attributes == INVALID_FILE_ATTRIBUTES ? sys::LastErrorMessage() : "a folder";
        std::fprintf(stderr, "jvhost61: cannot run %s: %s\n", server.c_str(), why.c_str());
        return 1;
    }

    std::string commandLine = "\"" + server + "\" --launched";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // No console of its own or of the caller's, its own process group (a
    // Ctrl+C in the caller's console does not reach it), no handle of the
    // caller (a client's socket among them), and its own folder as the
    // working folder, so that it holds none of the caller's.
    const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB;
    BOOL ok = CreateProcessA(server.c_str(), &commandLine[0], nullptr, nullptr, FALSE, flags, nullptr, dir.c_str(),
                             &si, &pi);
    if (!ok && GetLastError() == ERROR_ACCESS_DENIED) {
        // The caller's job forbids breaking away: stay in it rather than fail.
        ok = CreateProcessA(server.c_str(), &commandLine[0], nullptr, nullptr, FALSE, flags & ~CREATE_BREAKAWAY_FROM_JOB,
                            nullptr, dir.c_str(), &si, &pi);
    }
    if (!ok) {
        std::fprintf(stderr, "jvhost61: cannot start %s: %s\n", server.c_str(), sys::LastErrorMessage().c_str());
        return 1;
    }
    if (pi.hThread) CloseHandle(pi.hThread);
    if (pi.hProcess) CloseHandle(pi.hProcess);
    return 0;
}
