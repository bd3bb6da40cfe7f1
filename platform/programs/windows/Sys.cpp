/*
 * Finds the program's default file locations on Windows, makes directories, reads files up to a
 * size limit and wraps system calls for environment, errors and time. Both default paths go
 * through AppData, which asks Env for a variable and falls back step by step, so there is always
 * some folder in front. Win32Message is the one place where system error codes become text.
 */
#include "Sys.h"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sys {

const char* const kPathSeparators = "\\/";
// Keeps the variable unexpanded, while DefaultLogPath builds the usable path; both end in
// \tarn\lserver.log and have to change together.
const char* const kDefaultLogPathText = "%LOCALAPPDATA%\\tarn\\lserver.log";
const char* const kDefaultConfigPathText = "%APPDATA%\\tarn\\lserver.conf";

namespace {

// A variable set to nothing counts as unset, so callers test only for empty.
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string();
}

// %LOCALAPPDATA% or %APPDATA%, else the profile's folder of that name.
std::string AppData(const char* variable, const char* underProfile) {
    std::string base = Env(variable);
    if (base.empty()) {
        // Without USERPROFILE, TEMP is used with no underProfile part; without either, the current
        // directory.
        const std::string profile = Env("USERPROFILE");
        base = profile.empty() ? Env("TEMP") : profile + "\\" + underProfile;
    }
    if (base.empty()) base = ".";
    return base;
}

std::string Win32Message(DWORD code) {
    char buf[256];
    // Inserts are ignored because no arguments are passed for them. A result of 0 means no text
    // was produced, and the number is reported instead, as in "error 1234".
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                             sizeof buf, nullptr);
    while (n && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ')) --n;
    return n ? std::string(buf, n) : "error " + std::to_string(code);
}

}  // namespace

bool MakeDirectories(const std::string& dir, std::string* error) {
    if (dir.empty()) return true;
    // Past the root: "C:\", "\\server\share\" or a leading separator.
    size_t start = 0;
    if (dir.size() >= 2 && dir[1] == ':') start = 2;
    else if (dir.size() >= 2 && (dir[0] == '\\' || dir[0] == '/') && (dir[1] == '\\' || dir[1] == '/')) {
        // For "\\server\share\x" start ends on the separator after share, since server and share
        // cannot be made as directories. Without that separator there is nothing to make.
        start = dir.find_first_of(kPathSeparators, 2);
        start = start == std::string::npos ? dir.size() : dir.find_first_of(kPathSeparators, start + 1);
        if (start == std::string::npos) return true;
    }
    size_t pos = start;
    while (pos != std::string::npos) {
        // Each pass takes a longer prefix, as CreateDirectoryA makes one level only: "C:\a\b"
        // gives "C:\a", then the whole path, where pos is npos and the loop ends.
        pos = dir.find_first_of(kPathSeparators, pos + 1);
        const std::string path = dir.substr(0, pos);
        if (path.size() <= start + 1) continue;
        if (!CreateDirectoryA(path.c_str(), nullptr)) {
            const DWORD e = GetLastError();
            if (e != ERROR_ALREADY_EXISTS) {
                if (error) *error = Win32Message(e);
                return false;
            }
        }
    }
    return true;
}

std::string DefaultLogPath() { return AppData("LOCALAPPDATA", "AppData\\Local") + "\\tarn\\lserver.log"; }

std::string DefaultConfigPath() { return AppData("APPDATA", "AppData\\Roaming") + "\\tarn\\lserver.conf"; }

// The folders the files come from are the user's own; files carry no
// permission bits to check.
OwnFile ReadOwnFile(const std::string& path, size_t maxBytes, std::string* content, unsigned* mode,
                    std::string* why) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        // A missing file leaves why, mode and content untouched.
        if (errno == ENOENT) return OwnFile::kMissing;
        *why = std::strerror(errno);
        return OwnFile::kFailed;
    }
    *mode = 0;
    content->clear();
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && content->size() <= maxBytes) content->append(buf, n);
    // fread returns 0 for an error as well as for the end, so the stream must be asked before
    // fclose ends it.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed || content->size() > maxBytes) {
        *why = failed ? "cannot be read" : "is longer than " + std::to_string(maxBytes) + " bytes";
        return OwnFile::kFailed;
    }
    return OwnFile::kRead;
}

bool SetEnvironment(const char* name, const char* value) {
    // getenv reads the C runtime's copy, CreateProcess the system's: set both.
    return _putenv_s(name, value) == 0 && SetEnvironmentVariableA(name, value);
}

int ProcessId() { return static_cast<int>(GetCurrentProcessId()); }

// Call it straight after the failing call, before another system call replaces the code.
std::string LastErrorMessage() { return Win32Message(GetLastError()); }

void UtcNow(std::tm* out, int* millis) {
    SYSTEMTIME st;
    GetSystemTime(&st);
    *out = std::tm{};
    // tm counts years from 1900 and months from 0: March 2024 becomes 124 and 2. Weekdays need no
    // shift, as both sides start at Sunday = 0.
    out->tm_year = st.wYear - 1900;
    out->tm_mon = st.wMonth - 1;
    out->tm_mday = st.wDay;
    out->tm_hour = st.wHour;
    out->tm_min = st.wMinute;
    out->tm_sec = st.wSecond;
    out->tm_wday = st.wDayOfWeek;
    if (millis) *millis = st.wMilliseconds;
}

}  // namespace sys
