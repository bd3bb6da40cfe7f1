#include "Sys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sys {

const char* const kPathSeparators = "/";
const char* const kDefaultLogPathText = "${XDG_STATE_HOME:-~/.local/state}/tarn/lserver.log";
const char* const kDefaultConfigPathText = "${XDG_CONFIG_HOME:-~/.config}/tarn/lserver.conf";

bool MakeDirectories(const std::string& dir, std::string* error) {
    if (dir.empty()) return true;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        const std::string path = dir.substr(0, pos);
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            if (error) *error = std::strerror(errno);
            return false;
        }
    }
    return true;
}

std::string DefaultLogPath() {
    const char* state = std::getenv("XDG_STATE_HOME");
    std::string base;
    if (state && *state == '/') {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home && *home ? home : "/tmp") + "/.local/state";
    }
    return base + "/tarn/lserver.log";
}

std::string DefaultConfigPath() {
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return std::string(x) + "/tarn/lserver.conf";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.config/tarn/lserver.conf";
}

bool ReadableByOthers(const std::string& path, unsigned* mode) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !(st.st_mode & (S_IRGRP | S_IROTH))) return false;
    if (mode) *mode = static_cast<unsigned>(st.st_mode & 0777);
    return true;
}

bool UntrustedFile(const std::string& path, std::string* why) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (st.st_uid != ::geteuid()) {
        if (why) *why = "is owned by uid " + std::to_string(st.st_uid) + ", not by this user";
        return true;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        if (why) *why = "may be written by group or others (chmod go-w it)";
        return true;
    }
    return false;
}

bool SetEnvironment(const char* name, const char* value) { return ::setenv(name, value, 1) == 0; }

int ProcessId() { return static_cast<int>(::getpid()); }

std::string LastErrorMessage() { return std::strerror(errno); }

void UtcNow(std::tm* out, int* millis) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    gmtime_r(&ts.tv_sec, out);
    if (millis) *millis = static_cast<int>(ts.tv_nsec / 1000000);
}

}  // namespace sys
