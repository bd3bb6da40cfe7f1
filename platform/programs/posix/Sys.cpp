/*
 * Files, environment, process and clock services on POSIX. The two default paths are built from
 * the environment at each call and nothing is created for them; MakeDirectories makes folders.
 * ReadOwnFile opens first and then judges the descriptor, so its checks and its reading concern
 * the same file even if the path is replaced meanwhile.
 */
#include "Sys.h"

#include <fcntl.h>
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
        // Each round makes one more level, and searching from pos + 1 skips a leading slash:
        // "/a/b" gives "/a", then "/a/b" once find returns npos. Levels that exist keep their
        // mode, and those made before a failure stay.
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
    // A relative value is passed over, as the XDG rules ask: "/var/s" gives
    // /var/s/tarn/lserver.log, while "s" falls through to HOME.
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

// The content, mode and why pointers are written without a null check, so callers must pass all
// three. After kFailed, *content may hold part of the file.
OwnFile ReadOwnFile(const std::string& path, size_t maxBytes, std::string* content, unsigned* mode,
                    std::string* why) {
    // Not blocking: a FIFO put in its place must not hold the start.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // Saved at once, since later calls may change errno.
        const int e = errno;
        if (e == ENOENT) return OwnFile::kMissing;
        // O_NOFOLLOW makes open fail with ELOOP when the last component is a link.
        if (e == ELOOP) {
            *why = "is a symbolic link (give the file itself)";
            return OwnFile::kUntrusted;
        }
        *why = std::strerror(e);
        return OwnFile::kFailed;
    }
    struct stat st{};
    OwnFile result = OwnFile::kRead;
    if (::fstat(fd, &st) != 0) {
        *why = std::strerror(errno);
        result = OwnFile::kFailed;
    } else if (!S_ISREG(st.st_mode)) {
        *why = "is not a regular file";
        result = OwnFile::kUntrusted;
    } else if (st.st_uid != ::geteuid()) {
        *why = "is owned by uid " + std::to_string(st.st_uid) + ", not by this user";
        result = OwnFile::kUntrusted;
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        *why = "may be written by group or others (chmod go-w it)";
        result = OwnFile::kUntrusted;
    } else if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
        *why = "is longer than " + std::to_string(maxBytes) + " bytes";
        result = OwnFile::kFailed;
    } else {
        *mode = static_cast<unsigned>(st.st_mode & 0777);
        content->clear();
        char buf[8192];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            // A signal interrupted the read before any data came; nothing is lost by asking again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *why = std::strerror(errno);
                result = OwnFile::kFailed;
                break;
            }
            if (n == 0) break;
            content->append(buf, static_cast<size_t>(n));
            // Checked again because the file may have grown since fstat. With maxBytes 100, a file
            // of 100 bytes passes and one of 101 fails; the overshoot held in memory is at most
            // one buffer.
            if (content->size() > maxBytes) {
                *why = "is longer than " + std::to_string(maxBytes) + " bytes";
                result = OwnFile::kFailed;
                break;
            }
        }
    }
    ::close(fd);
    return result;
}

// The 1 replaces an existing value. setenv must not run while another thread reads the
// environment.
bool SetEnvironment(const char* name, const char* value) { return ::setenv(name, value, 1) == 0; }

int ProcessId() { return static_cast<int>(::getpid()); }

std::string LastErrorMessage() { return std::strerror(errno); }

void UtcNow(std::tm* out, int* millis) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    gmtime_r(&ts.tv_sec, out);
    // Taken from the same clock reading as the seconds, so the two belong together; the division
    // rounds down, so 999999999 ns gives 999 and not 1000.
    if (millis) *millis = static_cast<int>(ts.tv_nsec / 1000000);
}

}  // namespace sys
