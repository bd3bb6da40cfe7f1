#include "Log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace lsrv {

Log::~Log() {
    if (m_file) std::fclose(m_file);
}

static bool MakeDirs(const std::string& dir) {
    if (dir.empty()) return true;
    std::string path;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        path = dir.substr(0, pos);
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

bool Log::Open(const std::string& path, bool makeDirs, std::string* error) {
    if (makeDirs) {
        size_t slash = path.rfind('/');
        if (slash != std::string::npos && slash > 0 && !MakeDirs(path.substr(0, slash))) {
            if (error) *error = "cannot create the folder of " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    FILE* f = std::fopen(path.c_str(), "a");
    if (!f) {
        if (error) *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // Whole lines: several LServers (one of them about to exit) may share the file.
    std::setvbuf(f, nullptr, _IOLBF, 0);
    if (m_file) std::fclose(m_file);
    m_file = f;
    return true;
}

void Log::Line(const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);

    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t;
    gmtime_r(&ts.tv_sec, &t);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &t);
    FILE* out = m_file ? m_file : stderr;
    std::fprintf(out, "%s.%03dZ lserver[%d] %s\n", stamp, static_cast<int>(ts.tv_nsec / 1000000),
                 static_cast<int>(::getpid()), text);
    std::fflush(out);
}

std::string DefaultLaunchedLogPath() {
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

}  // namespace lsrv
