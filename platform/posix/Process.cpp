// CreateProcessA on fork and exec: the command line is split and the
// program found here, the start itself is Launch's (Detach.h).
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "Detach.h"
#include "FaultPoint.h"
#include "Internal.h"

namespace plat {
using posix::Launch;
using posix::Launchee;

namespace {

// Blanks separate words; double quotes group blanks into a word and are
// themselves dropped.
std::vector<std::string> SplitCommandLine(const char* line) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false, quoted = false;
    for (const char* p = line; *p; ++p) {
        char c = *p;
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

bool IsRegularFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Finds the program as execvp would, but before forking. 0 or an errno.
int ResolveProgram(const std::string& name, std::string* path) {
    if (name.empty()) return ENOENT;
    if (name.find('/') != std::string::npos) {
        *path = name;  // used as is; exec reports what is wrong with it
        return 0;
    }
    const char* env = ::getenv("PATH");
    std::string search = env ? env : "/usr/local/bin:/usr/bin:/bin";
    bool denied = false;
    size_t start = 0;
    for (;;) {
        size_t end = search.find(':', start);
        std::string dir = search.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (IsRegularFile(candidate)) {
            if (::access(candidate.c_str(), X_OK) == 0) {
                *path = candidate;
                return 0;
            }
            denied = true;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return denied ? EACCES : ENOENT;
}

BOOL Fail(DWORD code) {
    detail::SetError(code);
    return FALSE;
}

}  // namespace

BOOL CreateProcessA(const char* lpApplicationName, char* lpCommandLine,
                    void* /*lpProcessAttributes*/, void* /*lpThreadAttributes*/,
                    BOOL /*bInheritHandles*/, DWORD dwCreationFlags, void* lpEnvironment,
                    const char* lpCurrentDirectory, STARTUPINFOA* /*lpStartupInfo*/,
                    PROCESS_INFORMATION* lpProcessInformation) {
    PLAT_FAULT_POINT(CreateProcessA, FALSE);

    // Everything the child needs is made here, before forking.
    std::vector<std::string> args = SplitCommandLine(lpCommandLine ? lpCommandLine : "");
    std::string program;
    if (lpApplicationName) {
        program = lpApplicationName;
        if (args.empty()) args.push_back(program);
    } else {
        if (args.empty()) return Fail(ERROR_INVALID_PARAMETER);
        program = args[0];
    }
    std::string path;
    if (int err = ResolveProgram(program, &path)) return Fail(detail::Win32FromErrno(err));

    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    std::vector<char*> envp;
    char* const* envArg = environ;
    if (lpEnvironment) {
        // A Windows environment block: NAME=value texts, each NUL-ended,
        // the block ended by an empty one.
        for (char* p = static_cast<char*>(lpEnvironment); *p; p += std::strlen(p) + 1) envp.push_back(p);
        envp.push_back(nullptr);
        envArg = envp.data();
    }

    Launchee what{path.c_str(), argv.data(), envArg, lpCurrentDirectory, (dwCreationFlags & DETACHED_PROCESS) != 0};
    pid_t pid = 0;
    if (int err = Launch(what, &pid)) return Fail(detail::Win32FromErrno(err));
    if (lpProcessInformation) {
        lpProcessInformation->hProcess = nullptr;
        lpProcessInformation->hThread = nullptr;
        lpProcessInformation->dwProcessId = static_cast<DWORD>(pid);
        lpProcessInformation->dwThreadId = 0;
    }
    return TRUE;
}

}  // namespace plat
